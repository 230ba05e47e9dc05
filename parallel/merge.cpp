#include "parallel/merge.h"

#include "common/error.h"
#include "common/sqlidentifier.h"
#include "project/names.h"
#include "project/runtables.h"
#include "project/resultquery.h"
#include "parallel/runfolder.h"
#include "common/error.h"
#include "project/database.h"
#include "run/substitution.h"

#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <vector>

namespace parallel {

namespace {

const QString& stepsTable = project::names::stepsTable;
const QString& runsTable = project::names::runsTable;
// A step's rows besides its record, merged with it.
const QStringList historyTables {project::names::iterationsTable, project::estimatesTable, project::correlationsTable,
                                 project::startsTable};

// Rows copied as they are: column names and the values of each row.
struct Rows {
    QStringList columns;
    std::vector<std::vector<project::Value>> values;
};

Rows readRows(project::Statement& q)
{
    Rows rows;
    for (int c = 0; c < q.columnCount(); ++c)
        rows.columns << q.columnName(c);
    while (q.step()) {
        std::vector<project::Value> row;
        row.reserve(rows.columns.size());
        for (int c = 0; c < q.columnCount(); ++c)
            row.push_back(q.value(c));
        rows.values.push_back(std::move(row));
    }
    return rows;
}

// The named column of the first row, or null when either is missing.
const project::Value* field(const Rows& rows, const QString& column)
{
    const int c = int(rows.columns.indexOf(column));
    if (c < 0 || rows.values.empty() || project::isNull(rows.values[0][c]))
        return nullptr;
    return &rows.values[0][c];
}

struct SavedStep {
    QString id;
    qint64 masterRowid = 0;  // in the slice's copy
    qint64 projectRowid = 0; // the row that holds the ID in the project now
    QString resultTable;
    QString condition;         // with the ID in place
    Rows masterInt;            // rowid, aVAL, error
    Rows results;              // rowid, then every column
    Rows record;               // the one quorvel_steps row
    std::vector<Rows> history; // per historyTables
    bool saved = false;
};

QString quotedList(const QStringList& names)
{
    QStringList quoted;
    for (const QString& n : names)
        quoted << common::quoteIdentifier(n);
    return quoted.join(QStringLiteral(", "));
}

QString placeholders(int n)
{
    QStringList p;
    for (int i = 1; i <= n; ++i)
        p << QStringLiteral("?%1").arg(i);
    return p.join(QStringLiteral(", "));
}

// " FROM <table> WHERE (<condition>)" of a step's result rows.
QString resultRows(const QString& table, const QString& condition)
{
    return QStringLiteral(" FROM ") + common::quoteIdentifier(table) + project::conditionClause(condition);
}

// One slice's copy with the statements every step needs, prepared once.
class SliceReader {
public:
    SliceReader(const RunFolder& run, const QString& path)
        : m_run(run),
          m_copy(path, project::Database::Mode::ReadOnly)
    {
        // Read through a mapping: a step's rows lie scattered over the copy.
        m_copy.exec(QStringLiteral("PRAGMA mmap_size = 1073741824"));
    }

    project::Database& copy() { return m_copy; }

    void prepare()
    {
        m_record = std::make_unique<project::Statement>(
            m_copy, QStringLiteral("SELECT * FROM quorvel_steps WHERE run_id = ?1 AND step_id = ?2"));
        for (const QString& table : historyTables)
            m_history.push_back(
                m_copy.hasTable(table) ? std::make_unique<project::Statement>(
                    m_copy, QStringLiteral("SELECT * FROM %1 WHERE run_id = ?1 AND step_id = ?2").arg(table))
                                       : nullptr);
        m_master = std::make_unique<project::Statement>(m_copy,
                                                        QStringLiteral("SELECT %1, %2 FROM %3 WHERE rowid = ?1")
                                                            .arg(common::quoteIdentifier(project::names::restab),
                                                                 common::quoteIdentifier(project::names::condition),
                                                                 common::quoteIdentifier(m_run.masterTable)));
        m_values = std::make_unique<project::Statement>(
            m_copy,
            QStringLiteral("SELECT rowid, aVAL, error FROM master_int WHERE %1 = ?1")
                .arg(common::quoteIdentifier(m_run.controlField)));
    }

