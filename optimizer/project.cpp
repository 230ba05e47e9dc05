/*
 * Handles the optimizer's dealings with the project's SQLite database: it reads the parameter rows
 * and the observations, and writes trial values, the final result and the history of the search. A
 * method that needs the database opens its own connection for that call, with one time limit over
 * its statements. Reading goes through shared checks that refuse an unusable value with an error
 * naming its place. Changes to parm_int are made in a transaction that ends with the run lock's
 * check and the commit, in that order. The history joins the same transaction as the final values,
 * so both are kept or neither is.
 */
#include "optimizer/project.h"

#include "common/diagnostics.h"
#include "project/runtables.h"
#include "common/sqlidentifier.h"
#include "project/database.h"
#include "project/names.h"
#include "project/parametercolumns.h"

#include <cmath>
#include <limits>

namespace optimizer {

namespace {

using project::Statement;
using project::Transaction;

// Test hook for the fault tests, compiled only with QUORVEL_FAULT_HOOKS:
// QUORVEL_FAULT_QUERY_LIMIT_MS shortens the queries' time limit.
qint64 queryLimitMs()
{
#ifdef QUORVEL_FAULT_HOOKS
    // Only a positive whole number changes the limit; an unset, unreadable or zero value falls
    // through to the normal one.
    bool ok = false;
    const qint64 ms = qEnvironmentVariableIntValue("QUORVEL_FAULT_QUERY_LIMIT_MS", &ok);
    if (ok && ms > 0)
        return ms;
#endif
    return qint64(project::queryTimeLimitSeconds) * 1000;
}

// An open connection for the length of one call; never creates the file.
// Its statements together get the queries' time limit.
class Connection : public project::Database {
public:
    explicit Connection(const QString& path)
        : project::Database(path, Mode::ReadWrite, Use::Step)
    {
        limitQueryTime(queryLimitMs(), [](const QString& what) {
            return QStringLiteral("%1: the query ran longer than %2 s and was stopped (a condition that never finishes?)")
                .arg(what)
                .arg(double(queryLimitMs()) / 1000.0);
        });
    }
};

const QString& parmInt = project::names::parmInt;

// Where rows stand: by their IX values, else by their place among the selected rows.
QString rowPlace(const Arguments& args, const QStringList& keys)
{
    // Ten keys at most are listed, then the total: twelve keys end in ", … (12 rows)".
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
    // Only collects; the error waits for refuse, so that one message can name several rows and
    // both kinds of value.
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
        const QString what = m_nan && m_inf ? QStringLiteral("NaN and inf")
            : m_nan                         ? QStringLiteral("NaN")
                                            : QStringLiteral("inf");
        throw common::Error(QStringLiteral("the observations hold %1 %2").arg(what, rowPlace(args, m_keys)));
    }

private:
    QStringList m_keys;
    bool m_nan = false;
    bool m_inf = false;
};

// The rows of the result query with an observation; `withModel` takes their
// model values too. Throws common::Error on a value that cannot be fitted.
Observations readRows(project::Database& db, const Arguments& args, bool withModel, int* rowCount)
{
    // Column 0 is the observation and column 1 the model value; the variance comes next if there
    // is one, then the IX column. The tail is whatever SQL follows the first statement, and it is
    // refused before any row is read.
    Statement query(db, project::observationQuery(args.resultQuery()), QStringLiteral("CD=%1").arg(args.condition));
    if (!query.tail().isEmpty())
        throw common::Error(QStringLiteral("CD= holds more than one SQL statement"));
    Observations o;
    const int varianceColumn = args.weighted() ? 2 : -1;
    // With a variance IX is column 3, without one column 2; -1 means the column was not asked for.
    const int indexColumn = args.index.isEmpty() ? -1 : (args.weighted() ? 3 : 2);
    int rows = 0;
    NonFiniteRows nonFinite;
    while (query.step(QStringLiteral("reading %1").arg(args.resultTable))) {
        // Counts rows without an observation too, so readObservations can tell an empty selection
        // from one with nothing to fit, and a running number gives the place among the selected
        // rows.
        ++rows;
        const QString key = indexColumn >= 0 ? query.text(indexColumn) : QString::number(rows);
        // A row without an observation has nothing to fit.
        if (query.isNull(0))
            continue;
        bool ok = false;
        const double observed = query.number(0, &ok);
        if (!ok)
            throw common::Error(
                QStringLiteral("the observation %1 is no number %2").arg(args.observed, rowPlace(args, {key})));
        // The reading goes on after such a value, so a wrong model value or variance further down
        // is reported first.
        nonFinite.check(observed, key);
        // Stays 0 when model values are not wanted, which keeps the vectors the same length.
        double modelled = 0.0;
        if (withModel) {
            if (query.isNull(1))
                throw common::Error(
                    QStringLiteral("the model value %1 is null %2").arg(args.modelled, rowPlace(args, {key})));
            modelled = query.number(1, &ok);
            if (!ok)
                throw common::Error(
                    QStringLiteral("the model value %1 is no number %2").arg(args.modelled, rowPlace(args, {key})));
        }
        if (varianceColumn >= 0) {
            const double variance = query.number(varianceColumn, &ok);
            // Written as a negation so that NaN fails as well; the finite test then catches
            // infinity.
            if (!ok || !(variance > 0.0) || !std::isfinite(variance))
                throw common::Error(QStringLiteral("the variance %1 is not a positive number %2")
                                        .arg(args.variance, rowPlace(args, {key})));
            o.variance.push_back(variance);
        }
        // Entry i of each filled vector belongs to the same row; variance and keys stay empty when
        // their columns were not asked for.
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

bool Parameter::logScale() const
{
    return transform.compare(project::transformLog, Qt::CaseInsensitive) == 0;
}

// Only stores the path; a file that cannot be opened shows in the first method that connects.
Project::Project(const QString& databasePath)
    : m_path(databasePath)
{
}

// Last thing before a commit, with the write lock on the database held: a run
// that locked a new lock file writes to the project only after this commit,
// or finds it refused.
void Project::checkRunLock() const
{
    if (m_runLock)
        m_runLock->check();
}

// SQLite does not look at a file's content on opening it, so it takes a read of sqlite_master to
// find out that the file is no database.
void Project::checkDatabase() const
{
    Connection db(m_path);
    Statement probe(db, QStringLiteral("SELECT count(*) FROM sqlite_master"), m_path);
    probe.step(QStringLiteral("%1 is no SQLite database").arg(m_path));
}

void Project::checkResultQuery(const Arguments& args) const
{
    Connection db(m_path);
    project::checkResultQuery(db, args.resultQuery());
    // The observations are there before the model first runs: look at them now.
    // The model may still fill the table, so an empty selection is no fault yet.
    int rows = 0;
    // Model values are not read here, since they may be null before the first run; unusable
    // observations and variances already raise an error.
    readRows(db, args, false, &rows);
}

// Returns the rows in rowid order, which is the order that ParameterMap's indexes and the vectors
// given to writeResult follow. Each row is checked by itself; what depends on ties, priors or a
// log scale is left to ParameterMap.
std::vector<Parameter> Project::readParameters() const
{
    Connection db(m_path);
    // The option columns need not exist in parm_int; the query asks just for those that do.
    const QStringList options = project::presentOptionColumns(db.columns(parmInt));
    QString optionList;
    for (const QString& column : options)
        optionList += QStringLiteral(", ") + quoteIdentifier(column);
    Statement query(db,
                    QStringLiteral("SELECT rowid, PNAME, FNAME, SELECTION, alias, IVAL, MINIMUM, MAXIMUM, STEP, AVAL, error%2 "
                                   "FROM %1 ORDER BY rowid")
                        .arg(quoteIdentifier(parmInt), optionList),
                    parmInt);
    // The query's own columns take 0 to 10, so the options start at 11 in the order of `options`;
    // the third one present is column 13. An absent column gives -1.
    const auto optionIndex = [&](const QString& column) {
        const qsizetype at = options.indexOf(column);
        return at < 0 ? -1 : 11 + int(at);
    };
    // An absent column, a null and blank text all read as empty, which means not given.
    const auto optionText = [&](const QString& column) {
        const int col = optionIndex(column);
        return col < 0 || query.isNull(col) ? QString() : query.text(col).trimmed();
    };
    // Three outcomes: not given, given but unusable, and given with a finite value. The middle one
    // is no error here, because ParameterMap refuses it with the column's name and this text.
    const auto optionNumber = [&](const QString& column) {
        OptionalNumber v;
        const int col = optionIndex(column);
        if (col < 0 || query.isNull(col) || query.text(col).trimmed().isEmpty())
            return v;
        v.given = true;
        v.text = query.text(col);
        bool ok = false;
        v.value = query.number(col, &ok);
        v.ok = ok && std::isfinite(v.value);
        return v;
    };
    std::vector<Parameter> parameters;
    while (query.step(parmInt)) {
        Parameter p;
        p.rowid = query.integer(0);
        p.pname = query.text(1);
        p.fname = query.text(2);
        p.selection = query.text(3);
        p.alias = query.text(4);
        p.transform = optionText(project::transformColumn);
        p.tied = optionText(project::tiedColumn);
        p.prior = optionNumber(project::priorColumn);
        p.priorSd = optionNumber(project::priorSdColumn);
        const QString name = QStringLiteral("parm_int row %1 (PNAME %2)").arg(p.rowid).arg(p.pname);
        bool ok = false;
        p.start = query.number(5, &ok);
        if (!ok)
            throw common::Error(name + QStringLiteral(": IVAL is empty or no number"));
        // The sign is dropped, so STEP -0.5 means 0.5.
        p.step = std::abs(query.number(8, &ok));
        if (!ok)
            throw common::Error(name + QStringLiteral(": STEP is empty or no number"));
        // A null bound is open. `ok` is then still true from the test before, so the check below
        // passes.
        p.lower = query.isNull(6) ? -std::numeric_limits<double>::infinity() : query.number(6, &ok);
        if (!ok)
            throw common::Error(name + QStringLiteral(": MINIMUM is no number"));
        p.upper = query.isNull(7) ? std::numeric_limits<double>::infinity() : query.number(7, &ok);
        if (!ok)
            throw common::Error(name + QStringLiteral(": MAXIMUM is no number"));
        // Open bounds are infinite and pass; NaN does not, because it would make the comparisons
        // below false and slip through them.
        if (!std::isfinite(p.start) || !std::isfinite(p.step) || std::isnan(p.lower) || std::isnan(p.upper))
            throw common::Error(name + QStringLiteral(": IVAL, STEP, MINIMUM or MAXIMUM is not finite"));
        if (p.lower > p.upper)
            throw common::Error(name + QStringLiteral(": MINIMUM is greater than MAXIMUM"));
        // A log parameter's range is checked with its other columns.
        if (!p.fixed() && !p.logScale() && (p.start < p.lower || p.start > p.upper))
            throw common::Error(name + QStringLiteral(": IVAL lies outside MINIMUM and MAXIMUM"));
        // A STEP wider than the range is brought into it by the search; without
        // a range, one beside which IVAL is lost leaves nothing to measure with.
        if (!p.fixed() && !std::isfinite(p.upper - p.lower) && p.start != 0.0 && p.start + p.step == p.step)
            throw common::Error(name
                                + QStringLiteral(": STEP %1 is so wide that IVAL %2 is lost beside it;"
                                                 " give a STEP on the scale of the value, or bounds")
                                      .arg(QString::number(p.step, 'g', 17), QString::number(p.start, 'g', 17)));
        parameters.push_back(p);
    }
    if (parameters.empty())
        throw common::Error(QStringLiteral("parm_int holds no parameter"));
    return parameters;
}

// x has one value per parameter, in the parameters' order and in their own units. Rows are found
// again by the rowid that readParameters took. With clearErrors the errors of an earlier fit go as
// well, as they do not belong to trial values.
void Project::writeTrialValues(const std::vector<Parameter>& parameters, const Vector& x, bool clearErrors) const
{
    Connection db(m_path);
    Transaction transaction(db);
    Statement update(
        db,
        clearErrors
            ? QStringLiteral("UPDATE %1 SET AVAL = ?1, error = NULL WHERE rowid = ?2").arg(quoteIdentifier(parmInt))
            : QStringLiteral("UPDATE %1 SET AVAL = ?1 WHERE rowid = ?2").arg(quoteIdentifier(parmInt)),
        parmInt);
    for (size_t i = 0; i < parameters.size(); ++i) {
        update.bindNumber(1, x[Eigen::Index(i)]);
        update.bind(2, parameters[i].rowid);
        update.step(QStringLiteral("writing AVAL"));
        // SQLite takes new bindings only on a statement that has been reset.
        update.reset();
    }
    // Stands after the updates and right before the commit; an earlier check would leave time for
    // the lock to change hands.
    checkRunLock();
    transaction.commit();
}

namespace {

// The run's own tables, created here when the optimizer is the first to need them.
void createRunTables(Connection& db)
{
    const QStringList tables = project::runTableStatements();
    for (int t = 1; t < tables.size(); ++t)
        db.exec(tables[t]);
    // Tables that exist with fewer columns are brought up to date through two callbacks: the first
    // tells whether a query finds a row, the second runs a statement.
    project::addMissingColumns(
        [&db](const QString& query, const QString& table) { return Statement(db, query, table).step(table); },
        [&db](const QString& statement) { db.exec(statement); });
}

// Works for statements that number the run as ?1 and the step as ?2, which the history statements
// here do; their own values start at ?3.
void bindIds(Statement& s, const StepHistory& history)
{
    s.bind(1, history.runId);
    s.bind(2, history.stepId);
}

// Old rows go first, so a step searched again with fewer iterations leaves none of its former ones
// behind.
void writeIterations(Connection& db, const StepHistory& history)
{
    Statement clear(db, QStringLiteral("DELETE FROM quorvel_iterations WHERE run_id = ?1 AND step_id = ?2"),
                    QStringLiteral("quorvel_iterations"));
    bindIds(clear, history);
    clear.step(QStringLiteral("writing quorvel_iterations"));
    Statement insert(
        db,
        QStringLiteral("INSERT INTO quorvel_iterations (run_id, step_id, iteration, objective, model_runs, parameters) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"),
        QStringLiteral("quorvel_iterations"));
    for (const StepHistory::Iteration& row : history.iterations) {
        bindIds(insert, history);
        insert.bind(3, qint64(row.iteration));
        insert.bindNumber(4, row.objective);
        insert.bind(5, qint64(row.modelRuns));
        insert.bind(6, row.parameters);
        insert.step(QStringLiteral("writing quorvel_iterations"));
        insert.reset();
    }
}

void writeStepFigures(Connection& db, const StepHistory& history)
{
    Statement update(db,
                     QStringLiteral("UPDATE quorvel_steps SET objective = ?3, model_runs = ?4, iterations = ?5, "
                                    "condition_number = ?6, stop_reason = ?7, failed_runs = ?8, retried_runs = ?9 "
                                    "WHERE run_id = ?1 AND step_id = ?2"),
                     project::stepsTable);
    bindIds(update, history);
    update.bindNumber(3, history.objective);
    update.bind(4, qint64(history.modelRuns));
    update.bind(5, qint64(history.iterationCount));
    update.bindNumber(6, history.fit.conditionNumber);
    // A parameter left unbound is null in SQLite, so an empty reason is stored as null and
    // replaces an older one.
    if (!history.stopReason.isEmpty())
        update.bind(7, history.stopReason);
    update.bind(8, qint64(history.failedRuns));
    update.bind(9, qint64(history.retriedRuns));
    update.step(QStringLiteral("writing quorvel_steps"));
}

// Written only where there are priors: the column stays null otherwise.
void writePriorObjective(Connection& db, const StepHistory& history)
{
    if (std::isnan(history.priorObjective))
        return;
    Statement update(db,
                     QStringLiteral("UPDATE %1 SET %2 = ?3 WHERE run_id = ?1 AND step_id = ?2")
                         .arg(project::stepsTable, project::stepPriorObjectiveColumn),
                     project::stepsTable);
    bindIds(update, history);
    update.bindNumber(3, history.priorObjective);
    update.step(QStringLiteral("writing quorvel_steps"));
}

void writeStarts(Connection& db, const StepHistory& history)
{
    // With no starts to write, the table is not created just to be empty. If it exists, the code
    // goes on so that rows from an earlier search of this step are deleted.
    if (history.starts.empty() && !db.hasTable(project::startsTable))
        return;
    db.exec(project::startsTableStatement());
    Statement clear(db, QStringLiteral("DELETE FROM %1 WHERE run_id = ?1 AND step_id = ?2").arg(project::startsTable),
                    project::startsTable);
    bindIds(clear, history);
    clear.step(QStringLiteral("writing ") + project::startsTable);
    Statement insert(db,
                     QStringLiteral("INSERT INTO %1 (run_id, step_id, start, origin, objective_start, objective_end, "
                                    "model_runs, iterations, parameters, chosen, %2) "
                                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)")
                         .arg(project::startsTable, project::startsFollowsColumn),
                     project::startsTable);
    for (const StepHistory::Start& row : history.starts) {
        bindIds(insert, history);
        insert.bind(3, qint64(row.start));
        insert.bind(4, row.origin);
        insert.bindNumber(5, row.objectiveStart);
        insert.bindNumber(6, row.objectiveEnd);
        insert.bind(7, qint64(row.modelRuns));
        insert.bind(8, qint64(row.iterations));
        insert.bind(9, row.parameters);
        insert.bind(10, qint64(row.chosen ? 1 : 0));
        // Zero or less means that the start follows no other, which is stored as null.
        if (row.follows > 0)
            insert.bind(11, qint64(row.follows));
        else
            insert.bindNull(11);
        insert.step(QStringLiteral("writing ") + project::startsTable);
        insert.reset();
    }
}

void writeFit(Connection& db, const StepHistory& history)
{
    // Both tables are cleared before either is filled, so a shorter list of estimates or pairs
    // leaves no old rows.
    for (const QString& table : {project::estimatesTable, project::correlationsTable}) {
        Statement clearFit(db, QStringLiteral("DELETE FROM %1 WHERE run_id = ?1 AND step_id = ?2").arg(table), table);
        bindIds(clearFit, history);
        clearFit.step(QStringLiteral("writing ") + table);
    }
    Statement estimate(db,
                       QStringLiteral("INSERT INTO %1 (run_id, step_id, parameter, value, std_error, ci_low, ci_high, "
                                      "sensitivity, flags) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
                           .arg(project::estimatesTable),
                       project::estimatesTable);
    for (const Estimate& e : history.fit.estimates) {
        bindIds(estimate, history);
        estimate.bind(3, e.parameter);
        estimate.bindNumber(4, e.value);
        estimate.bindNumber(5, e.stdError);
        estimate.bindNumber(6, e.ciLow);
        estimate.bindNumber(7, e.ciHigh);
        estimate.bindNumber(8, e.sensitivity);
        estimate.bind(9, e.flags.join(common::flagSeparator));
        estimate.step(QStringLiteral("writing ") + project::estimatesTable);
        estimate.reset();
    }
    Statement pair(
        db,
        QStringLiteral("INSERT INTO %1 (run_id, step_id, parameter_1, parameter_2, r) VALUES (?1, ?2, ?3, ?4, ?5)")
            .arg(project::correlationsTable),
        project::correlationsTable);
    for (const Correlation& c : history.fit.correlations) {
        bindIds(pair, history);
        pair.bind(3, c.first);
        pair.bind(4, c.second);
        pair.bindNumber(5, c.r);
        pair.step(QStringLiteral("writing ") + project::correlationsTable);
        pair.reset();
    }
}

// Inside the caller's transaction. This search replaces any history the step
// had; a step row that is missing (the optimizer run by hand) is no fault.
void writeHistory(Connection& db, const StepHistory* history)
{
    // Lets writeResult and clearResult call this without asking whether there is a history to
    // keep.
    if (!history || !history->wanted())
        return;
    // Comes first because SQLite cannot prepare the statements below against tables or columns
    // that do not exist.
    createRunTables(db);
    writeIterations(db, *history);
    writeStepFigures(db, *history);
    writePriorObjective(db, *history);
    writeFit(db, *history);
    writeStarts(db, *history);
}

} // namespace

// Values, errors and history are committed together; an error thrown before the commit leaves the
// former ones in place, as SQLite rolls back an unfinished transaction when the connection closes.
// x and errors follow the order of `parameters`.
void Project::writeResult(const std::vector<Parameter>& parameters, const Vector& x, const Vector& errors,
                          const StepHistory* history) const
{
    Connection db(m_path);
    Transaction transaction(db);
    Statement update(db,
                     QStringLiteral("UPDATE %1 SET AVAL = ?1, error = ?2 WHERE rowid = ?3").arg(quoteIdentifier(parmInt)),
                     parmInt);
    for (size_t i = 0; i < parameters.size(); ++i) {
        update.bindNumber(1, x[Eigen::Index(i)]);
        update.bindNumber(2, errors[Eigen::Index(i)]);
        update.bind(3, parameters[i].rowid);
        update.step(QStringLiteral("writing AVAL and error"));
        update.reset();
    }
    writeHistory(db, history);
    checkRunLock();
    transaction.commit();
}

// Gives the estimates, by parameter label, of the latest other step of the run that is marked
// saved. An empty list means that no such step or no usable value was found, or that a table does
// not exist.
std::vector<std::pair<QString, double>> Project::lastSavedValues(const QString& runId, const QString& stepId,
                                                                 double* objective) const
{
    // Set first, so that the early returns below leave NaN and not the caller's old value.
    if (objective)
        *objective = std::numeric_limits<double>::quiet_NaN();
    Connection db(m_path);
    // A project without these tables gives no values instead of an SQL error.
    for (const QString& table : {project::stepsTable, project::estimatesTable}) {
        Statement exists(db, QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"), table);
        exists.bind(1, table);
        if (!exists.step(table))
            return {};
    }
    // The steps' rows are made as the steps begin, so the highest rowid saved is the last one.
    Statement last(db,
                   QStringLiteral("SELECT step_id, objective FROM %1 WHERE run_id = ?1 AND step_id <> ?2 AND saved = 1 "
                                  "ORDER BY rowid DESC LIMIT 1")
                       .arg(project::stepsTable),
                   project::stepsTable);
    last.bind(1, runId);
    last.bind(2, stepId);
    if (!last.step(project::stepsTable))
        return {};
    const QString step = last.text(0);
    bool known = false;
    const double ended = last.number(1, &known);
    if (objective && known && std::isfinite(ended))
        *objective = ended;
    Statement values(
        db,
        QStringLiteral("SELECT parameter, value FROM %1 WHERE run_id = ?1 AND step_id = ?2 AND value IS NOT NULL")
            .arg(project::estimatesTable),
        project::estimatesTable);
    values.bind(1, runId);
    values.bind(2, step);
    std::vector<std::pair<QString, double>> found;
    while (values.step(project::estimatesTable)) {
        bool ok = false;
        const double v = values.number(1, &ok);
        // Values that are no finite number are left out, so the list can be shorter than the
        // step's parameters.
        if (ok && std::isfinite(v))
            found.emplace_back(values.text(0), v);
    }
    return found;
}

// Empties all rows of parm_int, not only those of a given list, yet still records the history in
// the same transaction.
void Project::clearResult(const StepHistory* history) const
{
    Connection db(m_path);
    Transaction transaction(db);
    Statement update(db, QStringLiteral("UPDATE %1 SET AVAL = NULL, error = NULL").arg(quoteIdentifier(parmInt)),
                     parmInt);
    update.step(QStringLiteral("clearing AVAL and error"));
    writeHistory(db, history);
    checkRunLock();
    transaction.commit();
}

// After this a row that the model does not fill stays null, and readRows refuses it where there is
// an observation instead of taking a value left from an earlier run.
void Project::emptyModelValues(const Arguments& args) const
{
    Connection db(m_path);
    Statement update(
        db,
        QStringLiteral("UPDATE %1 SET %2 = NULL").arg(quoteIdentifier(args.resultTable), quoteIdentifier(args.modelled))
            + project::conditionClause(args.condition),
        QStringLiteral("emptying the model values"));
    // Tested before the statement runs, so a condition with more SQL in it changes nothing.
    if (!update.tail().isEmpty())
        throw common::Error(QStringLiteral("CD= holds more than one SQL statement"));
    update.step(QStringLiteral("emptying the model values of %1").arg(args.resultTable));
}

// Returns -1 when the rows cannot be read or hold an unusable value, so 0 means a readable
// selection with no observations.
int Project::countObservations(const Arguments& args) const
{
    try {
        Connection db(m_path);
        int rows = 0;
        return int(readRows(db, args, false, &rows).observed.size());
    } catch (const common::Error&) {
        return -1;
    }
}

Observations Project::readObservations(const Arguments& args) const
{
    Connection db(m_path);
    int rows = 0;
    const Observations o = readRows(db, args, true, &rows);
    // The row count picks the message: no row selected at all, or rows whose observations are all
    // null.
    if (o.observed.empty())
        throw common::Error(
            rows == 0
                ? QStringLiteral("no row of %1 satisfies the condition").arg(args.resultTable)
                : QStringLiteral("no row of %1 that satisfies the condition holds an observation").arg(args.resultTable));
    return o;
}

} // namespace optimizer
