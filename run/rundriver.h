#pragma once

#include <exception>
#include <limits>
#include <utility>

#include <QHash>
#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <optional>

#include "project/projectcolumns.h"
#include "run/runprogress.h"

class QSqlQuery;
class RunHost;
namespace launcher {
class StepProcess;
}
namespace db {
class Connection;
class Query;
} // namespace db

namespace run {

class RunLock;

// The loop behind "go". It takes the run lock (and stops, saving nothing more,
// when a lock file is removed or replaced during the run), checks the rows it will walk,
// then, for each row: prepares the step, writes its batch files, runs the
// optimizer through tmp_opti.bat with the connection closed, waits for it
// while the host handles its events, and writes its results back in the
// commit that prepares the next step, until no row is left ("list finished"). Only a step whose optimizer ended with status
// 0 is written back; a failed one (another status, killed, over the time
// limit, never started) keeps its row at -1 and its earlier values, gets one
// log line and a record, and the run goes on. Every step and the run itself
// are recorded in the program's own tables (db/steprecords.h). Errors end the
// run as exceptions carrying their message; the window shows them.
class RunDriver {
public:
    RunDriver(RunHost& host, db::Connection& connection, db::Query& master, db::Query& parameterQuery,
              db::Query& writeBackQuery, launcher::StepProcess& stepProcess);

    // How the last run ended.
    enum class Outcome {
        None,
        Finished,
        FinishedWithFailures,
        Stopped,
        Cancelled
    };

    // The whole list. The window disables "go" before calling it.
    void run();

    bool isRunning() const { return m_running; }
    Outcome outcome() const { return m_outcome; }
    QString runId() const { return m_runId; }
    // IDs of the steps of the last run that were not saved, in order.
    QStringList failedSteps() const { return m_failed; }
    int stepsRun() const { return m_steps; }
    // Where the run stands, or how the last one ended; the host is told of each change.
    const RunProgress& progress() const { return m_progress; }

    // Seconds a step may take before it is ended and counted failed with the
    // reason "time limit"; 0 (the default) sets no limit.
    void setTimeLimit(double seconds) { m_timeLimitSeconds = seconds; }
    // The value of TL=: a positive number of seconds, at most
    // maxTimeLimitSeconds; anything else throws common::Error with a
    // message naming the value (and the maximum, when it is above).
    static double parseTimeLimit(const QString& value);
    // The step's timer counts milliseconds in an int.
    static constexpr int maxTimeLimitSeconds = std::numeric_limits<int>::max() / 1000;
    double timeLimit() const { return m_timeLimitSeconds; }

    // Model runs of each fit's Jacobian run at once (WORKERS=), in worker
    // folders that take the project's folder by the LEAVE= and LINK= patterns.
    void setWorkers(int workers) { m_workers = workers; }
    void setWorkerFiles(const QString& leave, const QString& link)
    {
        m_workerLeave = leave;
        m_workerLink = link;
    }
    // The value of WORKERS=: a whole number from 1 to common::maxWorkers;
    // anything else throws common::Error (kind Usage) naming the key and the limit.
    static int parseWorkers(const QString& value);
    int workers() const { return m_workers; }

    // Throws naming each column of the user's tables a run with this control
    // field needs and lacks (project/projectcolumns.h); the run itself checks
    // them before its first change.
    void checkColumns(const QString& controlField);
    // What `tables` lack in the project `connection` holds.
    static QStringList missingColumns(db::Connection& connection, const QList<project::TableColumns>& tables);

    // The user confirmed closing during a run, or the program was told to end
    // by a signal: ends every process of the step and makes run() return
    // without writing that step back (its row stays at -1, so the run can be
    // resumed). Call from an event handler.
    void abort();
    bool wasAborted() const { return m_aborted; }

private:
    struct StepEnd {
        bool ok = false;
        std::optional<int> status; // the optimizer's own exit status, when it has one
        QString reason;            // why the step failed
    };
    // The step after a saved one, prepared in the commit that saved it: one
    // commit a step instead of two. Its log lines and its ID for the host wait
    // until the step before has ended, as if it were prepared afterwards.
    struct NextStep {
        bool more = false; // false: no row is left
        QString id;
        std::optional<QString> lastStepId;   // for the host
        QList<std::pair<QString, bool>> log; // lines and whether each is selected
        std::exception_ptr error;            // why it was not prepared; the step before is saved all the same
    };
    void resetForRun();
    void beginRun();
    void stageOptionColumns();
    // Returns false when the run was aborted.
    bool walkSteps(RunLock& lock, QString lockedFolder, QString& current);
    // False when no row is left.
    bool prepareStep(const QString& lastFailed, QString* stepId);
    // The next step's state moves, staging and record, on the open transaction.
    bool prepareInTransaction(RunHost& host, bool keepInWork, QString* stepId);
    // Inside the open transaction of the step before.
    NextStep prepareInSameCommit();
    // Passes on what a step prepared ahead held back (its ID for the host, its
    // log lines), then its error, if any; false when no row is left.
    bool takePrepared(const NextStep& taken, QString* stepId);
    void stepBegan(const QString& stepId);
    void stepEnded(const QString& stepId, const std::optional<QString>& failure);
    void checkMasterRows(const QString& controlField, bool beforeFirstChange);

    // True when the rows to be walked have none of the faults checkMasterRows
    // names; false leaves the judgement to it.
    bool masterRowsLookSound(const QSqlDatabase& db, const QString& controlField);
    // Whether the master statement has a condition column; nullopt when it
    // fails, its error left in `q`.
    std::optional<bool> masterHasCondition(QSqlQuery& q) const;
    // Throws when a lock file the run holds was removed or replaced.
    void checkLock() const;
    // Returns false when the run was aborted during the step.
    // `failure` says why the step failed, when it did.
    // A step saved leaves the next one prepared in `next`.
    bool runStep(const QString& stepId, std::optional<QString>* failure, std::optional<NextStep>* next);
    bool executeStep(const QString& stepId, const QString& workingDirectory, StepEnd* end);
    StepEnd stepEnd(bool overTimeLimit) const;
    void recordStepEnd(const QString& stepId, const StepEnd& end);
    void finishRunRecord(const QString& outcome);
    // Unskipped rows after the one whose ID is `afterId` (all of them for
    // "-1" or an ID no row holds), in the order the run walks them.
    int stepsAfter(const QString& controlField, const QString& afterId) const;
    void tell(RunProgress::Event event);

    RunHost& m_host;
    db::Connection& m_connection;
    db::Query& m_master;
    db::Query& m_parameterQuery;
    db::Query& m_writeBackQuery;
    launcher::StepProcess& m_stepProcess;
    const RunLock* m_lock = nullptr; // while run() holds it
    bool m_running = false;
    bool m_aborted = false;
    bool m_ownsRunRecord = false;
    double m_timeLimitSeconds = 0;
    int m_workers = 1;
    QStringList m_optionColumns; // the optional parameter columns staged with the rest
    QString m_workerLeave, m_workerLink;
    Outcome m_outcome = Outcome::None;
    QString m_runId;
    QStringList m_failed;
    int m_steps = 0;
    RunProgress m_progress;
    // Whether a condition takes the ID outside a literal, for m_conditionSymbol.
    QHash<QString, bool> m_conditionTakesId;
    QString m_conditionSymbol;
};

} // namespace run