    // The step's record and history; false when it has not ended.
    bool readRecord(SavedStep& step)
    {
        m_record->reset();
        m_record->bind(1, m_run.runId);
        m_record->bind(2, step.id);
        step.record = readRows(*m_record);
        if (!field(step.record, QStringLiteral("ended")))
            return false;
        const project::Value* saved = field(step.record, QStringLiteral("saved"));
        step.saved = saved && project::integerOf(*saved) == 1;
        step.history.resize(m_history.size());
        for (size_t t = 0; t < m_history.size(); ++t) {
            if (!m_history[t])
                continue;
            m_history[t]->reset();
            m_history[t]->bind(1, m_run.runId);
            m_history[t]->bind(2, step.id);
            step.history[t] = readRows(*m_history[t]);
        }
        return true;
    }

    // The values and result rows of a saved step.
    void readSaved(SavedStep& step)
    {
        m_master->reset();
        m_master->bind(1, step.masterRowid);
        if (!m_master->step())
            throw common::Error(QStringLiteral("the master row of step %1 is gone from its slice").arg(step.id));
        step.resultTable = m_master->text(0);
        const QString symbol = m_run.prs.value_or(run::defaultSymbol);
        try {
            step.condition = run::substituteCondition(m_master->text(1), symbol, step.id);
        } catch (const common::Error& e) {
            throw common::Error(QStringLiteral("the condition of step %1: %2").arg(step.id, QString::fromUtf8(e.what())));
        }

        m_values->reset();
        m_values->bind(1, step.id);
        step.masterInt = readRows(*m_values);

        // The condition must be one read-only expression, as the optimizer
        // requires; the copy has the project's schema, so the check holds
        // for the delete in the project too.
        const QString select = QStringLiteral("SELECT rowid, *") + resultRows(step.resultTable, step.condition);
        project::checkReadOnlyQuery(m_copy, select, QStringLiteral("the condition of step %1").arg(step.id));
        project::Statement rows(m_copy, select);
        step.results = readRows(rows);
        // The first column is the rowid, whatever SQLite calls it.
        if (!step.results.columns.isEmpty())
            step.results.columns.first() = QStringLiteral("rowid");
    }

private:
    const RunFolder& m_run;
    project::Database m_copy;
    std::unique_ptr<project::Statement> m_record, m_master, m_values;
    std::vector<std::unique_ptr<project::Statement>> m_history;
};

// The project's master rows by ID (the control field as text, as the run
// reads it), as they are now.
using RowsById = QHash<QString, QList<qint64>>;

RowsById masterRows(project::Database& project, const RunFolder& run)
{
    RowsById rows;
    project::Statement q(project,
                         QStringLiteral("SELECT rowid, %1 FROM %2")
                             .arg(common::quoteIdentifier(run.controlField), common::quoteIdentifier(run.masterTable)));
    while (q.step())
        rows[q.text(1)] << q.integer(0);
    return rows;
}

// Reads what a slice did; steps in `done` (saved in the project already) are
// not read again, steps whose rows are gone from `now` are only listed.
void readSlice(const RunFolder& run, int slice, const QSet<QString>& done, const RowsById& now,
               std::vector<SavedStep>& steps, MergeReport& report)
{
    const SliceInfo& info = run.slices.at(slice);
    const QString copyPath = run.copyPath(slice);
    const auto notRun = [&] {
        for (const RunRow& row : info.rows) {
            if (done.contains(row.id))
                report.saved << row.id;
            else if (!now.contains(row.id))
                report.gone << row.id;
            else
                report.notRun << row.id;
        }
        report.unfinishedSlices << slice;
    };
    if (!QFileInfo::exists(copyPath)) {
        notRun();
        return;
    }
    SliceReader reader(run, copyPath);
    if (!reader.copy().hasTable(runsTable) || !reader.copy().hasTable(stepsTable)) {
        notRun();
        return;
    }
    {
        project::Statement q(reader.copy(), QStringLiteral("SELECT ended, outcome FROM quorvel_runs WHERE run_id = ?1"));
        q.bind(1, run.runId);
        const bool ended = q.step() && !q.isNull(0);
        const QString outcome = ended ? q.text(1) : QString();
        // Only a slice that walked its whole list is done; a stopped or
        // cancelled one is taken up again by the next run.
        if (!outcome.startsWith(QLatin1String("finished")))
            report.unfinishedSlices << slice;
        if (outcome.startsWith(QLatin1String("stopped")))
            report.sliceErrors << QStringLiteral("%1: %2").arg(info.folder, outcome);
    }
    reader.prepare();
    for (const RunRow& row : info.rows) {
        if (done.contains(row.id)) {
            report.saved << row.id;
            continue;
        }
        const auto current = now.constFind(row.id);
        if (current == now.cend()) {
            report.gone << row.id;
            continue;
        }
        SavedStep step;
        step.id = row.id;
        step.masterRowid = row.rowid;
        step.projectRowid = current->contains(row.rowid) ? row.rowid : current->first();
        if (!reader.readRecord(step)) {
            report.notRun << row.id;
            continue;
        }
        if (step.saved)
            reader.readSaved(step);
        steps.push_back(std::move(step));
    }
}

// The steps of the run the project holds as saved.
QSet<QString> savedInProject(project::Database& project, const RunFolder& run)
{
    QSet<QString> done;
    if (!project.hasTable(stepsTable))
        return done;
    project::Statement q(project, QStringLiteral("SELECT step_id FROM quorvel_steps WHERE run_id = ?1 AND saved = 1"));
    q.bind(1, run.runId);
    while (q.step())
        done.insert(q.text(0));
    return done;
}

// Reads what every slice did, as of the project now.
std::vector<SavedStep> readSlices(const RunFolder& run, MergeReport& report)
{
    std::vector<SavedStep> steps;
    QSet<QString> done;
    RowsById now;
    {
        project::Database project(run.database, project::Database::Mode::ReadOnly);
        done = savedInProject(project, run);
        now = masterRows(project, run);
    }
    for (int s = 0; s < run.slices.size(); ++s)
        readSlice(run, s, done, now, steps, report);
    return steps;
}

// The program's own tables and columns, as a run of this version makes them.
void prepareProject(project::Database& project)
{
    for (const QString& sql : project::runTableStatements())
        project.exec(sql);
    project::addMissingColumns(
        [&project](const QString& query, const QString&) { return project::Statement(project, query).step(); },
        [&project](const QString& statement) { project.exec(statement); });
    // The whole merge is one transaction: a cache that holds it spares
    // SQLite from spilling pages to the file half-way.
    project.exec(QStringLiteral("PRAGMA cache_size = -262144"));
}

// Writes the slices' steps into the project, inside the caller's transaction.
class ProjectMerge {
public:
    ProjectMerge(project::Database& project, const RunFolder& run)
        : m_project(project),
          m_run(run),
          m_symbol(run.prs.value_or(run::defaultSymbol)),
          m_already(project, QStringLiteral("SELECT saved FROM quorvel_steps WHERE run_id = ?1 AND step_id = ?2")),
          m_values(project,
                   QStringLiteral("UPDATE master_int SET aVAL = ?1, error = ?2 WHERE rowid = ?3 AND %1 = ?4")
                       .arg(common::quoteIdentifier(run.controlField))),
          m_state(project,
                  QStringLiteral("UPDATE %1 SET %2 = %3 WHERE rowid = ?1 AND %2 > %4")
                      .arg(common::quoteIdentifier(run.masterTable), common::quoteIdentifier(project::names::state),
                           QString::number(project::names::stateIdle), QString::number(project::names::stateSkipped))),
          m_projectMaster(project,
                          QStringLiteral("SELECT %1, %2 FROM %3 WHERE %4 = ?1")
                              .arg(common::quoteIdentifier(project::names::restab),
                                   common::quoteIdentifier(project::names::condition),
                                   common::quoteIdentifier(run.masterTable), common::quoteIdentifier(run.controlField)))
    {
    }

