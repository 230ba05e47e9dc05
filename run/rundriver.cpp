#include "run/rundriver.h"

#include "common/error.h"
#include "common/workercount.h"

#include "db/connection.h"
#include "db/dberror.h"
#include "project/names.h"
#include "project/projectcolumns.h"
#include "db/query.h"
#include "db/steprecords.h"
#include "launcher/stepprocess.h"
#include "run/batchfiles.h"
#include "run/runhost.h"
#include "run/runlock.h"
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

// The run's host, but the log lines and the last step ID are held back until
// the caller passes them on.
class DeferringHost final : public RunHost {
public:
    explicit DeferringHost(RunHost& host)
        : m_host(host)
    {
    }
    QString database() const override { return m_host.database(); }
    QString masterTable() const override { return m_host.masterTable(); }
    QString controlField() const override { return m_host.controlField(); }
    QString lastStepId() const override { return lastStep.value_or(m_host.lastStepId()); }
    void setLastStepId(const QString& id) override { lastStep = id; }
    QString workingDirectory() const override { return m_host.workingDirectory(); }
    QString parameterSymbol() const override { return m_host.parameterSymbol(); }
    QString iterationLimit() const override { return m_host.iterationLimit(); }
    QString criterion() const override { return m_host.criterion(); }
    QString postCallFile() const override { return m_host.postCallFile(); }
    QStringList modelTemplate() const override { return m_host.modelTemplate(); }
    QStringList postCallTemplate() const override { return m_host.postCallTemplate(); }
    void log(const QString& line, bool select) override { held.append({line, select}); }
    void progress(const RunProgress& p, RunProgress::Event event) override { m_host.progress(p, event); }
    void processEventsOnce() override { m_host.processEventsOnce(); }
    void waitForEvents() override { m_host.waitForEvents(); }

    QList<std::pair<QString, bool>> held;
    std::optional<QString> lastStep;

private:
    RunHost& m_host;
};

} // namespace

RunDriver::RunDriver(RunHost& host, db::Connection& connection, db::Query& master, db::Query& parameterQuery,
                     db::Query& writeBackQuery, launcher::StepProcess& stepProcess)
    : m_host(host),
      m_connection(connection),
      m_master(master),
      m_parameterQuery(parameterQuery),
      m_writeBackQuery(writeBackQuery),
      m_stepProcess(stepProcess)
{
}

double RunDriver::parseTimeLimit(const QString& value)
{
    bool ok = false;
    const double seconds = value.trimmed().toDouble(&ok);
    if (!ok || !(seconds > 0))
        throw common::Error(
            QStringLiteral("TL= takes a time limit per step in seconds, a number above 0; \"%1\" is none").arg(value),
            common::Error::Kind::Usage);
    if (seconds > maxTimeLimitSeconds)
        throw common::Error(
            QStringLiteral("TL=%1 is too long: a step's time limit is at most %2 seconds (24 days 20 hours)")
                .arg(value.trimmed())
                .arg(maxTimeLimitSeconds),
            common::Error::Kind::Usage);
    return seconds;
}

int RunDriver::parseWorkers(const QString& value)
{
    QString problem;
    const int workers = common::parseWorkers(value, &problem);
    if (workers == 0)
        throw common::Error(problem, common::Error::Kind::Usage);
    return workers;
}

