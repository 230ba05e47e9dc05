#include "run/rundriver.h"

#include "common/error.h"
#include "common/workercount.h"

#include "db/connection.h"
#include "db/dberror.h"
#include "project/names.h"
#include "project/parametercolumns.h"
#include "project/projectcolumns.h"
#include "db/query.h"
#include "db/steprecords.h"
#include "launcher/stepprocess.h"
#include "run/batchfiles.h"
#include "run/runhost.h"
#include "run/runlock.h"
#include "run/stepscope.h"
#include "run/stepadvance.h"
#include "run/stepids.h"
#include "run/substitution.h"
#include "run/writeback.h"

#include <QDir>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTimer>
#include <QtGlobal>

#include <algorithm>
#include <functional>
#include <limits>

namespace run {

namespace records = db::steprecords;

namespace {

// SQLite words every busy failure so, whichever statement met the lock.
bool isLockedByOther(const common::Error& e)
{
    return db::isDbError(e) && e.message().contains(QLatin1String("database is locked"));
}

// A lock held past the busy timeout ends the run with a message that says so,
// instead of a bare engine text.
template<typename F> void withLockMessage(const db::Connection& connection, F&& work)
{
    try {
        work();
    } catch (const common::Error& e) {
        if (!isLockedByOther(e))
            throw;
        throw db::dbError(QStringLiteral("The project database \"%1\" is locked by another process (database is locked)")
                              .arg(QDir::toNativeSeparators(connection.databasePath())));
    }
}

// The step's parts tell the run's log and the host's last step ID at once.
class LiveScope final : public StepScope {
public:
    LiveScope(RunHost& host, const QString& controlField, std::function<void(const QString&, bool)> log)
        : m_host(host),
          m_controlField(controlField),
          m_log(std::move(log))
    {
    }
    QString controlField() const override { return m_controlField; }
    QString lastStepId() const override { return m_host.lastStepId(); }
    void setLastStepId(const QString& id) override { m_host.setLastStepId(id); }
    void log(const QString& line, bool select) override { m_log(line, select); }

private:
    RunHost& m_host;
    QString m_controlField;
    std::function<void(const QString&, bool)> m_log;
};

// The log lines and the last step ID are held back until the caller passes them on.
class DeferringScope final : public StepScope {
public:
    DeferringScope(RunHost& host, const QString& controlField)
        : m_host(host),
          m_controlField(controlField)
    {
    }
    QString controlField() const override { return m_controlField; }
    QString lastStepId() const override { return lastStep.value_or(m_host.lastStepId()); }
    void setLastStepId(const QString& id) override { lastStep = id; }
    void log(const QString& line, bool select) override { held.append({line, select}); }