    void merge(const SavedStep& step, MergeReport& report)
    {
        if (savedAlready(step)) {
            report.saved << step.id;
            return;
        }
        writeRecord(step);
        if (step.saved && !sameStepAsProject(step)) {
            const QString reason = QStringLiteral("the model changed the step's result table or condition in its slice");
            markUnsaved(step, reason);
            report.failed.append({step.id, reason});
            return;
        }
        if (!step.saved) {
            const project::Value* reason = field(step.record, QStringLiteral("reason"));
            report.failed.append({step.id, reason ? project::textOf(*reason) : QString()});
            return;
        }
        writeValues(step);
        replaceResults(step);
        m_state.reset();
        m_state.bind(1, step.projectRowid);
        m_state.step();
        report.saved << step.id;
        ++report.mergedNow;
    }

private:
    // Statements built per table and column list, prepared once.
    project::Statement& statement(const QString& sql)
    {
        auto& slot = m_prepared[sql];
        if (!slot)
            slot = std::make_shared<project::Statement>(m_project, sql);
        slot->reset();
        return *slot;
    }

    void insertAll(const QString& table, const Rows& rows, const QString& verb)
    {
        if (rows.values.empty())
            return;
        project::Statement& insert = statement(QStringLiteral("%1 INTO %2 (%3) VALUES (%4)")
                                                   .arg(verb, common::quoteIdentifier(table), quotedList(rows.columns),
                                                        placeholders(int(rows.columns.size()))));
        for (const auto& row : rows.values) {
            insert.reset();
            for (int c = 0; c < int(row.size()); ++c)
                insert.bind(c + 1, row[c]);
            insert.step();
        }
    }

