/*
 * Reads a calibration project from its SQLite database into a ProjectData. readProject() opens the
 * database read-only and first turns the master rows into steps; parameters, run records,
 * estimates and observations are then attached to those steps by their id. The order counts,
 * because iterations, descents and estimates are matched against the record already stored in a
 * step. A missing database or master table throws, whereas a problem with the parameters or with
 * one step's rows is kept as text in the data, so the rest can still be reported. NaN and -1 mark
 * missing values throughout.
 */
#include "report/projectdata.h"

#include "common/diagnostics.h"
#include "common/parameterlabel.h"
#include "common/sqlidentifier.h"
#include "project/database.h"
#include "project/names.h"
#include "project/parametercolumns.h"
#include "project/resultquery.h"
#include "project/runtables.h"
#include "run/substitution.h"

#include <QFileInfo>
#include <QHash>

#include <cmath>
#include <map>
#include <optional>

namespace report {

namespace {

// A condition can make SQLite work without end; a step gets as long as one optimizer query.
constexpr qint64 stepQueryLimitMs = qint64(project::queryTimeLimitSeconds) * 1000;
// More rows than this would make an unreadable chart and a huge file.
constexpr int rowLimit = 20000;

using project::names::masterInt;

// The project read-only: making a report never changes it.
class Database : public project::Database {
public:
    explicit Database(const QString& path)
        : project::Database(path, Mode::ReadOnly, Use::Step)
    {
    }

    // Statements from here on stop after the step's time limit.
    void startClock()
    {
        // The limit stays in force until stopClock(), so the two belong together as in readRows().
        // The division turns the milliseconds back into seconds for the message.
        limitQueryTime(stepQueryLimitMs, [](const QString&) {
            return QStringLiteral("the query took longer than %1 s").arg(stepQueryLimitMs / 1000);
        });
    }

    // Column names of a table or view; empty when there is no such table.
    QStringList columns(const QString& table);
    bool exists(const QString& table) { return hasTable(table); }