    QList<std::pair<QString, bool>> held;
    std::optional<QString> lastStep;

private:
    RunHost& m_host;
    QString m_controlField;
};

} // namespace

RunDriver::RunDriver(RunHost& host, db::Connection& connection, db::Query& master, db::Query& parameterQuery,
                     db::Query& writeBackQuery, launcher::StepProcess& stepProcess, QObject* parent)
    : QObject(parent),
      m_host(host),
      m_connection(connection),
      m_master(master),
      m_parameterQuery(parameterQuery),
      m_writeBackQuery(writeBackQuery),
      m_stepProcess(stepProcess),
      m_timeLimit(new QTimer(this)),
      m_lockWatch(new QTimer(this))
{
    m_timeLimit->setSingleShot(true);
    connect(m_timeLimit, &QTimer::timeout, this, [this] {
        m_overTimeLimit = true;
        m_stepProcess.terminate();
    });
    // A lock lost while the optimizer runs ends the step at once: another
    // run may be staging its own rows in parm_int by now.
    m_lockWatch->setInterval(500);
    connect(m_lockWatch, &QTimer::timeout, this, [this] {
        if (!m_lock || m_lock->stillHeld())
            return;
        m_lockWatch->stop();
        m_stepProcess.terminate();
    });
    connect(&m_stepProcess, &launcher::StepProcess::finished, this, [this] {
        if (m_stage == Stage::Running)
            queue(&RunDriver::stepProcessEnded);
    });
}

RunDriver::~RunDriver() = default;

void RunDriver::abort()
{
    if (!isRunning())
        return;
    m_aborted = true;
    if (m_stepProcess.isWorking())
        m_stepProcess.terminate();
}

// Rows the run will walk must be told apart by their ID: a duplicate or "-1"
// would send the step advance round the same rows for ever, an empty one would
// run without parameters; and an ID the condition takes as SQL must be a plain
// number (run/stepids.h). Checked before the first change, on the same rows
// the step advance walks (state > -99), and again before each step, as the
// master table and the symbol may change during the run.
void RunDriver::checkMasterRows(const QString& controlField, bool beforeFirstChange)
{
    namespace n = project::names;
    if (controlField.trimmed().isEmpty() || controlField == QLatin1String("?"))
        throw common::Error(QStringLiteral("No control field is chosen (MF=); the run needs one to tell its steps apart."
                                           " Nothing was changed."));
    if (m_master.statement().trimmed().isEmpty())
        throw common::Error(QStringLiteral("No master table is chosen (MT=); nothing was changed."));
    if (beforeFirstChange)
        checkColumns(controlField);
    const auto fail = [](const QSqlQuery& q) {
        const QSqlError e = q.lastError();
        throw db::dbError(e.databaseText().isEmpty() ? e.text() : e.databaseText());
    };
    if (!beforeFirstChange && masterRowsLookSound(m_connection.handle(), controlField))
        return;
    QSqlQuery q(m_connection.handle());
    q.setForwardOnly(true);
    // A condition dropped during the run fails the step it reaches.
    const std::optional<bool> hasCondition = masterHasCondition(q);
    if (!hasCondition)
        fail(q);
    const QString sql = QStringLiteral("SELECT %1, %2 IS NULL, %2 > %3, %4 FROM (%5) WHERE %2 IS NULL OR %2 > %3")
                            .arg(db::quoteIdentifier(controlField), n::state, QString::number(n::stateSkipped),
                                 *hasCondition ? db::quoteIdentifier(n::condition) : QStringLiteral("NULL"),
                                 m_master.statement());
    if (!q.exec(sql))
        fail(q);
    QList<WalkedRow> walked;
    QStringList emptyState;
    while (q.next()) {
        const QString id = q.value(0).toString();
        if (q.value(1).toBool()) {
            emptyState << shownId(id);
            continue;
        }
        if (q.value(2).toBool())
            walked.append({id, q.value(3).toString()});
    }
    q.finish();

    const QString problems = stepIdProblems(controlField, walked, m_host.readSettings().parameterSymbol);
    if (!problems.isEmpty()) {
        throw common::Error(problems
                            + (beforeFirstChange ? QStringLiteral(" Nothing was changed.")
                                                 : QStringLiteral(" The run stops before its next step.")));
    }
    if (beforeFirstChange && !emptyState.isEmpty()) {
        Q_EMIT logged(QStringLiteral("%1 %2 with an empty state %3 not run: %4")
                          .arg(QString::number(emptyState.size()), emptyState.size() == 1 ? "row" : "rows",
                               emptyState.size() == 1 ? "is" : "are", firstFew(emptyState, 10)),
                      false);
    }
}

std::optional<bool> RunDriver::masterHasCondition(QSqlQuery& q) const
{
    if (!q.exec(QStringLiteral("SELECT * FROM (%1) LIMIT 0").arg(m_master.statement())))
        return std::nullopt;
    const bool has = q.record().indexOf(project::names::condition) >= 0;
    q.finish();
    return has;
}

// The columns the run, its staging, its write-back and the optimizer use, all
// named at once before the first change: a missing one would fail every step.
void RunDriver::checkColumns(const QString& controlField)
{
    const QString missing = project::missingColumnsMessage(
        missingColumns(m_connection, project::runColumns(m_host.readSettings().masterTable, controlField)));
    if (!missing.isEmpty())
        throw common::Error(missing + QStringLiteral(" Nothing was changed."));
}

QStringList RunDriver::missingColumns(db::Connection& connection, const QList<project::TableColumns>& tables)
{
    const QStringList present = connection.tableNames();
    return project::missingColumns(tables, [&](const QString& table) {
        return present.contains(table, Qt::CaseInsensitive) ? connection.columnNames(table) : QStringList();
    });
}

// Before each step the whole check would read every row into memory; most
// find nothing. One pass in SQL says so when every ID reads the same to SQLite
// as to us (whole numbers and text; a real number prints otherwise), all
// differ, none is empty or "-1", and no ID but a run of digits meets a
// condition that takes it outside a literal.
bool RunDriver::masterRowsLookSound(const QSqlDatabase& db, const QString& controlField)
{
    namespace n = project::names;
    const QString id = db::quoteIdentifier(controlField);
    const QString walked
        = QStringLiteral("FROM (%1) WHERE %2 > %3").arg(m_master.statement(), n::state, QString::number(n::stateSkipped));
    const QString notDigits = QStringLiteral("typeof(%1) = 'text' AND (%1 = '' OR %1 GLOB '*[^0-9]*')").arg(id);
    QSqlQuery q(db);
    q.setForwardOnly(true);
    const QString sql = QStringLiteral("SELECT count(*) = count(DISTINCT CAST(%1 AS TEXT)) AND NOT ifnull(max("
                                       "typeof(%1) NOT IN ('integer', 'text') OR CAST(%1 AS TEXT) IN ('', '-1')), 0),"
                                       " ifnull(max(%2), 0) %3")
                            .arg(id, notDigits, walked);
    if (!q.exec(sql) || !q.next() || !q.value(0).toBool())
        return false;
    if (!q.value(1).toBool())
        return true;
    q.finish();
    const std::optional<bool> hasCondition = masterHasCondition(q);
    if (!hasCondition)
        return false;
    if (!*hasCondition)
        return true;

    const QString symbol = m_host.readSettings().parameterSymbol;
    if (symbol != m_conditionSymbol) {
        m_conditionTakesId.clear();
        m_conditionSymbol = symbol;
    }
    if (!q.exec(QStringLiteral("SELECT DISTINCT %1 %2 AND %3").arg(db::quoteIdentifier(n::condition), walked, notDigits)))
        return false;
    while (q.next()) {
        const QString condition = q.value(0).toString();
        auto known = m_conditionTakesId.constFind(condition);
        if (known == m_conditionTakesId.cend())
            known = m_conditionTakesId.insert(condition, takesIdOutsideLiteral(condition, symbol));
        if (*known)
            return false;
    }
    return true;
}

int RunDriver::stepsAfter(const QString& controlField, const QString& afterId) const
{
    QSqlQuery q(m_connection.handle());
    q.setForwardOnly(true);
    if (!q.exec(QStringLiteral("SELECT %1, %2 > %3 FROM (%4)")
                    .arg(db::quoteIdentifier(controlField), project::names::state,
                         QString::number(project::names::stateSkipped), m_master.statement())))
        return -1;
    int all = 0, after = 0;
    bool found = afterId == QLatin1String("-1");
    while (q.next()) {
        const bool runnable = q.value(1).toBool();
        all += runnable;
        after += found && runnable;
        if (!found && q.value(0).toString() == afterId)
            found = true;
    }
    return found ? after : all;
}

void RunDriver::tell(RunProgress::Event event)
{
    Q_EMIT progressed(m_progress, event);
}

void RunDriver::resetForRun()
{
    m_aborted = false;
    m_outcome = Outcome::None;
    m_failed.clear();
    m_steps = 0;
    m_runId.clear();
    m_ownsRunRecord = false;
    m_progress = RunProgress();
    m_current.clear();
    m_lastFailed.clear();
    m_next.reset();
    m_stopError = nullptr;
}

void RunDriver::start()
{
    // A second "go" while a run is on does not start another.
    if (isRunning())
        return;
    resetForRun();
    m_stage = Stage::Beginning;
    queue(&RunDriver::begin);
}

void RunDriver::queue(void (RunDriver::*stage)())
{
    QTimer::singleShot(0, this, [this, stage] {
        try {
            (this->*stage)();
        } catch (...) {
            stop(std::current_exception());
        }
    });
}

void RunDriver::begin()
{
    // Ended before it began: nothing was changed, nothing is recorded.
    if (m_aborted)
        return end(Outcome::None);
    // Before anything is written: an id that cannot name a run stops it here.
    m_runId = records::runId();
    // Before the first change: one run per project and per working folder.
    m_lockedFolder = m_host.readSettings().workingDirectory;
    auto lock = std::make_unique<RunLock>();
    QString refusal;
    if (!lock->acquire(m_connection.databasePath(), m_lockedFolder, &refusal))
        throw common::Error(refusal);
    m_lock = std::move(lock);
    beginRun();
    m_stage = Stage::Preparing;
    queue(&RunDriver::prepare);
}

// The optional parameter columns master_int has go to parm_int too; those
// parm_int lacks are added there first.
void RunDriver::stageOptionColumns()
{
    namespace n = project::names;
    const QStringList masterInt = m_connection.columnNames(n::masterInt);
    const QStringList parmInt = m_connection.columnNames(n::parmInt);
    const QStringList statements = project::addOptionColumnStatements(masterInt, parmInt);
    for (const QString& statement : statements) {
        QSqlQuery q(m_connection.handle());
        if (!q.exec(statement))
            throw db::dbError(q.lastError().databaseText().isEmpty() ? q.lastError().text()
                                                                     : q.lastError().databaseText());
    }
    if (!statements.isEmpty())
        Q_EMIT logged(project::addedOptionColumnsLine(statements, masterInt, parmInt), false);
    m_optionColumns = project::presentOptionColumns(masterInt);
}

// The rows checked, the progress started and the run's record written.
void RunDriver::beginRun()
{
    const RunSettings settings = m_host.readSettings();
    const QString controlField = settings.controlField;
    withLockMessage(m_connection, [&] { checkMasterRows(controlField, true); });
    m_progress.running = true;
    m_progress.clock.start();
    m_progress.total = std::max(0, stepsAfter(controlField, m_host.lastStepId()));
    tell(RunProgress::Event::Started);
    withLockMessage(m_connection, [&] {
        db::inTransaction(m_connection, [&] {
            stageOptionColumns();
            m_ownsRunRecord = records::beginRun(m_connection.handle(), m_runId, settings.masterTable, controlField);
        });
    });
}

void RunDriver::prepare()
{
    if (m_aborted)
        return cancel();
    QString stepId;
    const bool more = m_next ? takePrepared(*std::exchange(m_next, std::nullopt), &stepId)
                             : prepareStep(std::exchange(m_lastFailed, QString()), &stepId);
    if (!more)
        return finishList();
    m_current = stepId;
    stepBegan(stepId);
    // A folder changed during the run is the next step's: it needs its lock too.
    const QString folder = m_host.readSettings().workingDirectory;
    if (folder != m_lockedFolder) {
        RunLock next;
        QString refusal;
        if (!next.acquireFolder(folder, &refusal))
            throw common::Error(refusal);
        m_lock->takeFolderLock(next);
        m_lockedFolder = folder;
    }
    m_stage = Stage::Writing;
    queue(&RunDriver::write);
}

void RunDriver::write()
{
    if (m_aborted)
        return cancel();
    // The step's settings and row are read once, when it begins; what the user
    // changes from here on applies to the next step.
    m_stepSettings = m_host.readSettings();
    const StepRow row = readStepRow(m_master, m_stepSettings.controlField);
    writeBatchFiles(composeBatchFiles(row, m_stepSettings), m_stepSettings.workingDirectory);
    startStepProcess(m_current, m_stepSettings.workingDirectory);
}

void RunDriver::stepProcessEnded()
{
    if (m_stage != Stage::Running || m_stepProcess.isWorking())
        return;
    m_timeLimit->stop();
    m_lockWatch->stop();
    if (m_aborted)
        return cancel();
    const QString stepId = m_current;
    std::optional<QString> failure;
    saveStep(stepId, stepEnd(m_overTimeLimit), &failure, &m_next);
    m_current.clear();
    m_lastFailed = failure ? stepId : QString();
    stepEnded(stepId, failure);
    m_stage = Stage::Preparing;
    queue(&RunDriver::prepare);
}

void RunDriver::finishList()
{
    m_progress.total = m_progress.done;
    finishRunRecord(m_failed.isEmpty() ? records::outcomeFinished : records::outcomeWithFailures);
    Q_EMIT logged(
        records::finishedLine({m_steps, m_failed, records::stoppedAtIterationLimit(m_connection.handle(), m_runId)}),
        true);
    end(m_failed.isEmpty() ? Outcome::Finished : Outcome::FinishedWithFailures);
}

void RunDriver::cancel()
{
    if (!m_current.isEmpty())
        recordStepEnd(std::exchange(m_current, QString()), {false, std::nullopt, QStringLiteral("cancelled")});
    finishRunRecord(records::outcomeCancelled);
    end(Outcome::Cancelled);
}

void RunDriver::stop(std::exception_ptr error)
{
    QString message;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        message = QString::fromUtf8(e.what());
    } catch (...) {
        message = QStringLiteral("Unknown error");
    }
    // Whatever stopped it, nothing of the step goes on running.
    m_timeLimit->stop();
    m_lockWatch->stop();
    if (m_stepProcess.isWorking())
        m_stepProcess.terminate();
    m_stopError = error;
    if (!m_current.isEmpty())
        recordStepEnd(std::exchange(m_current, QString()),
                      {false, std::nullopt, QStringLiteral("run stopped: ") + message});
    finishRunRecord(records::outcomeStopped(message));
    end(Outcome::Stopped, message);
}

