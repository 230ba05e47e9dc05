#include "project.h"

#include "common/diagnostics.h"
#include "project/runtables.h"
#include "common/sqlidentifier.h"

#include <QElapsedTimer>

#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <limits>

namespace optimizer {

namespace {

constexpr int busyTimeoutMs = 10000;

// Test hook for the fault tests, compiled only with QUORVEL_FAULT_HOOKS:
// QUORVEL_FAULT_QUERY_LIMIT_MS shortens the queries' time limit.
qint64 queryLimitMs()
{
#ifdef QUORVEL_FAULT_HOOKS
    bool ok = false;
    const qint64 ms = qEnvironmentVariableIntValue("QUORVEL_FAULT_QUERY_LIMIT_MS", &ok);
    if (ok && ms > 0)
        return ms;
#endif
    return qint64(queryTimeLimitSeconds) * 1000;
}

// An open connection for the length of one call; never creates the file.
// Its statements together get the queries' time limit.
class Connection {
public:
    explicit Connection(const QString& path) : m_db(openDatabase(path, false))
    {
        m_clock.start();
        sqlite3_progress_handler(m_db, 10000, &Connection::overTime, this);
    }
    ~Connection()
    {
        if (m_inTransaction)
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(m_db);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* handle() const { return m_db; }
    QString lastError() const { return QString::fromUtf8(sqlite3_errmsg(m_db)); }

    void exec(const char* sql)
    {
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            throw ProjectError(QStringLiteral("%1: %2").arg(QLatin1String(sql), lastError()));
    }
    void begin()
    {
        exec("BEGIN IMMEDIATE");
        m_inTransaction = true;
    }
    void commit()
    {
        exec("COMMIT");
        m_inTransaction = false;
    }

private:
    static int overTime(void* self)
    {
        return static_cast<Connection*>(self)->m_clock.hasExpired(queryLimitMs()) ? 1 : 0;
    }

    sqlite3* m_db = nullptr;
    bool m_inTransaction = false;
    QElapsedTimer m_clock;
};

class Statement {
public:
    Statement(Connection& db, const QString& sql, const QString& what) : Statement(db.handle(), sql, what) {}
    Statement(sqlite3* db, const QString& sql, const QString& what) : m_db(db)
    {
        const QByteArray text = sql.toUtf8();
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(db, text.constData(), int(text.size()), &m_stmt, &tail) != SQLITE_OK)
            throw ProjectError(QStringLiteral("%1: %2").arg(what, QString::fromUtf8(sqlite3_errmsg(db))));
        m_tail = QString::fromUtf8(tail).trimmed();
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    sqlite3_stmt* get() const { return m_stmt; }
    const QString& tail() const { return m_tail; }

    // true while a row is there
    bool step(const QString& what)
    {
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        if (rc == SQLITE_INTERRUPT)
            throw ProjectError(QStringLiteral("%1: the query ran longer than %2 s and was stopped (a condition that never finishes?)")
                                   .arg(what).arg(double(queryLimitMs()) / 1000.0));
        throw ProjectError(QStringLiteral("%1: %2").arg(what, QString::fromUtf8(sqlite3_errmsg(m_db))));
    }
    void reset() { sqlite3_reset(m_stmt); }

    void bindNumber(int index, double value)
    {
        if (std::isfinite(value))
            sqlite3_bind_double(m_stmt, index, value);
        else
            sqlite3_bind_null(m_stmt, index);
    }