void RunDriver::abort()
{
    if (!m_running)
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

    const QString problems = stepIdProblems(controlField, walked, m_host.parameterSymbol());
    if (!problems.isEmpty()) {
        throw common::Error(problems
                            + (beforeFirstChange ? QStringLiteral(" Nothing was changed.")
                                                 : QStringLiteral(" The run stops before its next step.")));
    }
    if (beforeFirstChange && !emptyState.isEmpty()) {
        m_host.log(QStringLiteral("%1 %2 with an empty state %3 not run: %4")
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
        missingColumns(m_connection, project::runColumns(m_host.masterTable(), controlField)));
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

    const QString symbol = m_host.parameterSymbol();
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
    m_host.progress(m_progress, event);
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
}

void RunDriver::run()
{
    // An event handled during the wait must not start a second run inside the first.
    if (m_running)
        return;
    struct Running {
        bool& flag;
        explicit Running(bool& f)
            : flag(f)
        {
            flag = true;
        }
        ~Running() { flag = false; }
    } running(m_running);
    resetForRun();

    // Before anything is written: an id that cannot name a run stops it here.
    try {
        m_runId = records::runId();
    } catch (...) {
        m_outcome = Outcome::Stopped;
        throw;
    }

    // Before the first change: one run per project and per working folder.
    RunLock lock;
    QString refusal;
    if (!lock.acquire(m_connection.databasePath(), m_host.workingDirectory(), &refusal)) {
        m_outcome = Outcome::Stopped;
        throw common::Error(refusal);
    }
    struct Held {
        const RunLock*& held;
        Held(const RunLock*& h, const RunLock& lock)
            : held(h)
        {
            held = &lock;
        }
        ~Held() { held = nullptr; }
    } held(m_lock, lock);

    QString current; // the step in work, not yet recorded as ended
    // However the run ends, its host hears of it once.
    struct Ending {
        RunDriver& driver;
        ~Ending()
        {
            RunProgress& p = driver.m_progress;
            if (!p.running)
                return;
            p.running = false;
            p.current.clear();
            p.endedMs = p.clock.elapsed();
            driver.tell(RunProgress::Event::Finished);
        }
    } ending {*this};
    try {
        const QString lockedFolder = m_host.workingDirectory();
        beginRun();
        if (!walkSteps(lock, lockedFolder, current))
            return;
    } catch (const std::exception& e) {
        m_outcome = Outcome::Stopped;
        const QString message = QString::fromUtf8(e.what());
        if (!current.isEmpty())
            recordStepEnd(current, {false, std::nullopt, QStringLiteral("run stopped: ") + message});
        finishRunRecord(records::outcomeStopped(message));
        throw;
    }

    m_outcome = m_failed.isEmpty() ? Outcome::Finished : Outcome::FinishedWithFailures;
    m_progress.total = m_progress.done;
    finishRunRecord(m_failed.isEmpty() ? records::outcomeFinished : records::outcomeWithFailures);
    m_host.log(
        records::finishedLine({m_steps, m_failed, records::stoppedAtIterationLimit(m_connection.handle(), m_runId)}),
        true);
}

// The rows checked, the progress started and the run's record written.
void RunDriver::beginRun()
{
    const QString controlField = m_host.controlField();
    withLockMessage(m_connection, [&] { checkMasterRows(controlField, true); });
    m_progress.running = true;
    m_progress.clock.start();
    m_progress.total = std::max(0, stepsAfter(controlField, m_host.lastStepId()));
    tell(RunProgress::Event::Started);
    withLockMessage(m_connection, [&] {
        db::inTransaction(m_connection, [&] {
            m_ownsRunRecord = records::beginRun(m_connection.handle(), m_runId, m_host.masterTable(), controlField);
        });
    });
}

bool RunDriver::walkSteps(RunLock& lock, QString lockedFolder, QString& current)
{
    QString lastFailed;
    std::optional<NextStep> next;
    for (;;) {
        QString stepId;
        const bool more = next ? takePrepared(*std::exchange(next, std::nullopt), &stepId)
                               : prepareStep(lastFailed, &stepId);
        if (!more)
            return true;
        current = stepId;
        stepBegan(stepId);
        // A folder changed during the run is the next step's: it needs its lock too.
        if (m_host.workingDirectory() != lockedFolder) {
            RunLock next;
            QString refusal;
            if (!next.acquireFolder(m_host.workingDirectory(), &refusal))
                throw common::Error(refusal);
            lock.takeFolderLock(next);
            lockedFolder = m_host.workingDirectory();
        }
        std::optional<QString> failure; // why the step failed
        if (!runStep(stepId, &failure, &next)) {
            m_outcome = Outcome::Cancelled;
            recordStepEnd(stepId, {false, std::nullopt, QStringLiteral("cancelled")});
            finishRunRecord(records::outcomeCancelled);
            return false;
        }
        current.clear();
        lastFailed = failure ? stepId : QString();
        stepEnded(stepId, failure);
    }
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
            db::inTransaction(m_connection, [&] { more = prepareInTransaction(m_host, keepInWork, stepId); });
        });
    } catch (...) {
        // The step never began: the ID shown, and taken by a resume, stays the last one that ended.
        m_host.setLastStepId(lastEnded);
        throw;
    }
    return more;
}

