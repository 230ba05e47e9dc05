#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// The program's own tables in a project: one row per run, per step, per
// iteration, per estimated parameter and per pair of parameters. Both the run
// (over Qt SQL) and optimizer.exe (over project::Database) create them when first
// needed, so they are defined here once.
namespace project {

inline const QString runsTable = QStringLiteral("quorvel_runs");
inline const QString stepsTable = QStringLiteral("quorvel_steps");
inline const QString iterationsTable = QStringLiteral("quorvel_iterations");
inline const QString estimatesTable = QStringLiteral("quorvel_estimates");
inline const QString correlationsTable = QStringLiteral("quorvel_correlations");
inline const QString startsTable = QStringLiteral("quorvel_starts");

// quorvel_steps' column for the number of workers a step's fit used.
inline const QString stepWorkersColumn = QStringLiteral("workers");
// quorvel_steps' column for the priors' part of the sum of squares (null without priors).
inline const QString stepPriorObjectiveColumn = QStringLiteral("prior_objective");

// quorvel_steps' columns for why the optimizer stopped and for the model runs
// that failed (after their reruns) and were run again.
inline const QString stepStopReasonColumn = QStringLiteral("stop_reason");
inline const QString stepFailedRunsColumn = QStringLiteral("failed_runs");
inline const QString stepRetriedRunsColumn = QStringLiteral("retried_runs");
// quorvel_starts' column for the descent whose path a descent came to and
// stopped on (its start number; null where it ended on its own).
inline const QString startsFollowsColumn = QStringLiteral("follows");
// The values of stop_reason; null for a step the optimizer never ended.
inline const QString stopConverged = QStringLiteral("converged");
inline const QString stopIterationLimit = QStringLiteral("iteration limit");
inline const QString stopNoProgress = QStringLiteral("no step lowers the objective");
inline const QString stopFailed = QStringLiteral("failed");

// CREATE TABLE IF NOT EXISTS for the runs, steps, iterations, estimates and
// correlations tables, in that order, with the indexes of the last two.
QStringList runTableStatements();

// CREATE TABLE IF NOT EXISTS for the descents of fits from several starts:
// made by the first such fit, so a project without them keeps its tables.
QString startsTableStatement();

// Adds the columns these tables gained after projects were made with them,
// where the project lacks them; whoever creates the tables calls it, over its
// own connection. `hasRow` runs a query (the table it reads is for messages)
// and says whether it gave a row; `exec` runs a statement.
void addMissingColumns(const std::function<bool(const QString& query, const QString& table)>& hasRow,
                       const std::function<void(const QString& statement)>& exec);

} // namespace project