    // One read transaction: a run writing meanwhile does not mix two states.
    // Where one cannot be had, each statement still reads committed data.
    void beginReading()
    {
        // In SQLite a plain BEGIN takes no snapshot yet; the first SELECT after it does, and later
        // statements then see the same state.
        try {
            exec(QStringLiteral("BEGIN"));
        } catch (const common::Error&) {
        }
    }
    void endReading()
    {
        // If BEGIN did not succeed there is no transaction to end and COMMIT fails as well, so
        // this error is dropped too.
        try {
            exec(QStringLiteral("COMMIT"));
        } catch (const common::Error&) {
        }
    }
};

// A failure reads as SQLite's message alone.
class Query : public project::Statement {
public:
    Query(Database& db, const QString& sql)
        : project::Statement(db, sql, QStringLiteral(""))
    {
    }
};

QStringList Database::columns(const QString& table)
{
    // An unknown table gives an empty list and not an error, which lets callers use the result as
    // an existence test as well.
    if (!exists(table))
        return {};
    // LIMIT 0 makes the statement useful for its column names alone, for views as well as tables.
    // It is prepared but never stepped.
    const Query st(*this, QStringLiteral("SELECT * FROM %1 LIMIT 0").arg(common::quoteIdentifier(table)));
    QStringList names;
    for (int i = 0; i < st.columnCount(); ++i)
        names << st.columnName(i);
    return names;
}

// A finite number from a numeric value or from text that reads as one; NaN otherwise.
double number(const Query& st, int col)
{
    bool ok = false;
    const double v = st.number(col, &ok);
    // Infinity is turned into NaN along with unreadable values, so code working on these numbers
    // can test with isnan() alone.
    return ok && std::isfinite(v) ? v : qQNaN();
}

QDateTime timestamp(const Query& st, int col)
{
    if (st.isNull(col))
        return {};
    // Text that is no ISO time gives an invalid QDateTime, which later shows as a dash and makes a
    // duration NaN.
    QDateTime t = QDateTime::fromString(st.text(col), Qt::ISODateWithMs);
    // Times stored without a zone are parsed as local time, and setTimeSpec() relabels them
    // without shifting the clock: 10:00:00 becomes 10:00:00 UTC on every machine. A text with an
    // offset such as +02:00 is not local and keeps its own instant.
    if (t.isValid() && t.timeSpec() == Qt::LocalTime)
        t.setTimeSpec(Qt::UTC);
    return t;
}

// Column positions by name, without regard to case; -1 when missing.
class Columns {
public:
    explicit Columns(const QStringList& names)
        : m_names(names)
    {
    }
    int operator[](const QString& name) const
    {
        // A linear search that returns the first match. Callers look a name up once before their
        // row loop and reuse the position, so the cost does not grow with the rows.
        for (int i = 0; i < m_names.size(); ++i)
            if (m_names[i].compare(name, Qt::CaseInsensitive) == 0)
                return i;
        return -1;
    }

private:
    QStringList m_names;
};

// A master-row field that names something: "?" and blanks mean none.
QString named(const Query& st, int col)
{
    // Accepts the -1 of a missing column, so callers can pass a position on unchecked. Blanks are
    // trimmed before the comparison, which makes " ? " count as none too.
    if (col < 0)
        return {};
    const QString v = st.text(col).trimmed();
    return v == QLatin1String("?") ? QString() : v;
}

void readMasterRows(Database& db, ProjectData& data, const ReadOptions& options)
{
    // An empty list means the table is missing. Without master rows there are no steps to report,
    // so this throws where other tables only leave gaps.
    const QStringList names = db.columns(options.masterTable);
    if (names.isEmpty())
        throw common::Error(QStringLiteral("the master table %1 does not exist").arg(options.masterTable));
    // These positions are used on a SELECT * of the same table below, which returns the columns in
    // the same order.
    const Columns c(names);
    const int id = c[options.controlField];
    if (id < 0)
        throw common::Error(
            QStringLiteral("the master table %1 has no field %2").arg(options.masterTable, options.controlField));

    Query st(db, QStringLiteral("SELECT * FROM %1").arg(common::quoteIdentifier(options.masterTable)));
    const int state = c[QStringLiteral("state")], trtmnt = c[QStringLiteral("trtmnt")];
    const int restab = c[QStringLiteral("restab")], condition = c[QStringLiteral("condition")];
    const int obs = c[QStringLiteral("obs_field")], var = c[QStringLiteral("var_field")];
    const int mod = c[QStringLiteral("mod_field")], idx = c[QStringLiteral("idx_field")];
    const int errfunc = c[QStringLiteral("errfunc")];

    // Collects the four columns a plot cannot do without. The fields for variance, index and error
    // function are optional and simply stay empty when the column is missing.
    QStringList missing;
    for (const auto& [col, name] :
         {std::pair {restab, "restab"}, {condition, "condition"}, {obs, "obs_field"}, {mod, "mod_field"}})
        if (col < 0)
            missing << QLatin1String(name);

    // The query has no ORDER BY, so steps keep the order in which SQLite returns the rows, and
    // that order becomes their numbering in the report.
    while (st.step()) {
        Step s;
        s.id = st.text(id);
        // Ids are compared as text and exactly, so asking for "07" does not select step "7".
        if (!options.onlyStep.isEmpty() && s.id != options.onlyStep)
            continue;
        s.state = state >= 0 ? int(st.integer(state)) : 0;
        s.treatment = trtmnt >= 0 ? st.text(trtmnt) : QString();
        s.resultTable = named(st, restab);
        s.condition = condition >= 0 ? st.text(condition) : QString();
        s.observedField = named(st, obs);
        s.varianceField = named(st, var);
        s.modelledField = named(st, mod);
        s.indexField = named(st, idx);
        s.errorFunction = named(st, errfunc);
        // Stored in each step and not thrown, so parameters and run records still appear.
        // readObservations() sees the text and leaves the step alone.
        if (!missing.isEmpty())
            s.dataProblem = QStringLiteral("the master table has no field %1").arg(missing.join(QStringLiteral(", ")));
        data.steps.push_back(std::move(s));
    }
    // Asking for a step that is not there is an error, but a master table without rows is not: it
    // gives a report with no steps.
    if (!options.onlyStep.isEmpty() && data.steps.empty())
        throw common::Error(
            QStringLiteral("no row of %1 has %2 %3").arg(options.masterTable, options.controlField, options.onlyStep));
}

void readParameters(Database& db, ProjectData& data, const QString& controlField)
{
    const QStringList names = db.columns(masterInt);
    if (names.isEmpty()) {
        // Parameters are one part of the report, so a missing table is noted for the summary and
        // reading goes on.
        data.parameterProblem = QStringLiteral("the project has no table master_int");
        return;
    }
    const Columns c(names);
    const int id = c[controlField], pname = c[QStringLiteral("PNAME")];
    const int aval = c[QStringLiteral("aVAL")], error = c[QStringLiteral("error")];
    QStringList missing;
    // Without these four columns a row could not be given to a step, named or valued. All missing
    // ones are gathered first, so one message names them together.
    for (const auto& [col, name] : {std::pair {id, controlField},
                                    {pname, QStringLiteral("PNAME")},
                                    {aval, QStringLiteral("aVAL")},
                                    {error, QStringLiteral("error")}})
        if (col < 0)
            missing << name;
    if (!missing.isEmpty()) {
        data.parameterProblem = QStringLiteral("master_int has no field %1").arg(missing.join(QStringLiteral(", ")));
        return;
    }
    const int fname = c[QStringLiteral("FNAME")], selection = c[QStringLiteral("SELECTION")],
              alias = c[QStringLiteral("alias")];
    const int minimum = c[QStringLiteral("MINIMUM")], maximum = c[QStringLiteral("MAXIMUM")];
    const int ival = c[QStringLiteral("IVAL")], step = c[QStringLiteral("STEP")];
    const int prior = c[project::priorColumn], priorSd = c[project::priorSdColumn];
    const int transform = c[project::transformColumn];

    // Points straight into data.steps, which must not grow or be reordered while the map is in
    // use. If two master rows share an id, the later one replaces the earlier in the map and
    // receives all the parameters.
    QHash<QString, Step*> byId;
    for (Step& s : data.steps)
        byId.insert(s.id, &s);

    Query st(db, QStringLiteral("SELECT * FROM %1").arg(common::quoteIdentifier(masterInt)));
    while (st.step()) {
        // Rows of unknown ids give a null pointer and are passed over. With a single step
        // selected, this is what drops the parameters of the others.
        Step* s = byId.value(st.text(id));
        if (!s)
            continue;
        Parameter p;
        // A column the table lacks reads as NaN, the same as an empty cell, so later code need not
        // know which it was.
        auto optionalNumber = [&](int col) { return col >= 0 ? number(st, col) : qQNaN(); };
        p.pname = st.text(pname);
        p.fname = fname >= 0 ? st.text(fname) : QString();
        p.selection = selection >= 0 ? st.text(selection) : QString();
        p.alias = alias >= 0 ? st.text(alias) : QString();
        p.value = number(st, aval);
        p.error = number(st, error);
        p.minimum = optionalNumber(minimum);
        p.maximum = optionalNumber(maximum);
        p.start = optionalNumber(ival);
        p.step = optionalNumber(step);
        p.prior = optionalNumber(prior);
        p.priorSd = optionalNumber(priorSd);
        // A missing column, or any text other than the log keyword, means the parameter is on its
        // plain scale. Blanks around the word and its case do not matter.
        p.logScale = transform >= 0
            && st.text(transform).trimmed().compare(project::transformLog, Qt::CaseInsensitive) == 0;
        s->parameters.push_back(std::move(p));
    }
    // Named as the optimizer names them in the step's records.
    for (Step& s : data.steps) {
        // Labels are made from all the keys of a step at once, so this has to wait until every row
        // is read. keys, labels and parameters share one order, and index i joins them.
        // Step::estimate() and the chart across steps look parameters up by these labels.
        std::vector<common::ParameterKey> keys;
        for (const Parameter& p : s.parameters)
            keys.push_back({p.fname, p.pname, p.selection});
        const QStringList labels = common::parameterLabels(keys);
        for (size_t i = 0; i < s.parameters.size(); ++i)
            s.parameters[i].label = labels[qsizetype(i)];
    }
}

// `column` where the table has it, else NULL: rows from before the column was added read as without it.
QString orNull(const QStringList& columns, const QString& column)
{
    // Putting NULL in the place of a missing column keeps the numbering of the result fixed: in
    // readRecords() the stop reason is column 11 whether or not the table has it. The name goes
    // into the SQL as it is, so it must be one of the program's own column names.
    return columns.contains(column) ? column : QStringLiteral("NULL");
}

// Each step's latest record in quorvel_steps.
void readRecords(Database& db, const QHash<QString, Step*>& byId)
{
    // Records from before the workers, stop reasons and failed runs read as without them.
    const QStringList columns = db.columns(project::names::stepsTable);
    // Sorted oldest first, because each record overwrites the one before it in its step. SQLite
    // puts NULL first, so a record without a start gives way to one that has it, and rowid settles
    // equal times.
    Query st(db,
             QStringLiteral(
                 "SELECT run_id, step_id, started, ended, status, saved, reason, objective, model_runs, iterations, %1, "
                 "%2, %3, %4 FROM quorvel_steps ORDER BY started, rowid")
                 .arg(orNull(columns, project::stepWorkersColumn), orNull(columns, project::stepStopReasonColumn),
                      orNull(columns, project::stepFailedRunsColumn), orNull(columns, project::stepRetriedRunsColumn)));
    while (st.step()) {
        Step* s = byId.value(st.text(1));
        if (!s)
            continue;
        StepRecord r; // the latest record of a step wins
        r.present = true;
        r.runId = st.text(0);
        r.started = timestamp(st, 2);
        r.ended = timestamp(st, 3);
        // Keeps a NULL status apart from a stored 0, which r.status alone could not show.
        r.hasStatus = !st.isNull(4);
        r.status = int(st.integer(4));
        r.saved = int(st.integer(5)) != 0;
        r.reason = st.text(6);
        r.objective = number(st, 7);
        // -1 means not recorded, here and in the counts below, since 0 can be a real count.
        r.modelRuns = st.isNull(8) ? -1 : st.integer(8);
        r.iterations = st.isNull(9) ? -1 : st.integer(9);
        r.workers = st.isNull(10) ? -1 : st.integer(10);
        r.stopReason = st.isNull(11) ? QString() : st.text(11);
        r.failedRuns = st.isNull(12) ? -1 : st.integer(12);
        r.retriedRuns = st.isNull(13) ? -1 : st.integer(13);
        // Replaces the whole record, so no field of an older run survives beside those of a newer
        // one.
        s->record = r;
    }
}

// The last run: from quorvel_runs, else from the steps it recorded.
void readLastRun(Database& db, RunSummary& run)
{
    // Tried in order until one yields a row. A runs table that exists but is empty therefore falls
    // through to the second query, which relies on quorvel_steps; readStepRecords() has checked
    // that it exists.
    QStringList sources;
    if (db.exists(project::names::runsTable))
        sources << QStringLiteral(
            "SELECT run_id, started, ended, outcome, host FROM quorvel_runs ORDER BY started DESC, rowid DESC LIMIT 1");
    // Rebuilds a run from its steps: the earliest start and the latest end. The two NULLs stand in
    // for outcome and host, so both queries can be read by the same column numbers.
    sources << QStringLiteral("SELECT run_id, min(started), max(ended), NULL, NULL FROM quorvel_steps "
                              "GROUP BY run_id ORDER BY min(started) DESC LIMIT 1");
    for (const QString& sql : sources) {
        Query st(db, sql);
        if (!st.step())
            continue;
        run.present = true;
        run.runId = st.text(0);
        run.started = timestamp(st, 1);
        run.ended = timestamp(st, 2);
        run.outcome = st.text(3);
        run.host = st.text(4);
        break;
    }
    // A step without an end is in the first count but in neither of the others. Of 5 recorded
    // steps with 3 saved and 1 ended unsaved, this gives 5, 3 and 1, and the one left over did not
    // end.
    if (run.present) {
        // Counted over every step the run recorded, also those outside ID=.
        Query st(
            db,
            QStringLiteral(
                "SELECT count(*), sum(saved <> 0), sum(saved = 0 AND ended IS NOT NULL) FROM quorvel_steps WHERE run_id = ?1"));
        st.bind(1, run.runId);
        if (st.step()) {
            run.run = int(st.integer(0));
            run.saved = int(st.integer(1));
            run.failed = int(st.integer(2));
        }
    }
}

// The iterations of each step's recorded run.
void readIterations(Database& db, const QHash<QString, Step*>& byId)
{
    if (!db.exists(project::names::iterationsTable))
        return;
    Query st(
        db,
        QStringLiteral(
            "SELECT run_id, step_id, iteration, objective, model_runs FROM quorvel_iterations ORDER BY run_id, step_id, iteration"));
    while (st.step()) {
        Step* s = byId.value(st.text(1));
        // Keeps the iterations of the run named in the step's latest record and skips those of
        // earlier runs, so a convergence chart never mixes two searches. This needs readRecords()
        // to have run.
        if (!s || !s->record.present || s->record.runId != st.text(0))
            continue;
        s->iterations.push_back({int(st.integer(2)), number(st, 3), st.integer(4)});
    }
}

// The descents of each step's recorded run.
void readDescents(Database& db, const QHash<QString, Step*>& byId)
{
    if (!db.exists(project::startsTable))
        return;
    // Descents from before the column read as ended on their own.
    const QString follows = orNull(db.columns(project::startsTable), project::startsFollowsColumn);
    // The sort puts the descents of a step in the order of their start number, and they are
    // appended in that order.
    Query st(db,
             QStringLiteral("SELECT run_id, step_id, start, origin, objective_start, objective_end, model_runs, "
                            "iterations, chosen, %2 FROM %1 ORDER BY run_id, step_id, start")
                 .arg(project::startsTable, follows));
    while (st.step()) {
        Step* s = byId.value(st.text(1));
        if (!s || !s->record.present || s->record.runId != st.text(0))
            continue;
        // NULL counts become -1 as in the records, but a NULL in the last column becomes 0, which
        // is also what a table without that column gives.
        s->descents.push_back({int(st.integer(2)), st.text(3), number(st, 4), number(st, 5),
                               st.isNull(6) ? -1 : st.integer(6), st.isNull(7) ? -1 : st.integer(7), st.integer(8) != 0,
                               st.isNull(9) ? 0 : int(st.integer(9))});
    }
}

void readStepRecords(Database& db, ProjectData& data)
{
    // Without this table nothing is known about runs. lastRun stays absent, and the summary then
    // says that the project holds no step records.
    if (!db.exists(project::names::stepsTable))
        return;
    data.hasStepRecords = true;
    QHash<QString, Step*> byId;
    for (Step& s : data.steps)
        byId.insert(s.id, &s);
    // Comes first because the readers of iterations and descents compare each row's run with the
    // record stored here.
    readRecords(db, byId);
    readLastRun(db, data.lastRun);
    readIterations(db, byId);
    readDescents(db, byId);
}

// What the optimizer judged of each saved step's fit, from the run that saved it.
void readEstimates(Database& db, ProjectData& data)
{
    if (!db.exists(project::estimatesTable))
        return;
    // Holds saved steps only. If the latest record of a step is an unsaved one, its estimates stay
    // empty even when an earlier run left some in the table.
    QHash<QString, Step*> byId;
    for (Step& s : data.steps)
        if (s.record.present && s.record.saved)
            byId.insert(s.id, &s);
    // Expects run_id in column 0 and step_id in column 1, so each query handed to it has to begin
    // with these two. Rows from a run other than the recorded one give null.
    const auto stepOf = [&](const Query& st) -> Step* {
        Step* s = byId.value(st.text(1));
        return s && s->record.runId == st.text(0) ? s : nullptr;
    };
    {
        Query st(
            db,
            QStringLiteral(
                "SELECT run_id, step_id, parameter, value, std_error, ci_low, ci_high, sensitivity, flags FROM %1 ORDER BY rowid")
                .arg(project::estimatesTable));
        while (st.step()) {
            if (Step* s = stepOf(st)) {
                // Splitting an empty string gives a list with one empty entry, which would look
                // like a flag without a name. Hence the separate case further down.
                const QString flags = st.text(8);
                s->estimates.push_back({st.text(2), number(st, 3), number(st, 4), number(st, 5), number(st, 6),
                                        number(st, 7),
                                        flags.isEmpty() ? QStringList() : flags.split(common::flagSeparator)});
            }
        }
    }
    if (db.exists(project::correlationsTable)) {
        Query st(db,
                 QStringLiteral("SELECT run_id, step_id, parameter_1, parameter_2, r FROM %1 ORDER BY rowid")
                     .arg(project::correlationsTable));
        while (st.step())
            if (Step* s = stepOf(st))
                s->correlations.push_back({st.text(2), st.text(3), number(st, 4)});
    }
    // An unknown table has no columns, so this one test covers both a missing table and a missing
    // column.
    if (db.columns(project::stepsTable).contains(QStringLiteral("condition_number"), Qt::CaseInsensitive)) {
        Query st(db, QStringLiteral("SELECT run_id, step_id, condition_number FROM %1").arg(project::stepsTable));
        while (st.step())
            if (Step* s = stepOf(st))
                s->conditionNumber = number(st, 2);
    }
}

QString plural(qsizetype n, const char* one, const char* many)
{
    // Takes the verb along with the noun, so that sentences agree: 1 with "row has" and "rows
    // have" gives "1 row has", and 3 gives "3 rows have".
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
}

// Index values as numbers when all are numbers, as dates when all are ISO
// dates or times, else the points keep their row order.
IndexKind placeAlongIndex(std::vector<Observation>& rows, const std::vector<bool>& numeric, QStringList& notes)
{
    // Both start as true and one counterexample clears them. Numbers are tried before dates, so an
    // index that would pass as both is treated as numeric.
    bool allNumbers = true, allDates = true;
    for (size_t i = 0; i < rows.size(); ++i) {
        // A blank index does not decide the kind. If every index is blank, the kind is Number and
        // each x becomes NaN, so no point has a place.
        if (rows[i].index.isEmpty())
            continue;
        allNumbers = allNumbers && numeric[i];
        if (allDates && !QDateTime::fromString(rows[i].index, Qt::ISODate).isValid()
            && !QDate::fromString(rows[i].index, Qt::ISODate).isValid())
            allDates = false;
    }
    if (allNumbers) {
        for (Observation& o : rows) {
            bool ok = false;
            const double v = o.index.toDouble(&ok);
            o.x = ok && std::isfinite(v) ? v : qQNaN();
        }
        return IndexKind::Number;
    }
    if (allDates) {
        for (Observation& o : rows) {
            // Times without a zone are taken as UTC and not as local time. Every day then spans
            // 86,400,000 ms on the axis, and a change to summer time on the reading machine cannot
            // shift or merge points.
            QDateTime t = QDateTime::fromString(o.index, Qt::ISODate);
            if (!t.isValid())
                t = QDate::fromString(o.index, Qt::ISODate).startOfDay(Qt::UTC);
            else if (t.timeSpec() == Qt::LocalTime)
                t.setTimeSpec(Qt::UTC);
            o.x = t.isValid() ? double(t.toMSecsSinceEpoch()) : qQNaN();
        }
        return IndexKind::Date;
    }
    notes << QStringLiteral("the index values are neither numbers nor dates: points are shown in row order");
    // One odd text is enough to get here: the indexes 1, 2 and "n/a" are placed at 1, 2 and 3.
    // Rows with a blank index get a position as well, unlike in the two cases above.
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i].x = double(i + 1);
    return IndexKind::RowNumber;
}

// The step's query on its result table, checked as the optimizer checks it;
// none (and the step's dataProblem) when it cannot be made.
std::optional<project::ResultQuery> resultQuery(Database& db, Step& s, const QString& symbol)
{
    // Variance and index fields are not asked for, since a fit can be plotted without them. The
    // names are collected so that one message lists everything the row lacks.
    QStringList missing;
    if (s.resultTable.isEmpty())
        missing << QStringLiteral("restab");
    if (s.observedField.isEmpty())
        missing << QStringLiteral("obs_field");
    if (s.modelledField.isEmpty())
        missing << QStringLiteral("mod_field");
    if (!missing.isEmpty()) {
        s.dataProblem = QStringLiteral("the master row names no %1").arg(missing.join(QStringLiteral(", ")));
        return std::nullopt;
    }
    // Tested before the condition is touched, so a missing table is reported as such and not as a
    // failure of the query.
    if (!db.exists(s.resultTable)) {
        s.dataProblem = QStringLiteral("the result table %1 does not exist").arg(s.resultTable);
        return std::nullopt;
    }

    project::ResultQuery a;
    a.resultTable = s.resultTable;
    try {
        // Puts the step's id in place of the symbol. The trim means that a condition of blanks
        // alone is passed on as an empty one.
        a.condition = run::substituteCondition(s.condition, symbol, s.id).trimmed();
    } catch (const common::Error& e) {
        s.dataProblem = QString::fromUtf8(e.what());
        return std::nullopt;
    }
    a.observed = s.observedField;
    a.variance = s.varianceField;
    a.modelled = s.modelledField;
    a.index = s.indexField;
    try {
        // The same checks as the optimizer's: fields exist, and the condition
        // makes one statement that only reads.
        project::checkResultQuery(db, a);
    } catch (const common::Error& e) {
        s.dataProblem = e.message();
        return std::nullopt;
    }
    return a;
}

// What was left out of the rows read, and why.
struct RowTally {
    // One row can raise several of these, for instance when both its values are missing.
    // noObserved and badObserved exclude each other, which is why judgeRows() may add them.
    // numericIndex gets one entry per stored observation, in the same order.
    int noObserved = 0, badObserved = 0, noSimulated = 0, badVariance = 0;
    bool cut = false;
    std::vector<bool> numericIndex;
};

// The rows the query selects, up to rowLimit, into the step's observations;
// false (and the step's dataProblem) when they cannot be read.
bool readRows(Database& db, Step& s, const project::ResultQuery& a, RowTally& tally)
{
    // The query returns observed, simulated, then the variance if there is one, then the index.
    // With a variance the index is column 3, without one it moves up to 2.
    const int varCol = a.weighted() ? 2 : -1;
    const int idxCol = a.index.isEmpty() ? -1 : (a.weighted() ? 3 : 2);
    int rowsRead = 0;
    // Started before the statement is made. Both ways out stop the clock again, so the limit of
    // one step does not run on into the next.
    db.startClock();
    try {
        Query st(db, project::observationQuery(a));
        while (st.step()) {
            // Reads one row past the limit to learn whether there are more. Exactly 20000 rows are
            // all kept with cut still false; the 20001st sets cut and is not stored.
            if (++rowsRead > rowLimit) {
                tally.cut = true;
                break;
            }
            Observation o;
            // number() gives NaN both for NULL and for unreadable text, so NULL is asked for
            // separately to give the two their own notes.
            const bool obsNull = st.isNull(0);
            o.observed = number(st, 0);
            if (obsNull)
                ++tally.noObserved;
            else if (std::isnan(o.observed))
                ++tally.badObserved;
            o.simulated = number(st, 1);
            if (std::isnan(o.simulated))
                ++tally.noSimulated;
            if (varCol >= 0) {
                o.variance = number(st, varCol);
                // Written as a negation so that NaN is caught together with zero and negative
                // values. It is counted only where an observed value exists, because elsewhere
                // there is no point that could miss its error bar.
                if (!(o.variance > 0.0)) {
                    if (!std::isnan(o.observed))
                        ++tally.badVariance;
                    o.variance = qQNaN();
                }
            }
            if (idxCol >= 0) {
                o.index = st.text(idxCol);
                bool ok = false;
                // The number itself is not needed here. The call only tells whether the value
                // reads as one, which placeAlongIndex() uses to choose the kind of axis.
                st.number(idxCol, &ok);
                tally.numericIndex.push_back(ok);
            } else {
                tally.numericIndex.push_back(true);
                o.index = QString::number(rowsRead);
            }
            s.observations.push_back(std::move(o));
        }
    } catch (const common::Error& e) {
        db.stopClock();
        // Rows read before the failure are dropped, so a step has either its complete selection or
        // a problem text, never a part of the data that looks whole.
        s.observations.clear();
        s.dataProblem = QStringLiteral("reading %1: %2").arg(s.resultTable, e.message());
        return false;
    }
    db.stopClock();
    return true;
}

// The step's dataProblem when nothing can be plotted, else its notes and
// where each point goes along the x axis.
void judgeRows(Step& s, const project::ResultQuery& a, const RowTally& tally)
{
    // No rows at all and rows without any observed value are told apart, since the first points to
    // the condition and the second to the data.
    if (s.observations.empty()) {
        s.dataProblem = QStringLiteral("no row of %1 satisfies the condition").arg(s.resultTable);
        return;
    }
    if (tally.noObserved + tally.badObserved == int(s.observations.size())) {
        s.dataProblem
            = QStringLiteral("no row of %1 that satisfies the condition holds an observed value").arg(s.resultTable);
        // Emptied so that hasFitData() and the charts find nothing, in line with the problem text
        // just set.
        s.observations.clear();
        return;
    }
    if (tally.cut)
        s.dataNotes << QStringLiteral("only the first %1 rows are shown").arg(rowLimit);
    if (tally.noObserved)
        s.dataNotes << QStringLiteral("%1 without an observed value").arg(plural(tally.noObserved, "row", "rows"));
    if (tally.badObserved)
        s.dataNotes << QStringLiteral("%1 not a finite number (left out)")
                           .arg(plural(tally.badObserved, "observed value is", "observed values are"));
    // Such rows stay in the observations, so their observed points can still be shown; they have
    // no residual.
    if (tally.noSimulated)
        s.dataNotes << QStringLiteral("%1 no finite simulated value").arg(plural(tally.noSimulated, "row has", "rows have"));
    if (tally.badVariance)
        s.dataNotes << QStringLiteral("%1 not a positive number: no error bar there")
                           .arg(plural(tally.badVariance, "variance is", "variances are"));

    if (!a.index.isEmpty()) {
        s.indexKind = placeAlongIndex(s.observations, tally.numericIndex, s.dataNotes);
    } else {
        // The same numbering that placeAlongIndex() falls back to, but without a note, since the
        // master row named no index.
        for (size_t i = 0; i < s.observations.size(); ++i)
            s.observations[i].x = double(i + 1);
    }
    // Counted after the points are placed, because NaN is set there for a blank index. Under row
    // numbering each row has an x and this finds none.
    const auto noX = std::count_if(s.observations.begin(), s.observations.end(),
                                   [](const Observation& o) { return std::isnan(o.x); });
    if (noX)
        s.dataNotes << QStringLiteral("%1 no index value (left out)").arg(plural(noX, "row has", "rows have"));
}

void readObservations(Database& db, Step& s, const QString& symbol)
{
    // Keeps the problem readMasterRows() may have set; going on could replace it with a less
    // direct one.
    if (!s.dataProblem.isEmpty())
        return;
    const std::optional<project::ResultQuery> query = resultQuery(db, s, symbol);
    RowTally tally;
    // Each stage stores its own problem text when it fails, so the next one is skipped without
    // further handling.
    if (query && readRows(db, s, *query, tally))
        judgeRows(s, *query, tally);
}

} // namespace

