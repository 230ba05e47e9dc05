#include "projectdata.h"

#include "common/diagnostics.h"
#include "common/runtables.h"

#include "db/names.h"
#include "common/runtables.h"
#include "common/sqlidentifier.h"
#include "optimizer/project.h"
#include "run/substitution.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <sqlite3.h>

#include <cmath>
#include <map>

namespace report {

namespace {

// A condition can make SQLite work without end; a step gets as long as one optimizer query.
constexpr qint64 stepQueryLimitMs = qint64(optimizer::queryTimeLimitSeconds) * 1000;
// More rows than this would make an unreadable chart and a huge file.
constexpr int rowLimit = 20000;

using db::names::masterInt;

QString text(sqlite3_stmt* st, int col)
{
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    return t ? QString::fromUtf8(t, sqlite3_column_bytes(st, col)) : QString();
}

// A finite number from a numeric value or from text that reads as one; NaN otherwise.
double number(sqlite3_stmt* st, int col)
{
    double v = qQNaN();
    switch (sqlite3_column_type(st, col)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
        v = sqlite3_column_double(st, col);
        break;
    case SQLITE_TEXT: {
        bool ok = false;
        v = text(st, col).trimmed().toDouble(&ok);
        if (!ok)
            v = qQNaN();
        break;
    }
    default:
        break;
    }
    return std::isfinite(v) ? v : qQNaN();
}

QDateTime timestamp(sqlite3_stmt* st, int col)
{
    if (sqlite3_column_type(st, col) == SQLITE_NULL)
        return {};
    QDateTime t = QDateTime::fromString(text(st, col), Qt::ISODateWithMs);
    if (t.isValid() && t.timeSpec() == Qt::LocalTime)
        t.setTimeSpec(Qt::UTC);
    return t;
}

class Database {
public:
    explicit Database(const QString& path)
    {
        try {
            // Read-only: making a report never changes the project.
            m_db = optimizer::openDatabase(path, true);
        } catch (const optimizer::ProjectError& e) {
            throw ReportError(e.message());
        }
        sqlite3_progress_handler(m_db, 10000, &Database::progress, this);
    }
    ~Database() { sqlite3_close(m_db); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    sqlite3* handle() const { return m_db; }
    QString lastError() const { return QString::fromUtf8(sqlite3_errmsg(m_db)); }

    // Statements from here on stop after the step's time limit.
    void startClock() { m_clock.start(); }
    void stopClock() { m_clock.invalidate(); }

    // Column names of a table or view; empty when there is no such table.
    QStringList columns(const QString& table)
    {
        if (!exists(table))
            return {};
        Statement st(*this, QStringLiteral("SELECT * FROM %1 LIMIT 0").arg(common::quoteIdentifier(table)));
        QStringList names;
        for (int i = 0; i < sqlite3_column_count(st.get()); ++i)
            names << QString::fromUtf8(sqlite3_column_name(st.get(), i));
        return names;
    }

    bool exists(const QString& table)
    {
        Statement st(*this, QStringLiteral("SELECT 1 FROM sqlite_master WHERE type IN ('table','view') AND name = ?1 COLLATE NOCASE"));
        const QByteArray name = table.toUtf8();
        sqlite3_bind_text(st.get(), 1, name.constData(), int(name.size()), SQLITE_TRANSIENT);
        return st.step();
    }

    class Statement {
    public:
        Statement(Database& db, const QString& sql) : m_db(db)
        {
            const QByteArray t = sql.toUtf8();
            if (sqlite3_prepare_v2(db.handle(), t.constData(), int(t.size()), &m_st, nullptr) != SQLITE_OK)
                throw ReportError(db.lastError());
        }
        ~Statement() { sqlite3_finalize(m_st); }
        Statement(const Statement&) = delete;
        Statement& operator=(const Statement&) = delete;
        sqlite3_stmt* get() const { return m_st; }
        bool step()
        {
            const int rc = sqlite3_step(m_st);
            if (rc == SQLITE_ROW)
                return true;
            if (rc == SQLITE_DONE)
                return false;
            if (rc == SQLITE_INTERRUPT)
                throw ReportError(QStringLiteral("the query took longer than %1 s").arg(stepQueryLimitMs / 1000));
            throw ReportError(m_db.lastError());
        }

    private:
        Database& m_db;
        sqlite3_stmt* m_st = nullptr;
    };

private:
    static int progress(void* self)
    {
        const auto* db = static_cast<Database*>(self);
        return db->m_clock.isValid() && db->m_clock.hasExpired(stepQueryLimitMs) ? 1 : 0;
    }

    sqlite3* m_db = nullptr;
    QElapsedTimer m_clock;
};

// Column positions by name, without regard to case; -1 when missing.
class Columns {
public:
    explicit Columns(const QStringList& names) : m_names(names) {}
    int operator[](const QString& name) const
    {
        for (int i = 0; i < m_names.size(); ++i)
            if (m_names[i].compare(name, Qt::CaseInsensitive) == 0)
                return i;
        return -1;
    }

private:
    QStringList m_names;
};

// A master-row field that names something: "?" and blanks mean none.
QString named(sqlite3_stmt* st, int col)
{
    if (col < 0)
        return {};
    const QString v = text(st, col).trimmed();
    return v == QLatin1String("?") ? QString() : v;
}

void readMasterRows(Database& db, ProjectData& data, const ReadOptions& options)
{
    const QStringList names = db.columns(options.masterTable);
    if (names.isEmpty())
        throw ReportError(QStringLiteral("the master table %1 does not exist").arg(options.masterTable));
    const Columns c(names);
    const int id = c[options.controlField];
    if (id < 0)
        throw ReportError(QStringLiteral("the master table %1 has no field %2").arg(options.masterTable, options.controlField));

    Database::Statement st(db, QStringLiteral("SELECT * FROM %1").arg(common::quoteIdentifier(options.masterTable)));
    const int state = c[QStringLiteral("state")], trtmnt = c[QStringLiteral("trtmnt")];
    const int restab = c[QStringLiteral("restab")], condition = c[QStringLiteral("condition")];
    const int obs = c[QStringLiteral("obs_field")], var = c[QStringLiteral("var_field")];
    const int mod = c[QStringLiteral("mod_field")], idx = c[QStringLiteral("idx_field")];
    const int errfunc = c[QStringLiteral("errfunc")];

    QStringList missing;
    for (const auto& [col, name] : {std::pair{restab, "restab"}, {condition, "condition"}, {obs, "obs_field"}, {mod, "mod_field"}})
        if (col < 0)
            missing << QLatin1String(name);

    while (st.step()) {
        Step s;
        s.id = text(st.get(), id);
        if (!options.onlyStep.isEmpty() && s.id != options.onlyStep)
            continue;
        s.state = state >= 0 ? sqlite3_column_int(st.get(), state) : 0;
        s.treatment = trtmnt >= 0 ? text(st.get(), trtmnt) : QString();
        s.resultTable = named(st.get(), restab);
        s.condition = condition >= 0 ? text(st.get(), condition) : QString();
        s.observedField = named(st.get(), obs);
        s.varianceField = named(st.get(), var);
        s.modelledField = named(st.get(), mod);
        s.indexField = named(st.get(), idx);
        s.errorFunction = named(st.get(), errfunc);
        if (!missing.isEmpty())
            s.dataProblem = QStringLiteral("the master table has no field %1").arg(missing.join(QStringLiteral(", ")));
        data.steps.push_back(std::move(s));
    }
    if (!options.onlyStep.isEmpty() && data.steps.empty())
        throw ReportError(QStringLiteral("no row of %1 has %2 %3").arg(options.masterTable, options.controlField, options.onlyStep));
}

void readParameters(Database& db, ProjectData& data, const QString& controlField)
{
    const QStringList names = db.columns(masterInt);
    if (names.isEmpty()) {
        data.parameterProblem = QStringLiteral("the project has no table master_int");
        return;
    }
    const Columns c(names);
    const int id = c[controlField], pname = c[QStringLiteral("PNAME")];
    const int aval = c[QStringLiteral("aVAL")], error = c[QStringLiteral("error")];
    QStringList missing;
    for (const auto& [col, name] : {std::pair{id, controlField}, {pname, QStringLiteral("PNAME")}, {aval, QStringLiteral("aVAL")}, {error, QStringLiteral("error")}})
        if (col < 0)
            missing << name;
    if (!missing.isEmpty()) {
        data.parameterProblem = QStringLiteral("master_int has no field %1").arg(missing.join(QStringLiteral(", ")));
        return;
    }
    const int fname = c[QStringLiteral("FNAME")], selection = c[QStringLiteral("SELECTION")], alias = c[QStringLiteral("alias")];
    const int minimum = c[QStringLiteral("MINIMUM")], maximum = c[QStringLiteral("MAXIMUM")];
    const int ival = c[QStringLiteral("IVAL")], step = c[QStringLiteral("STEP")];

    QHash<QString, Step*> byId;
    for (Step& s : data.steps)
        byId.insert(s.id, &s);

    Database::Statement st(db, QStringLiteral("SELECT * FROM %1").arg(common::quoteIdentifier(masterInt)));
    // A PNAME met with two FNAMEs in one step is shown as FNAME/PNAME everywhere.
    QSet<QString> repeated;
    while (st.step()) {
        Step* s = byId.value(text(st.get(), id));
        if (!s)
            continue;
        Parameter p;
        auto optionalNumber = [&](int col) { return col >= 0 ? number(st.get(), col) : qQNaN(); };
        p.pname = text(st.get(), pname);
        p.fname = fname >= 0 ? text(st.get(), fname) : QString();
        p.selection = selection >= 0 ? text(st.get(), selection) : QString();
        p.alias = alias >= 0 ? text(st.get(), alias) : QString();
        p.value = number(st.get(), aval);
        p.error = number(st.get(), error);
        p.minimum = optionalNumber(minimum);
        p.maximum = optionalNumber(maximum);
        p.start = optionalNumber(ival);
        p.step = optionalNumber(step);
        for (const Parameter& other : s->parameters)
            if (other.pname == p.pname)
                repeated.insert(p.pname);
        s->parameters.push_back(std::move(p));
    }
    for (Step& s : data.steps)
        for (Parameter& p : s.parameters)
            p.label = repeated.contains(p.pname) ? p.fname + QLatin1Char('/') + p.pname : p.pname;
}

void readStepRecords(Database& db, ProjectData& data)
{
    if (!db.exists(db::names::stepsTable))
        return;
    data.hasStepRecords = true;
    QHash<QString, Step*> byId;
    for (Step& s : data.steps)
        byId.insert(s.id, &s);
    {
        // Records from before the workers column read as not recorded.
        bool haveWorkers = false;
        {
            Database::Statement column(db, QStringLiteral("SELECT 1 FROM pragma_table_info('%1') WHERE name = '%2'")
                                               .arg(db::names::stepsTable, common::stepWorkersColumn));
            haveWorkers = column.step();
        }
        Database::Statement st(db, QStringLiteral(
            "SELECT run_id, step_id, started, ended, status, saved, reason, objective, model_runs, iterations, %1 "
            "FROM quorvel_steps ORDER BY started, rowid").arg(haveWorkers ? common::stepWorkersColumn : QStringLiteral("NULL")));
        while (st.step()) {
            Step* s = byId.value(text(st.get(), 1));
            if (!s)
                continue;
            StepRecord r;   // the latest record of a step wins
            r.present = true;
            r.runId = text(st.get(), 0);
            r.started = timestamp(st.get(), 2);
            r.ended = timestamp(st.get(), 3);
            r.hasStatus = sqlite3_column_type(st.get(), 4) != SQLITE_NULL;
            r.status = sqlite3_column_int(st.get(), 4);
            r.saved = sqlite3_column_int(st.get(), 5) != 0;
            r.reason = text(st.get(), 6);
            r.objective = number(st.get(), 7);
            r.modelRuns = sqlite3_column_type(st.get(), 8) == SQLITE_NULL ? -1 : sqlite3_column_int64(st.get(), 8);
            r.iterations = sqlite3_column_type(st.get(), 9) == SQLITE_NULL ? -1 : sqlite3_column_int64(st.get(), 9);
            r.workers = sqlite3_column_type(st.get(), 10) == SQLITE_NULL ? -1 : sqlite3_column_int64(st.get(), 10);
            s->record = r;
        }
    }

    // The last run: from quorvel_runs, else from the steps it recorded.
    RunSummary& run = data.lastRun;
    QStringList sources;
    if (db.exists(db::names::runsTable))
        sources << QStringLiteral("SELECT run_id, started, ended, outcome, host FROM quorvel_runs ORDER BY started DESC, rowid DESC LIMIT 1");
    sources << QStringLiteral("SELECT run_id, min(started), max(ended), NULL, NULL FROM quorvel_steps "
                              "GROUP BY run_id ORDER BY min(started) DESC LIMIT 1");
    for (const QString& sql : sources) {
        Database::Statement st(db, sql);
        if (!st.step())
            continue;
        run.present = true;
        run.runId = text(st.get(), 0);
        run.started = timestamp(st.get(), 1);
        run.ended = timestamp(st.get(), 2);
        run.outcome = text(st.get(), 3);
        run.host = text(st.get(), 4);
        break;
    }
    if (run.present) {
        // Counted over every step the run recorded, also those outside ID=.
        Database::Statement st(db, QStringLiteral(
            "SELECT count(*), sum(saved <> 0), sum(saved = 0 AND ended IS NOT NULL) FROM quorvel_steps WHERE run_id = ?1"));
        const QByteArray runId = run.runId.toUtf8();
        sqlite3_bind_text(st.get(), 1, runId.constData(), int(runId.size()), SQLITE_TRANSIENT);
        if (st.step()) {
            run.run = sqlite3_column_int(st.get(), 0);
            run.saved = sqlite3_column_int(st.get(), 1);
            run.failed = sqlite3_column_int(st.get(), 2);
        }
    }

    if (!db.exists(db::names::iterationsTable))
        return;
    Database::Statement st(db, QStringLiteral(
        "SELECT run_id, step_id, iteration, objective, model_runs FROM quorvel_iterations ORDER BY run_id, step_id, iteration"));
    while (st.step()) {
        Step* s = byId.value(text(st.get(), 1));
        if (!s || !s->record.present || s->record.runId != text(st.get(), 0))
            continue;
        s->iterations.push_back({sqlite3_column_int(st.get(), 2), number(st.get(), 3), sqlite3_column_int64(st.get(), 4)});
    }
}

// What the optimizer judged of each saved step's fit, from the run that saved it.
void readEstimates(Database& db, ProjectData& data)
{
    if (!db.exists(common::estimatesTable))
        return;
    QHash<QString, Step*> byId;
    for (Step& s : data.steps)
        if (s.record.present && s.record.saved)
            byId.insert(s.id, &s);
    const auto stepOf = [&](sqlite3_stmt* st) -> Step* {
        Step* s = byId.value(text(st, 1));
        return s && s->record.runId == text(st, 0) ? s : nullptr;
    };
    {
        Database::Statement st(db, QStringLiteral(
            "SELECT run_id, step_id, parameter, value, std_error, ci_low, ci_high, sensitivity, flags FROM %1 ORDER BY rowid")
                                       .arg(common::estimatesTable));
        while (st.step()) {
            if (Step* s = stepOf(st.get())) {
                const QString flags = text(st.get(), 8);
                s->estimates.push_back({text(st.get(), 2), number(st.get(), 3), number(st.get(), 4), number(st.get(), 5),
                                        number(st.get(), 6), number(st.get(), 7),
                                        flags.isEmpty() ? QStringList() : flags.split(common::flagSeparator)});
            }
        }
    }
    if (db.exists(common::correlationsTable)) {
        Database::Statement st(db, QStringLiteral("SELECT run_id, step_id, parameter_1, parameter_2, r FROM %1 ORDER BY rowid")
                                       .arg(common::correlationsTable));
        while (st.step())
            if (Step* s = stepOf(st.get()))
                s->correlations.push_back({text(st.get(), 2), text(st.get(), 3), number(st.get(), 4)});
    }
    if (db.columns(common::stepsTable).contains(QStringLiteral("condition_number"), Qt::CaseInsensitive)) {
        Database::Statement st(db, QStringLiteral("SELECT run_id, step_id, condition_number FROM %1").arg(common::stepsTable));
        while (st.step())
            if (Step* s = stepOf(st.get()))
                s->conditionNumber = number(st.get(), 2);
    }
}

QString plural(qsizetype n, const char* one, const char* many)
{
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
}

// Index values as numbers when all are numbers, as dates when all are ISO
// dates or times, else the points keep their row order.
IndexKind placeAlongIndex(std::vector<Observation>& rows, const std::vector<bool>& numeric, QStringList& notes)
{
    bool allNumbers = true, allDates = true;
    for (size_t i = 0; i < rows.size(); ++i) {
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
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i].x = double(i + 1);
    return IndexKind::RowNumber;
}

void readObservations(Database& db, Step& s, const QString& symbol)
{
    if (!s.dataProblem.isEmpty())
        return;
    QStringList missing;
    if (s.resultTable.isEmpty())
        missing << QStringLiteral("restab");
    if (s.observedField.isEmpty())
        missing << QStringLiteral("obs_field");
    if (s.modelledField.isEmpty())
        missing << QStringLiteral("mod_field");
    if (!missing.isEmpty()) {
        s.dataProblem = QStringLiteral("the master row names no %1").arg(missing.join(QStringLiteral(", ")));
        return;
    }
    if (!db.exists(s.resultTable)) {
        s.dataProblem = QStringLiteral("the result table %1 does not exist").arg(s.resultTable);
        return;
    }

    optimizer::Arguments a;
    a.resultTable = s.resultTable;
    try {
        a.condition = run::substituteCondition(s.condition, symbol, s.id).trimmed();
    } catch (const common::Error& e) {
        s.dataProblem = QString::fromUtf8(e.what());
        return;
    }
    a.observed = s.observedField;
    a.variance = s.varianceField;
    a.modelled = s.modelledField;
    a.index = s.indexField;
    try {
        // The same checks as the optimizer's: fields exist, and the condition
        // makes one statement that only reads.
        optimizer::checkResultQuery(db.handle(), a);
    } catch (const optimizer::ProjectError& e) {
        s.dataProblem = e.message();
        return;
    }

    const int varCol = a.weighted() ? 2 : -1;
    const int idxCol = a.index.isEmpty() ? -1 : (a.weighted() ? 3 : 2);
    int noObserved = 0, badObserved = 0, noSimulated = 0, badVariance = 0, rowsRead = 0;
    bool cut = false;
    std::vector<bool> numericIndex;
    db.startClock();
    try {
        Database::Statement st(db, optimizer::Project::observationQuery(a));
        while (st.step()) {
            if (++rowsRead > rowLimit) {
                cut = true;
                break;
            }
            Observation o;
            const bool obsNull = sqlite3_column_type(st.get(), 0) == SQLITE_NULL;
            o.observed = number(st.get(), 0);
            if (obsNull)
                ++noObserved;
            else if (std::isnan(o.observed))
                ++badObserved;
            o.simulated = number(st.get(), 1);
            if (std::isnan(o.simulated))
                ++noSimulated;
            if (varCol >= 0) {
                o.variance = number(st.get(), varCol);
                if (!(o.variance > 0.0)) {
                    if (!std::isnan(o.observed))
                        ++badVariance;
                    o.variance = qQNaN();
                }
            }
            if (idxCol >= 0) {
                o.index = text(st.get(), idxCol);
                const int type = sqlite3_column_type(st.get(), idxCol);
                bool ok = type == SQLITE_INTEGER || type == SQLITE_FLOAT;
                if (type == SQLITE_TEXT)
                    o.index.trimmed().toDouble(&ok);
                numericIndex.push_back(ok);
            } else {
                numericIndex.push_back(true);
                o.index = QString::number(rowsRead);
            }
            s.observations.push_back(std::move(o));
        }
    } catch (const ReportError& e) {
        db.stopClock();
        s.observations.clear();
        s.dataProblem = QStringLiteral("reading %1: %2").arg(s.resultTable, e.message());
        return;
    }
    db.stopClock();

    if (s.observations.empty()) {
        s.dataProblem = QStringLiteral("no row of %1 satisfies the condition").arg(s.resultTable);
        return;
    }
    if (noObserved + badObserved == int(s.observations.size())) {
        s.dataProblem = QStringLiteral("no row of %1 that satisfies the condition holds an observed value").arg(s.resultTable);
        s.observations.clear();
        return;
    }
    if (cut)
        s.dataNotes << QStringLiteral("only the first %1 rows are shown").arg(rowLimit);
    if (noObserved)
        s.dataNotes << QStringLiteral("%1 without an observed value").arg(plural(noObserved, "row", "rows"));
    if (badObserved)
        s.dataNotes << QStringLiteral("%1 not a finite number (left out)").arg(plural(badObserved, "observed value is", "observed values are"));
    if (noSimulated)
        s.dataNotes << QStringLiteral("%1 no finite simulated value").arg(plural(noSimulated, "row has", "rows have"));
    if (badVariance)
        s.dataNotes << QStringLiteral("%1 not a positive number: no error bar there").arg(plural(badVariance, "variance is", "variances are"));

    if (!a.index.isEmpty()) {
        s.indexKind = placeAlongIndex(s.observations, numericIndex, s.dataNotes);
    } else {
        for (size_t i = 0; i < s.observations.size(); ++i)
            s.observations[i].x = double(i + 1);
    }
    const auto noX = std::count_if(s.observations.begin(), s.observations.end(), [](const Observation& o) { return std::isnan(o.x); });
    if (noX)
        s.dataNotes << QStringLiteral("%1 no index value (left out)").arg(plural(noX, "row has", "rows have"));
}

} // namespace

int Parameter::atBound() const
{
    return fixed() ? 0 : common::boundSide(value, minimum, maximum);
}

const Estimate* Step::estimate(const QString& label) const
{
    for (const Estimate& e : estimates)
        if (e.parameter == label)
            return &e;
    return nullptr;
}

double StepRecord::seconds() const
{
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
    return int(std::count_if(steps.begin(), steps.end(), [](const Step& s) { return s.skipped(); }));
}

ProjectData readProject(const ReadOptions& options)
{
    const QFileInfo file(options.databasePath);
    if (!file.exists())
        throw ReportError(QStringLiteral("the database %1 does not exist").arg(options.databasePath));
    if (!file.isFile())
        throw ReportError(QStringLiteral("the database %1 is no file").arg(options.databasePath));
    Database db(options.databasePath);
    try {
        Database::Statement probe(db, QStringLiteral("SELECT count(*) FROM sqlite_master"));
        probe.step();
    } catch (const ReportError& e) {
        throw ReportError(QStringLiteral("%1 is no SQLite database: %2").arg(options.databasePath, e.message()));
    }
    // One read transaction: a run writing meanwhile does not mix two states.
    sqlite3_exec(db.handle(), "BEGIN", nullptr, nullptr, nullptr);

    ProjectData data;
    data.databasePath = options.databasePath;
    data.masterTable = options.masterTable;
    data.controlField = options.controlField;
    data.readAt = QDateTime::currentDateTimeUtc();
    readMasterRows(db, data, options);
    readParameters(db, data, options.controlField);
    readStepRecords(db, data);
    readEstimates(db, data);
    for (Step& s : data.steps)
        readObservations(db, s, options.symbol);
    sqlite3_exec(db.handle(), "COMMIT", nullptr, nullptr, nullptr);
    return data;
}

} // namespace report