// However the run ends, its host hears of it once.
void RunDriver::end(Outcome outcome, const QString& message)
{
    m_outcome = outcome;
    m_stage = Stage::Ending;
    m_next.reset();
    if (m_progress.running) {
        m_progress.running = false;
        m_progress.current.clear();
        m_progress.endedMs = m_progress.clock.elapsed();
        tell(RunProgress::Event::Finished);
    }
    m_lock.reset();
    m_stage = Stage::Idle;
    Q_EMIT finished(outcome, message);
}

// The state moves, the staging and the step's record: one commit, so one sync
// of the file, and the step's preparation lands whole or not at all.
bool RunDriver::prepareStep(const QString& lastFailed, QString* stepId)
{
    bool more = false;
    const QString lastEnded = m_host.lastStepId();
    const bool keepInWork = !lastFailed.isEmpty() && lastEnded == lastFailed;
    checkLock();
    try {
        withLockMessage(m_connection, [&] {
            db::inTransaction(m_connection, [&] {
                LiveScope scope(m_host, m_host.readSettings().controlField,
                                [this](const QString& line, bool select) { Q_EMIT logged(line, select); });
                more = prepareInTransaction(scope, keepInWork, stepId);
            });
        });
    } catch (...) {
        // The step never began: the ID shown, and taken by a resume, stays the last one that ended.
        m_host.setLastStepId(lastEnded);
        throw;
    }
    return more;
}