    bool savedAlready(const SavedStep& step)
    {
        m_already.reset();
        m_already.bind(1, m_run.runId);
        m_already.bind(2, step.id);
        return m_already.step() && m_already.integer(0) == 1;
    }

    // The step's record and its history rows, replacing what the project has of them.
    void writeRecord(const SavedStep& step)
    {
        insertAll(stepsTable, step.record, QStringLiteral("INSERT OR REPLACE"));
        for (size_t t = 0; t < step.history.size(); ++t) {
            // The descents' table exists only where a fit made several.
            if (historyTables[qsizetype(t)] == project::startsTable) {
                if (step.history[t].values.empty() && !m_project.hasTable(project::startsTable))
                    continue;
                m_project.exec(project::startsTableStatement());
            }
            project::Statement& clear = statement(
                QStringLiteral("DELETE FROM %1 WHERE run_id = ?1 AND step_id = ?2").arg(historyTables[qsizetype(t)]));
            clear.bind(1, m_run.runId);
            clear.bind(2, step.id);
            clear.step();
            insertAll(historyTables[qsizetype(t)], step.history[t], QStringLiteral("INSERT"));
        }
    }

    // A model that rewrote its step's result table or condition in its slice
    // would otherwise make the delete of its results reach other steps' rows.
    bool sameStepAsProject(const SavedStep& step)
    {
        m_projectMaster.reset();
        m_projectMaster.bind(1, step.id);
        bool any = false;
        while (m_projectMaster.step()) {
            any = true;
            if (m_projectMaster.text(0) != step.resultTable)
                return false;
            try {
                if (run::substituteCondition(m_projectMaster.text(1), m_symbol, step.id) != step.condition)
                    return false;
            } catch (const common::Error&) {
                return false;
            }
        }
        return any;
    }

