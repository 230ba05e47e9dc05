/*
 * Supplies the SQL that creates the program's own tables and brings earlier ones up to the present
 * columns. No connection is held here: two functions return statements for the caller to run, and
 * addMissingColumns works through one callback that looks for a row and one that executes. CREATE
 * TABLE IF NOT EXISTS leaves an existing table as it is, so a new column has to be entered both in
 * the CREATE statement and in addedColumns.
 */
#include "project/runtables.h"

#include "common/sqlidentifier.h"

namespace project {

// A parameter's name need not be unique in parm_int (FNAME/PNAME may repeat),
// so the estimates and correlations have no key on it.
QStringList runTableStatements()
{
    // The statements must run in this order, since an index can be created only on a table that
    // exists. The placeholders go by number and not by position: in the steps table %6 stands
    // before %3 and takes the sixth argument, prior_objective. A repeated %1 is filled in both
    // places, which names the first index quorvel_estimates_step.
    return {
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1 ("
                       " run_id TEXT PRIMARY KEY, started TEXT NOT NULL, ended TEXT,"
                       " master_table TEXT NOT NULL, control_field TEXT NOT NULL,"
                       " host TEXT, pid INTEGER, outcome TEXT)")
            .arg(runsTable),
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1 ("
                       " run_id TEXT NOT NULL, step_id TEXT NOT NULL, started TEXT NOT NULL, ended TEXT,"
                       " status INTEGER, saved INTEGER NOT NULL DEFAULT 0, reason TEXT,"
                       " objective REAL, model_runs INTEGER, iterations INTEGER, condition_number REAL, %2 INTEGER,"
                       " %6 REAL, %3 TEXT, %4 INTEGER, %5 INTEGER, PRIMARY KEY (run_id, step_id))")
            .arg(stepsTable, stepWorkersColumn, stepStopReasonColumn, stepFailedRunsColumn, stepRetriedRunsColumn,
                 stepPriorObjectiveColumn),
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1 ("
                       " run_id TEXT NOT NULL, step_id TEXT NOT NULL, iteration INTEGER NOT NULL,"
                       " objective REAL, model_runs INTEGER NOT NULL, parameters TEXT NOT NULL,"
                       " PRIMARY KEY (run_id, step_id, iteration))")
            .arg(iterationsTable),
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1 ("
                       " run_id TEXT NOT NULL, step_id TEXT NOT NULL, parameter TEXT NOT NULL,"
                       " value REAL, std_error REAL, ci_low REAL, ci_high REAL, sensitivity REAL,"
                       " flags TEXT NOT NULL DEFAULT '')")
            .arg(estimatesTable),
        QStringLiteral("CREATE INDEX IF NOT EXISTS %1_step ON %1 (run_id, step_id)").arg(estimatesTable),
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1 ("
                       " run_id TEXT NOT NULL, step_id TEXT NOT NULL, parameter_1 TEXT NOT NULL,"
                       " parameter_2 TEXT NOT NULL, r REAL)")
            .arg(correlationsTable),
        QStringLiteral("CREATE INDEX IF NOT EXISTS %1_step ON %1 (run_id, step_id)").arg(correlationsTable),
    };
}

QString startsTableStatement()
{
    // The start number is part of the key, so one step of a run can hold several descents, each
    // under its own number. A row counts as not chosen until it is given another value.
    return QStringLiteral("CREATE TABLE IF NOT EXISTS %1 ("
                          " run_id TEXT NOT NULL, step_id TEXT NOT NULL, start INTEGER NOT NULL,"
                          " origin TEXT NOT NULL, objective_start REAL, objective_end REAL, model_runs INTEGER,"
                          " iterations INTEGER, parameters TEXT NOT NULL, chosen INTEGER NOT NULL DEFAULT 0, %2 INTEGER,"
                          " PRIMARY KEY (run_id, step_id, start))")
        .arg(startsTable, startsFollowsColumn);
}

// Asks for each listed column first whether its table exists and then whether the column does, and
// alters the table where the first holds and the second does not. Running it again on an
// up-to-date project therefore executes nothing.
void addMissingColumns(const std::function<bool(const QString& query, const QString& table)>& hasRow,
                       const std::function<void(const QString& statement)>& exec)
{
    struct AddedColumn {
        QString table, column, type;
    };
    // The types must agree with those in the CREATE statements, or new and upgraded projects would
    // differ. None is NOT NULL: rows already in the table get null in the new column, and SQLite
    // refuses to add a NOT NULL column without a default.
    static const AddedColumn addedColumns[] = {
        {stepsTable, QStringLiteral("condition_number"), QStringLiteral("REAL")},
        {stepsTable, stepWorkersColumn, QStringLiteral("INTEGER")},
        {stepsTable, stepPriorObjectiveColumn, QStringLiteral("REAL")},
        {stepsTable, stepStopReasonColumn, QStringLiteral("TEXT")},
        {stepsTable, stepFailedRunsColumn, QStringLiteral("INTEGER")},
        {stepsTable, stepRetriedRunsColumn, QStringLiteral("INTEGER")},
        {startsTable, startsFollowsColumn, QStringLiteral("INTEGER")},
    };
    for (const AddedColumn& added : addedColumns) {
        // Both names are the program's own constants. The descents' table
        // may not be there: it is made with its columns by the first fit that needs it.
        if (!hasRow(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = '%1'").arg(added.table),
                    added.table))
            continue;
        const QString presence
            = QStringLiteral("SELECT 1 FROM pragma_table_info('%1') WHERE name = '%2'").arg(added.table, added.column);
        if (!hasRow(presence, added.table))
            exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3")
                     .arg(common::quoteIdentifier(added.table), common::quoteIdentifier(added.column), added.type));
    }
}

} // namespace project