    bool isNull(int col) const { return sqlite3_column_type(m_stmt, col) == SQLITE_NULL; }
    QString text(int col) const
    {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, col));
        return t ? QString::fromUtf8(t) : QString();
    }
    // A number, also from text that reads as one; nullopt-like via ok.
    double number(int col, bool* ok) const
    {
        switch (sqlite3_column_type(m_stmt, col)) {
        case SQLITE_INTEGER:
        case SQLITE_FLOAT:
            *ok = true;
            return sqlite3_column_double(m_stmt, col);
        case SQLITE_TEXT:
            return text(col).trimmed().toDouble(ok);
        default:
            *ok = false;
            return 0.0;
        }
    }

private:
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
    QString m_tail;
};

const QString parmInt = QStringLiteral("parm_int");

// Where rows stand: by their IX values, else by their place among the selected rows.
QString rowPlace(const Arguments& args, const QStringList& keys)
{
    QString list = keys.mid(0, 10).join(QStringLiteral(", "));
    if (keys.size() > 10)
        list += QStringLiteral(", … (%1 rows)").arg(keys.size());
    if (!args.index.isEmpty())
        return QStringLiteral("where %1 is %2").arg(args.index, list);
    return QStringLiteral("in selected %1 %2").arg(keys.size() == 1 ? QStringLiteral("row") : QStringLiteral("rows"), list);
}

// Observations that are NaN or infinite make every fit fail at its start; they
// are named instead, the first ten of them.
class NonFiniteRows {
public:
    void check(double observed, const QString& key)
    {
        if (std::isnan(observed))
            m_nan = true;
        else if (std::isinf(observed))
            m_inf = true;
        else
            return;
        m_keys.append(key);
    }
    void refuse(const Arguments& args) const
    {
        if (m_keys.isEmpty())
            return;
        const QString what = m_nan && m_inf ? QStringLiteral("NaN and inf") : m_nan ? QStringLiteral("NaN") : QStringLiteral("inf");
        throw ProjectError(QStringLiteral("the observations hold %1 %2").arg(what, rowPlace(args, m_keys)));
    }

private:
    QStringList m_keys;
    bool m_nan = false;
    bool m_inf = false;
};

// The rows of the result query with an observation; `withModel` takes their
// model values too. Throws ProjectError on a value that cannot be fitted.
Observations readRows(sqlite3* db, const Arguments& args, bool withModel, int* rowCount)
{
    Statement query(db, Project::observationQuery(args), QStringLiteral("CD=%1").arg(args.condition));
    if (!query.tail().isEmpty())
        throw ProjectError(QStringLiteral("CD= holds more than one SQL statement"));
    Observations o;
    const int varianceColumn = args.weighted() ? 2 : -1;
    const int indexColumn = args.index.isEmpty() ? -1 : (args.weighted() ? 3 : 2);
    int rows = 0;
    NonFiniteRows nonFinite;
    while (query.step(QStringLiteral("reading %1").arg(args.resultTable))) {
        ++rows;
        const QString key = indexColumn >= 0 ? query.text(indexColumn) : QString::number(rows);
        // A row without an observation has nothing to fit.
        if (query.isNull(0))
            continue;
        bool ok = false;
        const double observed = query.number(0, &ok);
        if (!ok)
            throw ProjectError(QStringLiteral("the observation %1 is no number %2").arg(args.observed, rowPlace(args, {key})));
        nonFinite.check(observed, key);
        double modelled = 0.0;
        if (withModel) {
            if (query.isNull(1))
                throw ProjectError(QStringLiteral("the model value %1 is null %2").arg(args.modelled, rowPlace(args, {key})));
            modelled = query.number(1, &ok);
            if (!ok)
                throw ProjectError(QStringLiteral("the model value %1 is no number %2").arg(args.modelled, rowPlace(args, {key})));
        }
        if (varianceColumn >= 0) {
            const double variance = query.number(varianceColumn, &ok);
            if (!ok || !(variance > 0.0) || !std::isfinite(variance))
                throw ProjectError(QStringLiteral("the variance %1 is not a positive number %2").arg(args.variance, rowPlace(args, {key})));
            o.variance.push_back(variance);
        }
        o.observed.push_back(observed);
        o.modelled.push_back(modelled);
        if (indexColumn >= 0)
            o.keys.append(key);
    }
    nonFinite.refuse(args);
    *rowCount = rows;
    return o;
}

} // namespace

using common::quoteIdentifier;

sqlite3* openDatabase(const QString& path, bool readOnly)
{
    const QByteArray file = path.toUtf8();
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(file.constData(), &db, readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
        const QString reason = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
        sqlite3_close(db);
        throw ProjectError(QStringLiteral("cannot open the database %1: %2").arg(path, reason));
    }
    sqlite3_busy_timeout(db, busyTimeoutMs);
    if (readOnly) {
        try {
            rollBackInterruptedWrite(db, path);
        } catch (...) {
            sqlite3_close(db);
            throw;
        }
    }
    return db;
}

