#pragma once

#include <exception>
#include <limits>
#include <utility>

#include <QHash>
#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QObject>
#include <memory>
#include <optional>

#include "project/projectcolumns.h"
#include "run/runprogress.h"
#include "run/runsettings.h"

class QSqlQuery;
class QTimer;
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
class StepScope;

// The run behind "go", a sequence of stages on Qt's event loop. It takes the
// run lock (and stops, saving nothing more, when a lock file is removed or
// replaced during the run) and checks the rows it will walk; then each step
// goes
//   prepared  (state moves, staging and the step's record: one commit),
//   written   (settings read afresh, the row read, the three batch files),
//   running   (tmp_opti.bat started with the connection closed; the time
//              limit and the lock watch are timers),
//   saved     (on the step process's end: its results written back in the
//              commit that also prepares the next step),
// each stage queued after the one before, so the window's events, a mark
// click among them, are handled between stages and never inside a
// transaction. When no row is left the run ends ("list finished"). Only a
// step whose optimizer ended with status 0 is written back; a failed one
// (another status, killed, over the time limit, never started) keeps its row
// at -1 and its earlier values, gets one log line and a record, and the run
// goes on. Every step and the run itself are recorded in the program's own
// tables (db/steprecords.h). An error stops the run with its message.
class RunDriver : public QObject {
    Q_OBJECT
public:
    RunDriver(RunHost& host, db::Connection& connection, db::Query& master, db::Query& parameterQuery,
              db::Query& writeBackQuery, launcher::StepProcess& stepProcess, QObject* parent = nullptr);
    ~RunDriver() override;

    // How the last run ended.
    enum class Outcome {
        None,
        Finished,
        FinishedWithFailures,
        Stopped,
        Cancelled
    };
    Q_ENUM(Outcome)

    // Begins the whole list and returns at once; the run goes on in the event
    // loop and ends with finished(). The window disables "go" before.
    void start();

    bool isRunning() const { return m_stage != Stage::Idle; }
    Outcome outcome() const { return m_outcome; }
    QString runId() const { return m_runId; }
    // IDs of the steps of the last run that were not saved, in order.
    QStringList failedSteps() const { return m_failed; }
    int stepsRun() const { return m_steps; }
    // What stopped the last run (Outcome::Stopped), as it was thrown.
    std::exception_ptr stopError() const { return m_stopError; }
    // Where the run stands, or how the last one ended; the host is told of each change.
    const RunProgress& progress() const { return m_progress; }

    // Throws naming each column of the user's tables a run with this control
    // field needs and lacks (project/projectcolumns.h); the run itself checks
    // them before its first change.
    void checkColumns(const QString& controlField);
    // What `tables` lack in the project `connection` holds.
    static QStringList missingColumns(db::Connection& connection, const QList<project::TableColumns>& tables);

    // The user confirmed closing during a run, or the program was told to end
    // by a signal: ends every process of the step and ends the run as
    // cancelled without writing that step back (its row stays at -1, so the
    // run can be resumed). Call from an event handler.
    void abort();
    bool wasAborted() const { return m_aborted; }

Q_SIGNALS:
    // The activity log; `select` highlights the new line.
    void logged(const QString& line, bool select);
    // Where the run stands: at its start, when a step begins and ends, and at
    // its end (also when it stops on an error).
    void progressed(const run::RunProgress& progress, run::RunProgress::Event event);
    // Once for each start(), after the last progress: how the run ended (None
    // when it was aborted before it began), and for Outcome::Stopped the
    // message that stopped it.
    void finished(run::RunDriver::Outcome outcome, const QString& message);

private:
    // Where the run stands; each stage ends by queueing the next one or by
    // ending the run.
    enum class Stage {
        Idle,
        Beginning, // the lock, the rows' check and the run's record
        Preparing, // the next step's commit, or the one prepared with the step before
        Writing,   // the step's settings, row and batch files
        Running,   // the step process runs
        Ending
    };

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
    // Runs `stage` from the event loop; what it throws stops the run.
    void queue(void (RunDriver::*stage)());
    void begin();
    void prepare();
    void write();
    void stepProcessEnded();
    // The run ends: the lock goes, the host hears the last progress, then finished().
    void end(Outcome outcome, const QString& message = {});
    void stop(std::exception_ptr error);
    void cancel();
    void finishList();

    void resetForRun();
    void beginRun();
    void stageOptionColumns();
    // False when no row is left.
    bool prepareStep(const QString& lastFailed, QString* stepId);
    // The next step's state moves, staging and record, on the open transaction.
    bool prepareInTransaction(StepScope& scope, bool keepInWork, QString* stepId);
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
    // Writes back a step that ended; `failure` says why the step failed, when
    // it did. A step saved leaves the next one prepared in `next`.
    void saveStep(const QString& stepId, const StepEnd& end, std::optional<QString>* failure,
                  std::optional<NextStep>* next);
    void startStepProcess(const QString& stepId, const QString& workingDirectory);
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
    std::unique_ptr<RunLock> m_lock; // while the run holds it
    QString m_lockedFolder;
    Stage m_stage = Stage::Idle;
    bool m_aborted = false;
    QString m_current;    // the step in work, not yet recorded as ended
    QString m_lastFailed; // the step before, when it was not saved
    std::optional<NextStep> m_next;
    RunSettings m_stepSettings; // read when the step's files are written
    QTimer* m_timeLimit;        // ends a step over TL=
    QTimer* m_lockWatch;        // ends a step whose lock file was lost
    bool m_overTimeLimit = false;
    std::exception_ptr m_stopError;
    bool m_ownsRunRecord = false;
    QStringList m_optionColumns; // the optional parameter columns staged with the rest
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