bool RunDriver::prepareInTransaction(StepScope& host, bool keepInWork, QString* stepId)
{
    if (m_steps > 0)
        checkMasterRows(host.controlField(), false);
    const bool more = prepareNextStep(host, m_master, m_parameterQuery, stepId, keepInWork, m_optionColumns);
    if (more)
        records::beginStep(m_connection.handle(), m_runId, *stepId, m_host.readSettings().workers);
    return more;
}

RunDriver::NextStep RunDriver::prepareInSameCommit()
{
    DeferringScope held(m_host, m_host.readSettings().controlField);
    NextStep next;
    next.error = db::inSavepoint(m_connection, QStringLiteral("next_step"),
                                 [&] { next.more = prepareInTransaction(held, false, &next.id); });
    next.lastStepId = held.lastStep;
    next.log = held.held;
    return next;
}

bool RunDriver::takePrepared(const NextStep& taken, QString* stepId)
{
    // A preparation the database refused was undone: neither its lines nor
    // its ID tell of it, so the ID shown stays that of the step that ended.
    if (taken.error)
        withLockMessage(m_connection, [&] { std::rethrow_exception(taken.error); });
    if (taken.lastStepId)
        m_host.setLastStepId(*taken.lastStepId);
    for (const auto& [line, select] : taken.log)
        Q_EMIT logged(line, select);
    *stepId = taken.id;
    return taken.more;
}