void backupDatabase(const QString& from, const QString& to)
{
    const QByteArray target = to.toUtf8();
    std::remove(target.constData());
    sqlite3* source = openDatabase(from, true);
    sqlite3* copy = nullptr;
    int rc = sqlite3_open_v2(target.constData(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_backup* backup = rc == SQLITE_OK ? sqlite3_backup_init(copy, "main", source, "main") : nullptr;
    if (backup) {
        // All pages in one go; a busy source is waited for like any statement.
        do {
            rc = sqlite3_backup_step(backup, -1);
            if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
                sqlite3_sleep(50);
        } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
        sqlite3_backup_finish(backup);
    }
    const QString reason = rc == SQLITE_DONE ? QString()
                           : copy            ? QString::fromUtf8(sqlite3_errmsg(copy))
                                             : QString::fromUtf8(sqlite3_errstr(rc));
    sqlite3_close(copy);
    sqlite3_close(source);
    if (rc != SQLITE_DONE)
        throw ProjectError(QStringLiteral("cannot copy the database (%1): %2").arg(to, reason));
}

qint64 dataVersion(sqlite3* db)
{
    sqlite3_stmt* stmt = nullptr;
    qint64 version = -1;
    if (sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        version = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    if (version < 0)
        throw ProjectError(QStringLiteral("cannot read the database's data version: %1").arg(QString::fromUtf8(sqlite3_errmsg(db))));
    return version;
}

void rollBackInterruptedWrite(sqlite3* db, const QString& path)
{
    const char* probe = "SELECT 1 FROM sqlite_master LIMIT 1";
    if (sqlite3_exec(db, probe, nullptr, nullptr, nullptr) == SQLITE_OK
        || sqlite3_extended_errcode(db) != SQLITE_READONLY_ROLLBACK)
        return;
    Connection writer(path);
    writer.exec(probe);
}


Project::Project(const QString& databasePath) : m_path(databasePath) {}

void Project::checkDatabase() const
{
    Connection db(m_path);
    Statement probe(db, QStringLiteral("SELECT count(*) FROM sqlite_master"), m_path);
    probe.step(QStringLiteral("%1 is no SQLite database").arg(m_path));
}

QString Project::observationQuery(const Arguments& args)
{
    QString sql = QStringLiteral("SELECT %1, %2").arg(quoteIdentifier(args.observed), quoteIdentifier(args.modelled));
    if (args.weighted())
        sql += QStringLiteral(", ") + quoteIdentifier(args.variance);
    if (!args.index.isEmpty())
        sql += QStringLiteral(", ") + quoteIdentifier(args.index);
    sql += QStringLiteral(" FROM ") + quoteIdentifier(args.resultTable) + conditionClause(args.condition);
    if (!args.index.isEmpty())
        sql += QStringLiteral(" ORDER BY ") + quoteIdentifier(args.index);
    return sql;
}

void Project::checkResultQuery(const Arguments& args) const
{
    Connection db(m_path);
    optimizer::checkResultQuery(db.handle(), args);
    refuseUnusableObservations(db.handle(), args);
}

void checkResultQuery(sqlite3* db, const Arguments& args)
{
    {
        // SQLite would read a quoted name it does not know as a text value; the
        // fields must exist. The condition keeps SQLite's usual reading.
        Arguments fieldsOnly = args;
        fieldsOnly.condition.clear();
        sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
        QStringList names{QStringLiteral("OB=") + args.observed, QStringLiteral("MO=") + args.modelled};
        if (args.weighted())
            names << QStringLiteral("OV=") + args.variance;
        if (!args.index.isEmpty())
            names << QStringLiteral("IX=") + args.index;
        try {
            Statement fields(db, Project::observationQuery(fieldsOnly) + QStringLiteral(" LIMIT 0"),
                             QStringLiteral("RT=%1 with %2").arg(args.resultTable, names.join(QStringLiteral(", "))));
        } catch (...) {
            sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 1, nullptr);
            throw;
        }
        sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 1, nullptr);
    }
    // Prepared for its message, which names the condition as given.
    Statement query(db, Project::observationQuery(args), QStringLiteral("CD=%1").arg(args.condition));
    checkReadOnlyQuery(db, Project::observationQuery(args), QStringLiteral("CD="));
}

// The observations are there before the model first runs: look at them now.
// The model may still fill the table, so an empty selection is no fault yet.
void refuseUnusableObservations(sqlite3* db, const Arguments& args)
{
    int rows = 0;
    readRows(db, args, false, &rows);
}

QString conditionClause(const QString& condition)
{
    if (condition.isEmpty())
        return QString();
    return QStringLiteral(" WHERE (") + condition + QStringLiteral("\n)");
}

void checkReadOnlyQuery(sqlite3* db, const QString& sql, const QString& label)
{
    const QByteArray text = sql.toUtf8();
    const char* tail = nullptr;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, text.constData(), int(text.size()), &stmt, &tail) != SQLITE_OK) {
        const QString reason = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_finalize(stmt);
        throw ProjectError(QStringLiteral("%1: %2").arg(label, reason));
    }
    const bool single = QString::fromUtf8(tail).trimmed().isEmpty();
    const bool readOnly = stmt && sqlite3_stmt_readonly(stmt);
    sqlite3_finalize(stmt);
    if (!single)
        throw ProjectError(QStringLiteral("%1 holds more than one SQL statement").arg(label));
    if (!readOnly)
        throw ProjectError(QStringLiteral("%1 makes the result table query change the database").arg(label));
}

