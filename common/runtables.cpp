/*
 * Builds the SQL text for the run, step and iteration tables and executes none of it. The primary
 * keys nest: a step's key starts with its run's id, an iteration's with its run and step.
 */
#include "common/runtables.h"

namespace common {

QString addStepWorkersColumn()
{
    // SQLite refuses to add a column that exists, so this is for a table still without it; rows
    // already there read NULL.
    return QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 INTEGER").arg(stepsTable, stepWorkersColumn);
}

QStringList runTableStatements()
{
    // IF NOT EXISTS leaves an older steps table untouched, so these statements alone never give it
    // the workers column.
    return {
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1 ("
                       " run_id TEXT PRIMARY KEY, started TEXT NOT NULL, ended TEXT,"
                       " master_table TEXT NOT NULL, control_field TEXT NOT NULL,"
                       " host TEXT, pid INTEGER, outcome TEXT)")
            .arg(runsTable),
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1 ("
                       " run_id TEXT NOT NULL, step_id TEXT NOT NULL, started TEXT NOT NULL, ended TEXT,"
                       " status INTEGER, saved INTEGER NOT NULL DEFAULT 0, reason TEXT,"
                       " objective REAL, model_runs INTEGER, iterations INTEGER, %2 INTEGER,"
                       " PRIMARY KEY (run_id, step_id))")
            .arg(stepsTable, stepWorkersColumn),
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1 ("
                       " run_id TEXT NOT NULL, step_id TEXT NOT NULL, iteration INTEGER NOT NULL,"
                       " objective REAL, model_runs INTEGER NOT NULL, parameters TEXT NOT NULL,"
                       " PRIMARY KEY (run_id, step_id, iteration))")
            .arg(iterationsTable),
    };
}

} // namespace common
