#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <optional>

// The program's own record of its runs, in the project database: one row per
// run (quorvel_runs), one per step (quorvel_steps), and the optimizer's
// iteration history (quorvel_iterations). The tables are created when first
// needed. None of these helpers opens a transaction of its own, so a caller can
// group a step's writes into one commit. Every failure throws a database error (common::Error).
namespace db::steprecords {

// The CREATE TABLE IF NOT EXISTS statements, in order.
QStringList createStatements();
void ensureTables(QSqlDatabase db);

// The id of this run: $QUORVEL_RUN_ID when set (the slices of a parallel run
// share their parent's), else UTC time and pid, e.g. "20261216T035012Z-12345".
// A set value that cannot name a run (common::runIdProblem: empty, ".", "..",
// a separator, a control character) throws a database error saying why.
QString runId();

// The current UTC time as stored in the tables, e.g. "2026-12-16T03:50:12.345Z".
QString now();

// Outcomes of a run.
inline const QString outcomeFinished = QStringLiteral("finished");
inline const QString outcomeWithFailures = QStringLiteral("finished with failures");
inline const QString outcomeCancelled = QStringLiteral("cancelled");
inline QString outcomeStopped(const QString& message)
{
    return QStringLiteral("stopped: ") + message;
}

// Records the start of a run. Returns false when a row with this id already
// exists (a slice of a parallel run whose parent recorded it): then the caller
// leaves the row's end to its owner.
bool beginRun(QSqlDatabase db, const QString& runId, const QString& masterTable, const QString& controlField);
void finishRun(QSqlDatabase db, const QString& runId, const QString& outcome);

// A step starts (again): its row is written afresh, not ended, not saved.
// `workers`: the model runs its fit makes at once.
void beginStep(QSqlDatabase db, const QString& runId, const QString& stepId, int workers = 1);
// A step ends. `status` is the optimizer's own exit status, none when it never
// started or was killed; `reason` says why nothing was saved (empty when saved).
void finishStep(QSqlDatabase db, const QString& runId, const QString& stepId, std::optional<int> status, bool saved,
                const QString& reason);

struct StepRecord {
    QString stepId;
    QString started;
    QString ended; // empty while in work
    std::optional<int> status;
    bool saved = false;
    QString reason;
};
// The steps of a run in the order they started.
QList<StepRecord> steps(QSqlDatabase db, const QString& runId);

struct Summary {
    int steps = 0;
    QStringList failed;         // IDs of the steps not saved, in the order they started
    QStringList iterationLimit; // IDs of the saved steps whose fit stopped at the iteration limit
};
Summary summarize(QSqlDatabase db, const QString& runId);
// The saved steps of the run whose fit stopped at the iteration limit, in the
// order they started (none in a project from before stop reasons were kept).
QStringList stoppedAtIterationLimit(QSqlDatabase db, const QString& runId);

// The run's last log line: "list finished", or, when steps failed,
// "list finished; 2 of 40 steps failed: S07, S19" (the first ten IDs, then ", …"),
// then the steps saved at the iteration limit: "; 1 stopped at the iteration limit: S22".
QString finishedLine(const Summary& summary);

} // namespace db::steprecords