bool RunDriver::prepareInTransaction(RunHost& host, bool keepInWork, QString* stepId)
{
    if (m_steps > 0)
        checkMasterRows(host.controlField(), false);
    const bool more = prepareNextStep(host, m_master, m_parameterQuery, stepId, keepInWork);
    if (more)
        records::beginStep(m_connection.handle(), m_runId, *stepId, m_workers);
    return more;
}

RunDriver::NextStep RunDriver::prepareInSameCommit()
{
    DeferringHost held(m_host);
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
        m_host.log(line, select);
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

bool RunDriver::runStep(const QString& stepId, std::optional<QString>* failure, std::optional<NextStep>* next)
{
    // The step's settings and row are read once, when it begins; what the user
    // changes from here on applies to the next step.
    const QString controlField = m_host.controlField();
    const StepRow row = readStepRow(m_master, controlField);
    StepSettings settings = StepSettings::fromHost(m_host);
    settings.workers = m_workers;
    settings.workerLeave = m_workerLeave;
    settings.workerLink = m_workerLink;
    m_host.processEventsOnce();
    if (m_aborted)
        return false;

    writeBatchFiles(composeBatchFiles(row, settings), settings.workingDirectory, &m_host);
    if (m_aborted)
        return false;

    StepEnd end;
    if (!executeStep(stepId, settings.workingDirectory, &end))
        return false;

    withLockMessage(m_connection, [&] { m_connection.open(); });
    checkLock();
    const auto stepFailed = [&](const StepEnd& failedEnd) {
        m_host.log(QStringLiteral(" step %1 failed: %2; nothing saved").arg(stepId, failedEnd.reason), true);
        recordStepEnd(stepId, failedEnd);
        *failure = failedEnd.reason;
        return true;
    };
    if (!end.ok)
        return stepFailed(end);
    // The optimizer ended well; a post-call after it did not.
    if (m_stepProcess.exitStatus() != 0)
        m_host.log(QStringLiteral("%1 ended with status %2").arg(optiFileName).arg(m_stepProcess.exitStatus()), true);
    // The values, the errors and the step's record: one commit, which also
    // prepares the next step.
    const auto save = [&](const std::function<void()>& alsoInCommit) {
        withLockMessage(m_connection, [&] {
            writeBack(m_host, m_connection, m_writeBackQuery, controlField, stepId, [&] {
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
    return true;
}

// Starts tmp_opti.bat with the connection closed and waits for it while the
// host handles its events; false when the run was aborted meanwhile.
bool RunDriver::executeStep(const QString& stepId, const QString& workingDirectory, StepEnd* end)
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
    m_stepProcess.start();
    if (m_stepProcess.resultCode() != -1) {
        // Nothing runs, so no end will come to wait for.
        end->reason = QStringLiteral("could not be started: ") + qt_error_string(m_stepProcess.resultCode());
    } else {
        bool overTimeLimit = false;
        QTimer limit;
        if (m_timeLimitSeconds > 0) {
            limit.setSingleShot(true);
            QObject::connect(&limit, &QTimer::timeout, [&] {
                overTimeLimit = true;
                m_stepProcess.terminate();
            });
            limit.start(int(qMin(m_timeLimitSeconds * 1000.0, double(std::numeric_limits<int>::max()))));
        }
        // A lock lost while the optimizer runs ends the step at once: another
        // run may be staging its own rows in parm_int by now.
        QTimer lockWatch;
        QObject::connect(&lockWatch, &QTimer::timeout, [&] {
            if (!m_lock || m_lock->stillHeld())
                return;
            lockWatch.stop();
            m_stepProcess.terminate();
        });
        lockWatch.start(500);
        while (!m_stepProcess.isFinished() && !m_aborted)
            m_host.waitForEvents();
        limit.stop();
        lockWatch.stop();
        if (m_aborted)
            return false;
        *end = stepEnd(overTimeLimit);
    }

    return true;
}

// How the optimizer ended, from the batch interpreter's report of the first
// program tmp_opti.bat ran (its line 1), and how the batch process itself ended.
RunDriver::StepEnd RunDriver::stepEnd(bool overTimeLimit) const
{
    using End = launcher::StepProcess::ProgramEnd;
    if (overTimeLimit)
        return {false, std::nullopt, QStringLiteral("time limit")};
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
        m_host.log(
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
        m_host.log(
            QStringLiteral("the record of run %1 could not be written: %2").arg(m_runId, QString::fromUtf8(e.what())),
            false);
    }
}

} // namespace run