void RunDriver::stepBegan(const QString& stepId)
{
    ++m_steps;
    // Rows skipped or unskipped meanwhile change what is left. Only the
    // progress depends on the count: one that fails leaves the total as it was.
    try {
        m_progress.total = m_progress.done + 1 + m_master.recordsAfterCurrent();
    } catch (const common::Error&) {
    }
    m_progress.current = stepId;
    tell(RunProgress::Event::StepBegan);
}

void RunDriver::stepEnded(const QString& stepId, const std::optional<QString>& failure)
{
    const bool failed = failure.has_value();
    if (failed)
        m_failed << stepId;
    ++m_progress.done;
    m_progress.failed += failed;
    m_progress.current.clear();
    m_progress.lastStep = stepId;
    m_progress.lastSaved = !failed;
    m_progress.lastReason = failure.value_or(QString());
    m_progress.lastEndMs = m_progress.clock.elapsed();
    tell(RunProgress::Event::StepEnded);
}

void RunDriver::saveStep(const QString& stepId, const StepEnd& end, std::optional<QString>* failure,
                         std::optional<NextStep>* next)
{
    const QString controlField = m_stepSettings.controlField;
    LiveScope scope(m_host, controlField, [this](const QString& line, bool select) { Q_EMIT logged(line, select); });
    withLockMessage(m_connection, [&] { m_connection.open(); });
    checkLock();
    const auto stepFailed = [&](const StepEnd& failedEnd) {
        Q_EMIT logged(QStringLiteral(" step %1 failed: %2; nothing saved").arg(stepId, failedEnd.reason), true);
        recordStepEnd(stepId, failedEnd);
        *failure = failedEnd.reason;
    };
    if (!end.ok)
        return stepFailed(end);
    // The optimizer ended well; a post-call after it did not.
    if (m_stepProcess.exitStatus() != 0)
        Q_EMIT logged(QStringLiteral("%1 ended with status %2").arg(optiFileName).arg(m_stepProcess.exitStatus()), true);
    // The values, the errors and the step's record: one commit, which also
    // prepares the next step.
    const auto save = [&](const std::function<void()>& alsoInCommit) {
        withLockMessage(m_connection, [&] {
            writeBack(scope, m_connection, m_writeBackQuery, controlField, stepId, [&] {
                // Last look before the commit: a lock lost during the statements undoes them.
                checkLock();
                records::finishStep(m_connection.handle(), m_runId, stepId, end.status, true, QString());
                if (alsoInCommit)
                    alsoInCommit();
            });
        });
    };
    bool stepPartDone = false;
    try {
        save([&] {
            stepPartDone = true;
            *next = prepareInSameCommit();
        });
    } catch (const common::Error& e) {
        next->reset(); // undone with the step's values
        if (e.kind() == common::Error::Kind::StagedRowsChanged)
            return stepFailed({false, end.status, e.message()});
        if (!stepPartDone)
            throw;
        // The next step's part took the whole commit with it (the database
        // ended the transaction, or the commit itself failed): the step is
        // saved alone, and the run stops with the database's message.
        try {
            save({});
        } catch (const std::exception& again) {
            throw db::dbError(QStringLiteral("%1; step %2 could not be saved either: %3")
                                  .arg(e.message(), stepId, QString::fromUtf8(again.what())));
        }
        NextStep stop;
        stop.error = std::current_exception();
        *next = stop;
    }
}

