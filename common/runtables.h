#pragma once

#include <QString>
#include <QStringList>

// The program's own tables in a project: one row per run, per step, per
// iteration. Both the run (over Qt SQL) and optimizer.exe (over SQLite's C
// API) create them when first needed, so they are defined here once.
namespace common {

inline const QString runsTable = QStringLiteral("quorvel_runs");
inline const QString stepsTable = QStringLiteral("quorvel_steps");
inline const QString iterationsTable = QStringLiteral("quorvel_iterations");

// quorvel_steps' column for the number of workers a step's fit used.
inline const QString stepWorkersColumn = QStringLiteral("workers");
// Adds it to a steps table from before it.
QString addStepWorkersColumn();

// CREATE TABLE IF NOT EXISTS for the runs, steps and iterations tables, in that order.
QStringList runTableStatements();

} // namespace common