std::vector<Parameter> Project::readParameters() const
{
    Connection db(m_path);
    Statement query(db,
                    QStringLiteral("SELECT rowid, PNAME, FNAME, SELECTION, alias, IVAL, MINIMUM, MAXIMUM, STEP, AVAL, error "
                                   "FROM %1 ORDER BY rowid")
                        .arg(quoteIdentifier(parmInt)),
                    parmInt);
    std::vector<Parameter> parameters;
    while (query.step(parmInt)) {
        Parameter p;
        p.rowid = sqlite3_column_int64(query.get(), 0);
        p.pname = query.text(1);
        p.fname = query.text(2);
        p.selection = query.text(3);
        p.alias = query.text(4);
        const QString name = QStringLiteral("parm_int row %1 (PNAME %2)").arg(p.rowid).arg(p.pname);
        bool ok = false;
        p.start = query.number(5, &ok);
        if (!ok)
            throw ProjectError(name + QStringLiteral(": IVAL is empty or no number"));
        p.step = std::abs(query.number(8, &ok));
        if (!ok)
            throw ProjectError(name + QStringLiteral(": STEP is empty or no number"));
        p.lower = query.isNull(6) ? -std::numeric_limits<double>::infinity() : query.number(6, &ok);
        if (!ok)
            throw ProjectError(name + QStringLiteral(": MINIMUM is no number"));
        p.upper = query.isNull(7) ? std::numeric_limits<double>::infinity() : query.number(7, &ok);
        if (!ok)
            throw ProjectError(name + QStringLiteral(": MAXIMUM is no number"));
        if (!std::isfinite(p.start) || !std::isfinite(p.step) || std::isnan(p.lower) || std::isnan(p.upper))
            throw ProjectError(name + QStringLiteral(": IVAL, STEP, MINIMUM or MAXIMUM is not finite"));
        if (p.lower > p.upper)
            throw ProjectError(name + QStringLiteral(": MINIMUM is greater than MAXIMUM"));
        if (!p.fixed() && (p.start < p.lower || p.start > p.upper))
            throw ProjectError(name + QStringLiteral(": IVAL lies outside MINIMUM and MAXIMUM"));
        // A STEP wider than the range is brought into it by the search; without
        // a range, one beside which IVAL is lost leaves nothing to measure with.
        if (!p.fixed() && !std::isfinite(p.upper - p.lower) && p.start != 0.0 && p.start + p.step == p.step)
            throw ProjectError(name + QStringLiteral(": STEP %1 is so wide that IVAL %2 is lost beside it;"
                                                     " give a STEP on the scale of the value, or bounds")
                                          .arg(QString::number(p.step, 'g', 17), QString::number(p.start, 'g', 17)));
        parameters.push_back(p);
    }
    if (parameters.empty())
        throw ProjectError(QStringLiteral("parm_int holds no parameter"));
    return parameters;
}