// Starts tmp_opti.bat with the connection closed; its end, a failed start
// included, comes back as the step process's finished().
void RunDriver::startStepProcess(const QString& stepId, const QString& workingDirectory)
{
    m_stepProcess.setCurrentDir(workingDirectory);
    m_stepProcess.setApplicationName(workingDirectory + optiFileName);
    // The optimizer records its iterations under the run's and the step's ids,
    // and writes to the project only while the run's lock file is the one held.
    QStringList environment {QStringLiteral("QUORVEL_RUN_ID=") + m_runId, QStringLiteral("QUORVEL_STEP_ID=") + stepId};
    const std::optional<common::RunLockFile> lockFile = m_lock ? m_lock->projectLockFile() : std::nullopt;
    environment.append(QLatin1String(common::RunLockFile::variable) + QLatin1Char('=')
                       + (lockFile ? lockFile->text() : QString()));
    m_stepProcess.setEnvironment(environment);
    m_connection.close();
    m_overTimeLimit = false;
    m_stage = Stage::Running;
    m_stepProcess.start();
    if (m_stepProcess.resultCode() != -1)
        return;
    if (m_stepSettings.timeLimit > 0)
        m_timeLimit->start(int(qMin(m_stepSettings.timeLimit * 1000.0, double(std::numeric_limits<int>::max()))));
    m_lockWatch->start();
}