    void markUnsaved(const SavedStep& step, const QString& reason)
    {
        project::Statement unsaved(
            m_project,
            QStringLiteral("UPDATE quorvel_steps SET saved = 0, reason = ?1 WHERE run_id = ?2 AND step_id = ?3"));
        unsaved.bind(1, reason);
        unsaved.bind(2, m_run.runId);
        unsaved.bind(3, step.id);
        unsaved.step();
    }

    void writeValues(const SavedStep& step)
    {
        for (const auto& row : step.masterInt.values) {
            m_values.reset();
            m_values.bind(1, row[1]);
            m_values.bind(2, row[2]);
            m_values.bind(3, row[0]);
            m_values.bind(4, step.id);
            m_values.step();
        }
    }

    // The project's rows under the condition give way to the slice's. A row
    // keeps its rowid unless another row took it meanwhile (two slices'
    // models may each have added rows).
    void replaceResults(const SavedStep& step)
    {
        project::Statement remove(m_project, QStringLiteral("DELETE") + resultRows(step.resultTable, step.condition));
        remove.step();
        if (step.results.values.empty())
            return;
        project::Statement& taken = statement(
            QStringLiteral("SELECT 1 FROM %1 WHERE rowid = ?1").arg(common::quoteIdentifier(step.resultTable)));
        const QStringList withoutRowid = step.results.columns.mid(1);
        project::Statement& withId = statement(QStringLiteral("INSERT INTO %1 (rowid, %2) VALUES (%3)")
                                                   .arg(common::quoteIdentifier(step.resultTable),
                                                        quotedList(withoutRowid),
                                                        placeholders(int(step.results.columns.size()))));
        project::Statement& fresh = statement(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                                                  .arg(common::quoteIdentifier(step.resultTable),
                                                       quotedList(withoutRowid), placeholders(int(withoutRowid.size()))));
        for (const auto& row : step.results.values) {
            taken.reset();
            taken.bind(1, row[0]);
            const bool keepId = !taken.step();
            project::Statement& insert = keepId ? withId : fresh;
            insert.reset();
            for (int c = keepId ? 0 : 1, p = 1; c < int(row.size()); ++c, ++p)
                insert.bind(p, row[c]);
            insert.step();
        }
    }

    project::Database& m_project;
    const RunFolder& m_run;
    const QString m_symbol;
    project::Statement m_already, m_values, m_state, m_projectMaster;
    QHash<QString, std::shared_ptr<project::Statement>> m_prepared;
};

// Listed in the order of the run, as a sequential run would meet them.
void sortInRunOrder(const RunFolder& run, MergeReport& report)
{
    QHash<QString, qint64> order;
    for (const SliceInfo& slice : run.slices)
        for (const RunRow& row : slice.rows)
            order.insert(row.id, row.rowid);
    std::sort(report.failed.begin(), report.failed.end(),
              [&](const FailedStep& a, const FailedStep& b) { return order.value(a.id) < order.value(b.id); });
    const auto byOrder = [&](const QString& a, const QString& b) { return order.value(a) < order.value(b); };
    std::sort(report.notRun.begin(), report.notRun.end(), byOrder);
    std::sort(report.gone.begin(), report.gone.end(), byOrder);
}

} // namespace

MergeReport mergeRun(const RunFolder& run)
{
    MergeReport report;
    report.steps = run.stepCount();
    const std::vector<SavedStep> steps = readSlices(run, report);
    report.steps -= int(report.gone.size());

    project::Database project(run.database, project::Database::Mode::ReadWrite);
    prepareProject(project);
    project::Transaction transaction(project);
    {
        ProjectMerge merge(project, run);
        for (const SavedStep& step : steps)
            merge.merge(step, report);
    }
    transaction.commit();
    sortInRunOrder(run, report);
    return report;
}

} // namespace parallel