int Parameter::atBound() const
{
    // Negative means the lower bound, positive the upper one, 0 neither. A fixed parameter gives 0
    // even when its value equals a bound, since no search pushed it there.
    return fixed() ? 0 : common::boundSide(value, minimum, maximum);
}

const Estimate* Step::estimate(const QString& label) const
{
    // Returns the first match. The pointer leads into this step's own vector, so it holds only
    // while the step lives and its estimates are unchanged.
    for (const Estimate& e : estimates)
        if (e.parameter == label)
            return &e;
    return nullptr;
}

double StepRecord::seconds() const
{
    // A step that did not end has no duration, and NaN is shown as a dash. Otherwise milliseconds
    // are turned into seconds: 1500 ms gives 1.5.
    if (!started.isValid() || !ended.isValid())
        return qQNaN();
    return double(started.msecsTo(ended)) / 1000.0;
}

bool Step::hasFitData() const
{
    return dataProblem.isEmpty() && !observations.empty();
}

int ProjectData::skipped() const
{
    // Counts the steps held here, so it follows a selection of one step, unlike the counts in
    // lastRun.
    return int(std::count_if(steps.begin(), steps.end(), [](const Step& s) { return s.skipped(); }));
}

ProjectData readProject(const ReadOptions& options)
{
    const QFileInfo file(options.databasePath);
    // Checked before opening, so that a wrong path or a folder gets a plain message and not one
    // from SQLite.
    if (!file.exists())
        throw common::Error(QStringLiteral("the database %1 does not exist").arg(options.databasePath));
    if (!file.isFile())
        throw common::Error(QStringLiteral("the database %1 is no file").arg(options.databasePath));
    Database db(options.databasePath);
    try {
        // SQLite does not look at a file's content until the first statement reads it, so opening
        // succeeds for other files too. This cheap query forces that read and lets the error name
        // the file.
        Query probe(db, QStringLiteral("SELECT count(*) FROM sqlite_master"));
        probe.step();
    } catch (const common::Error& e) {
        throw common::Error(QStringLiteral("%1 is no SQLite database: %2").arg(options.databasePath, e.message()));
    }
    db.beginReading();

    ProjectData data;
    data.databasePath = options.databasePath;
    data.masterTable = options.masterTable;
    data.controlField = options.controlField;
    data.readAt = QDateTime::currentDateTimeUtc();
    // Fills data.steps first, and later calls only change its elements, because they look steps up
    // by id. readEstimates() follows readStepRecords() since it compares runs with the stored
    // records.
    readMasterRows(db, data, options);
    readParameters(db, data, options.controlField);
    readStepRecords(db, data);
    readEstimates(db, data);
    // Each step gets its own time limit and its own problem text, so one bad condition does not
    // keep the remaining steps from being read.
    for (Step& s : data.steps)
        readObservations(db, s, options.symbol);
    db.endReading();
    return data;
}

} // namespace report