// How the optimizer ended, from the batch interpreter's report of the first
// program tmp_opti.bat ran (its line 1), and how the batch process itself ended.
RunDriver::StepEnd RunDriver::stepEnd(bool overTimeLimit) const
{
    using End = launcher::StepProcess::ProgramEnd;
    if (overTimeLimit)
        return {false, std::nullopt, QStringLiteral("time limit")};
    if (m_stepProcess.resultCode() != -1)
        return {false, std::nullopt,
                QStringLiteral("could not be started: ") + qt_error_string(m_stepProcess.resultCode())};
    const QList<End> ends = m_stepProcess.programEnds();
    const QString killed = QStringLiteral("killed by signal %1");
    if (!ends.isEmpty()) {
        const End& optimizer = ends.first();
        switch (optimizer.how) {
        case End::Signalled:
            return {false, std::nullopt, killed.arg(optimizer.code)};
        case End::NotStarted:
            return {false, std::nullopt,
                    QStringLiteral("could not be started: %1 was not found or cannot run").arg(optimizer.program)};
        case End::Exited:
            if (optimizer.code != 0)
                return {false, optimizer.code, QStringLiteral("optimizer status %1").arg(optimizer.code)};
            // Ended well, but the batch process was killed after it: the step did not end.
            if (!m_stepProcess.exitedNormally())
                return {false, 0, killed.arg(m_stepProcess.exitSignal())};
            return {true, 0, QString()};
        }
    }
    if (!m_stepProcess.exitedNormally())
        return {false, std::nullopt, killed.arg(m_stepProcess.exitSignal())};
    return {false, std::nullopt,
            QStringLiteral("could not be started: %1 ran no program (status %2)")
                .arg(optiFileName)
                .arg(m_stepProcess.exitStatus())};
}

// A lock file removed or replaced lets another run lock a new one and change
// the same rows: the run stops before its next change.
void RunDriver::checkLock() const
{
    QString lost;
    if (m_lock && !m_lock->stillHeld(&lost))
        throw common::Error(lost + QStringLiteral("; this run stops and saves nothing more"));
}

// Best effort: the record of a step that failed or was cut off must not hide
// the reason, nor stop a run that can go on.
void RunDriver::recordStepEnd(const QString& stepId, const StepEnd& end)
{
    try {
        withLockMessage(m_connection, [&] {
            db::inTransaction(m_connection, [&] {
                records::finishStep(m_connection.handle(), m_runId, stepId, end.status, false, end.reason);
            });
        });
    } catch (const std::exception& e) {
        Q_EMIT logged(
            QStringLiteral("the record of step %1 could not be written: %2").arg(stepId, QString::fromUtf8(e.what())),
            false);
    }
}

void RunDriver::finishRunRecord(const QString& outcome)
{
    if (!m_ownsRunRecord)
        return;
    try {
        withLockMessage(m_connection, [&] { records::finishRun(m_connection.handle(), m_runId, outcome); });
    } catch (const std::exception& e) {
        Q_EMIT logged(
            QStringLiteral("the record of run %1 could not be written: %2").arg(m_runId, QString::fromUtf8(e.what())),
            false);
    }
}

} // namespace run