void Project::writeTrialValues(const std::vector<Parameter>& parameters, const Vector& x, bool clearErrors) const
{
    Connection db(m_path);
    db.begin();
    Statement update(db,
                     clearErrors ? QStringLiteral("UPDATE %1 SET AVAL = ?1, error = NULL WHERE rowid = ?2").arg(quoteIdentifier(parmInt))
                                 : QStringLiteral("UPDATE %1 SET AVAL = ?1 WHERE rowid = ?2").arg(quoteIdentifier(parmInt)),
                     parmInt);
    for (size_t i = 0; i < parameters.size(); ++i) {
        update.bindNumber(1, x[Eigen::Index(i)]);
        sqlite3_bind_int64(update.get(), 2, parameters[i].rowid);
        update.step(QStringLiteral("writing AVAL"));
        update.reset();
    }
    db.commit();
}

namespace {

// Inside the caller's transaction. This search replaces any history the step
// had; a step row that is missing (the optimizer run by hand) is no fault.
void writeHistory(Connection& db, const StepHistory* history)
{
    if (!history || !history->wanted())
        return;
    // The run's own tables, created here when the optimizer is the first to need them.
    const QStringList tables = project::runTableStatements();
    for (int t = 1; t < tables.size(); ++t)
        db.exec(tables[t].toUtf8().constData());
    for (const project::AddedColumn& column : project::addedColumns()) {
        Statement present(db, column.presenceQuery(), column.table);
        if (!present.step(column.table))
            db.exec(column.addStatement().toUtf8().constData());
    }
    auto bindIds = [&](Statement& s) {
        const QByteArray run = history->runId.toUtf8(), step = history->stepId.toUtf8();
        sqlite3_bind_text(s.get(), 1, run.constData(), int(run.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(s.get(), 2, step.constData(), int(step.size()), SQLITE_TRANSIENT);
    };
    Statement clear(db, QStringLiteral("DELETE FROM quorvel_iterations WHERE run_id = ?1 AND step_id = ?2"),
                    QStringLiteral("quorvel_iterations"));
    bindIds(clear);
    clear.step(QStringLiteral("writing quorvel_iterations"));
    Statement insert(db,
                     QStringLiteral("INSERT INTO quorvel_iterations (run_id, step_id, iteration, objective, model_runs, parameters) "
                                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"),
                     QStringLiteral("quorvel_iterations"));
    for (const StepHistory::Iteration& row : history->iterations) {
        bindIds(insert);
        sqlite3_bind_int(insert.get(), 3, row.iteration);
        insert.bindNumber(4, row.objective);
        sqlite3_bind_int(insert.get(), 5, row.modelRuns);
        const QByteArray json = row.parameters.toUtf8();
        sqlite3_bind_text(insert.get(), 6, json.constData(), int(json.size()), SQLITE_TRANSIENT);
        insert.step(QStringLiteral("writing quorvel_iterations"));
        insert.reset();
    }
    Statement update(db,
                     QStringLiteral("UPDATE quorvel_steps SET objective = ?3, model_runs = ?4, iterations = ?5, "
                                    "condition_number = ?6 WHERE run_id = ?1 AND step_id = ?2"),
                     QStringLiteral("quorvel_steps"));
    bindIds(update);
    update.bindNumber(3, history->objective);
    sqlite3_bind_int(update.get(), 4, history->modelRuns);
    sqlite3_bind_int(update.get(), 5, history->iterationCount);
    update.bindNumber(6, history->fit.conditionNumber);
    update.step(QStringLiteral("writing quorvel_steps"));

    for (const QString& table : {project::estimatesTable, project::correlationsTable}) {
        Statement clearFit(db, QStringLiteral("DELETE FROM %1 WHERE run_id = ?1 AND step_id = ?2").arg(table), table);
        bindIds(clearFit);
        clearFit.step(QStringLiteral("writing ") + table);
    }
    auto bindText = [](Statement& s, int index, const QString& text) {
        const QByteArray utf8 = text.toUtf8();
        sqlite3_bind_text(s.get(), index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    };
    Statement estimate(db,
                       QStringLiteral("INSERT INTO %1 (run_id, step_id, parameter, value, std_error, ci_low, ci_high, "
                                      "sensitivity, flags) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
                           .arg(project::estimatesTable),
                       project::estimatesTable);
    for (const Estimate& e : history->fit.estimates) {
        bindIds(estimate);
        bindText(estimate, 3, e.parameter);
        estimate.bindNumber(4, e.value);
        estimate.bindNumber(5, e.stdError);
        estimate.bindNumber(6, e.ciLow);
        estimate.bindNumber(7, e.ciHigh);
        estimate.bindNumber(8, e.sensitivity);
        bindText(estimate, 9, e.flags.join(common::flagSeparator));
        estimate.step(QStringLiteral("writing ") + project::estimatesTable);
        estimate.reset();
    }
    Statement pair(db,
                   QStringLiteral("INSERT INTO %1 (run_id, step_id, parameter_1, parameter_2, r) VALUES (?1, ?2, ?3, ?4, ?5)")
                       .arg(project::correlationsTable),
                   project::correlationsTable);
    for (const Correlation& c : history->fit.correlations) {
        bindIds(pair);
        bindText(pair, 3, c.first);
        bindText(pair, 4, c.second);
        pair.bindNumber(5, c.r);
        pair.step(QStringLiteral("writing ") + project::correlationsTable);
        pair.reset();
    }
}

} // namespace

void Project::writeResult(const std::vector<Parameter>& parameters, const Vector& x, const Vector& errors,
                          const StepHistory* history) const
{
    Connection db(m_path);
    db.begin();
    Statement update(db, QStringLiteral("UPDATE %1 SET AVAL = ?1, error = ?2 WHERE rowid = ?3").arg(quoteIdentifier(parmInt)),
                     parmInt);
    for (size_t i = 0; i < parameters.size(); ++i) {
        update.bindNumber(1, x[Eigen::Index(i)]);
        update.bindNumber(2, errors[Eigen::Index(i)]);
        sqlite3_bind_int64(update.get(), 3, parameters[i].rowid);
        update.step(QStringLiteral("writing AVAL and error"));
        update.reset();
    }
    writeHistory(db, history);
    db.commit();
}

void Project::clearResult(const StepHistory* history) const
{
    Connection db(m_path);
    db.begin();
    Statement update(db, QStringLiteral("UPDATE %1 SET AVAL = NULL, error = NULL").arg(quoteIdentifier(parmInt)), parmInt);
    update.step(QStringLiteral("clearing AVAL and error"));
    writeHistory(db, history);
    db.commit();
}

void Project::emptyModelValues(const Arguments& args) const
{
    Connection db(m_path);
    Statement update(db,
                     QStringLiteral("UPDATE %1 SET %2 = NULL").arg(quoteIdentifier(args.resultTable), quoteIdentifier(args.modelled))
                         + conditionClause(args.condition),
                     QStringLiteral("emptying the model values"));
    if (!update.tail().isEmpty())
        throw ProjectError(QStringLiteral("CD= holds more than one SQL statement"));
    update.step(QStringLiteral("emptying the model values of %1").arg(args.resultTable));
}

Observations Project::readObservations(const Arguments& args) const
{
    Connection db(m_path);
    int rows = 0;
    const Observations o = readRows(db.handle(), args, true, &rows);
    if (o.observed.empty())
        throw ProjectError(rows == 0 ? QStringLiteral("no row of %1 satisfies the condition").arg(args.resultTable)
                                     : QStringLiteral("no row of %1 that satisfies the condition holds an observation").arg(args.resultTable));
    return o;
}

} // namespace optimizer
