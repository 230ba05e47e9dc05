#include "parallel/parallelrun.h"

#include "common/error.h"
#include "db/connection.h"
#include "db/steprecords.h"
#include "project/database.h"
#include "project/names.h"
#include "project/parametercolumns.h"
#include "report/reportprogram.h"
#include "run/runlock.h"
#include "run/substitution.h"
#include "parallel/engines.h"
#include "parallel/merge.h"
#include "parallel/options.h"
#include "parallel/progress.h"
#include "parallel/runfolder.h"
#include "parallel/slicefiles.h"
#include "parallel/slicing.h"
#include "project/database.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QThread>

#include <cstdio>
#include <memory>

namespace parallel {

volatile std::sig_atomic_t stopSignal = 0;

namespace {

void onStopSignal(int signal)
{
    stopSignal = signal;
}

constexpr int exitError = 1;
constexpr int exitFailures = 3;

void say(const QString& line)
{
    std::fprintf(stderr, "quorvel-parallel: %s\n", qPrintable(line));
    std::fflush(stderr);
}

void print(const QString& line)
{
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout);
}

// Runs `work` on a connection to the project, opened for it alone.
template<typename F> void withProject(const QString& database, F&& work)
{
    db::Connection connection;
    connection.setDatabasePath(database);
    connection.open();
    work(connection.handle());
    connection.close();
}

void startRunRecord(const RunFolder& run)
{
    withProject(run.database, [&](QSqlDatabase db) {
        db::steprecords::ensureTables(db);
        db::steprecords::beginRun(db, run.runId, run.masterTable, run.controlField);
    });
}

void endRunRecord(const RunFolder& run, const QString& outcome)
{
    withProject(run.database, [&](QSqlDatabase db) {
        db::steprecords::ensureTables(db);
        db::steprecords::finishRun(db, run.runId, outcome);
    });
}

// The closing line, as the sequential run words it.
QString closingLine(const RunFolder& run, const MergeReport& report)
{
    db::steprecords::Summary summary;
    summary.steps = report.steps;
    for (const FailedStep& f : report.failed)
        summary.failed << f.id;
    summary.failed << report.notRun;
    withProject(run.database, [&](QSqlDatabase db) {
        summary.iterationLimit = db::steprecords::stoppedAtIterationLimit(db, run.runId);
    });
    return db::steprecords::finishedLine(summary);
}

// Saved results of rows removed or renamed since the run began are not merged;
// the rows are named.
void listGone(const RunFolder& run, const MergeReport& report)
{
    if (!report.gone.isEmpty())
        say(QStringLiteral("run %1: no longer in %2, so nothing of their steps is merged: %3")
                .arg(run.runId, run.masterTable, report.gone.join(QStringLiteral(", "))));
}

// A run merged for good: what its steps wrote in the slice folders comes back
// into the project folder, then the run's folder goes. It stays, marked
// merged, with KEEP=YES or when a file could not come back.
void retireRun(RunFolder& run, bool keep)
{
    const FileReturn files = returnSliceFiles(run);
    for (const QString& problem : files.problems)
        say(problem);
    if (keep || files.keepSlices()) {
        run.merged = true;
        run.save();
        if (files.keepSlices())
            say(QStringLiteral("the slice folders stay in %1; remove it once the files above are taken care of")
                    .arg(QDir::toNativeSeparators(run.folder)));
    } else if (!QDir(run.folder).removeRecursively()) {
        say(QStringLiteral("could not remove %1").arg(run.folder));
    } else {
        QDir().rmdir(slicesRoot(run.database)); // only when empty
    }
}

void listUnsaved(const MergeReport& report)
{
    for (const FailedStep& f : report.failed)
        say(QStringLiteral("step %1 failed: %2")
                .arg(f.id, f.reason.isEmpty() ? QStringLiteral("no reason recorded") : f.reason));
    if (!report.notRun.isEmpty())
        say(QStringLiteral("steps that did not run: %1").arg(report.notRun.join(QStringLiteral(", "))));
    for (const QString& e : report.sliceErrors)
        say(QStringLiteral("slice %1").arg(e));
}

// Merges one run folder; a complete run's folder is removed (or marked
// merged with KEEP=YES).
MergeReport mergeFolder(RunFolder& run, bool jobGone, bool keep)
{
    MergeReport report = mergeRun(run);
    say(QStringLiteral("run %1: %2 of %3 steps saved (%4 merged now)")
            .arg(run.runId, QString::number(report.saved.size()), QString::number(report.steps),
                 QString::number(report.mergedNow)));
    listGone(run, report);
    if (report.complete() && jobGone) {
        endRunRecord(run, report.allSaved() ? db::steprecords::outcomeFinished : db::steprecords::outcomeWithFailures);
        retireRun(run, keep);
    }
    return report;
}

bool slurmJobActive(const RunFolder& run)
{
    return run.engine == Engine::Slurm && !run.jobId.isEmpty() && SlurmEngine::jobActive(run.jobId);
}

int statusOf(const MergeReport& report)
{
    if (!report.sliceErrors.isEmpty())
        return exitError;
    return report.allSaved() ? 0 : exitFailures;
}

// Before anything is merged into the project: a lock file removed or replaced
// since it was taken may have let a second run in.
void ensureLockHeld(const run::RunLock& lock)
{
    QString why;
    if (!lock.stillHeld(&why))
        throw common::Error(why);
}

int mergeOnly(const Options& options, const QString& database, const run::RunLock& lock)
{
    const QStringList folders = runFolders(database);
    int status = 0;
    bool any = false;
    for (const QString& folder : folders) {
        RunFolder run = RunFolder::load(folder);
        if (run.merged)
            continue;
        any = true;
        const bool active = slurmJobActive(run);
        if (active)
            say(QStringLiteral("run %1: Slurm job %2 is still running; merging what has finished").arg(run.runId, run.jobId));
        ensureLockHeld(lock);
        const MergeReport report = mergeFolder(run, !active, options.keep);
        listUnsaved(report);
        print(closingLine(run, report));
        status = std::max(status, statusOf(report));
    }
    if (!any)
        print(QStringLiteral("nothing to merge"));
    return status;
}

QString programPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/quorvel");
}

// An interrupted earlier run: what it finished is merged and its folder
// retired; returns the steps it saved, which the new run leaves out.
QSet<QString> mergeInterrupted(const Options& options, const QString& database, const run::RunLock& lock)
{
    QSet<QString> savedBefore;
    for (const QString& folder : runFolders(database)) {
        RunFolder old = RunFolder::load(folder);
        if (old.merged)
            continue;
        if (slurmJobActive(old)) {
            throw common::Error(
                QStringLiteral(
                    "the run %1 is still running as Slurm job %2; merge it later with MERGE or end it with scancel %2")
                    .arg(old.runId, old.jobId));
        }
        ensureLockHeld(lock);
        const MergeReport report = mergeRun(old);
        say(QStringLiteral("run %1 was interrupted: %2 of %3 steps saved; the rest of the list runs now")
                .arg(old.runId, QString::number(report.saved.size()), QString::number(report.steps)));
        listGone(old, report);
        savedBefore.unite(QSet<QString>(report.saved.begin(), report.saved.end()));
        endRunRecord(old, db::steprecords::outcomeStopped(QStringLiteral("interrupted; the rest was run again")));
        retireRun(old, options.keep);
    }
    return savedBefore;
}

// The rows of the list as it is now, less those saved before.
QList<RunRow> rowsToRun(const Options& options, const QString& database, const QSet<QString>& savedBefore)
{
    QList<RunRow> rows;
    {
        project::Database project(database, project::Database::Mode::ReadOnly);
        rows = readRunRows(project, options.masterTable, options.controlField, options.prs.value_or(run::defaultSymbol));
    }
    rows.removeIf([&](const RunRow& r) { return savedBefore.contains(r.id); });
    return rows;
}

// Follows the slices until they have ended, or until a stop signal ended
// them; returns that signal, 0 without one.
int followSlices(SliceEngine& engine, const RunFolder& run, bool slurm)
{
    Progress progress(run, stderr);
    int cancelledBy = 0;
    const int pause = slurm ? 1000 : 250;
    while (engine.poll()) {
        progress.poll();
        for (int waited = 0; waited < pause && !stopSignal; waited += 50)
            QThread::msleep(50);
        if (stopSignal) {
            cancelledBy = stopSignal;
            progress.finish();
            say(QStringLiteral("stopping: ending the slices, then merging what has finished"));
            engine.cancel();
            break;
        }
    }
    progress.poll();
    progress.finish();
    return cancelledBy;
}

// Work the engine ended because it could never start: whatever a slice
// finished is merged all the same (normally nothing ran), the run is recorded
// as stopped, and a run that saved nothing leaves no folder behind.
int stoppedByEngine(const SliceEngine& engine, RunFolder& run, const Options& options, const run::RunLock& lock)
{
    ensureLockHeld(lock);
    const MergeReport report = mergeRun(run);
    if (report.mergedNow > 0 || !report.saved.isEmpty()) {
        say(QStringLiteral("run %1: %2 of %3 steps saved (%4 merged now)")
                .arg(run.runId, QString::number(report.saved.size()), QString::number(report.steps),
                     QString::number(report.mergedNow)));
        say(QStringLiteral("run again to run the rest, see %1").arg(run.folder));
    }
    endRunRecord(run, db::steprecords::outcomeStopped(engine.stopReason()));
    if (report.saved.isEmpty())
        retireRun(run, options.keep);
    say(engine.stopReason());
    return exitError;
}

// The optional parameter columns master_int has and parm_int lacks are added
// to parm_int in the project, as a run adds them, so every slice's copy has them.
void addOptionColumns(const QString& database)
{
    namespace n = project::names;
    project::Database project(database, project::Database::Mode::ReadWrite);
    const QStringList masterInt = project.columns(n::masterInt);
    const QStringList parmInt = project.columns(n::parmInt);
    const QStringList statements = project::addOptionColumnStatements(masterInt, parmInt);
    if (statements.isEmpty())
        return;
    project::Transaction t(project);
    for (const QString& statement : statements)
        project.exec(statement);
    t.commit();
    say(project::addedOptionColumnsLine(statements, masterInt, parmInt));
}

int runSlices(const Options& options, const QString& database, const QString& runId, const run::RunLock& lock)
{
    // The list as it is now runs, except the steps an interrupted run saved.
    const QList<RunRow> rows = rowsToRun(options, database, mergeInterrupted(options, database, lock));
    if (rows.isEmpty()) {
        print(QStringLiteral("list finished"));
        return 0;
    }
    if (!QFileInfo(programPath()).isExecutable())
        throw common::Error(QStringLiteral("%1 is missing").arg(programPath()));
    addOptionColumns(database);

    RunFolder run = prepareRun(options, database, runId, rows, {options.leave, options.link});
    startRunRecord(run);
    say(QStringLiteral("run %1: %2 steps in %3 slices under %4")
            .arg(run.runId, QString::number(run.stepCount()), QString::number(run.slices.size()),
                 QDir::toNativeSeparators(run.folder)));

    const bool slurm = options.engine == Engine::Slurm;
    std::unique_ptr<SliceEngine> engine;
    if (slurm)
        engine = std::make_unique<SlurmEngine>(run, options.sbatch, programPath());
    else
        engine = std::make_unique<LocalEngine>(run, options.localJobs(), programPath());
    engine->start();
    if (slurm && !options.wait)
        static_cast<SlurmEngine&>(*engine).checkPending();
    if (!engine->stopReason().isEmpty())
        return stoppedByEngine(*engine, run, options, lock);
    if (slurm && !options.wait) {
        print(QStringLiteral("submitted Slurm job %1").arg(run.jobId));
        print(QStringLiteral("merge it when it has ended: %1 \"DB=%2\" \"MT=%3\" \"MF=%4\" MERGE")
                  .arg(QCoreApplication::applicationFilePath(), database, options.masterTable, options.controlField));
        return 0;
    }
    const int cancelledBy = followSlices(*engine, run, slurm);
    if (!engine->stopReason().isEmpty())
        return stoppedByEngine(*engine, run, options, lock);

    ensureLockHeld(lock);
    MergeReport report = mergeFolder(run, true, options.keep);
    if (cancelledBy) {
        if (!report.complete())
            endRunRecord(run, db::steprecords::outcomeCancelled);
    } else if (!report.complete()) {
        say(QStringLiteral("some slices did not finish; run again to run the rest, see %1").arg(run.folder));
    }
    listUnsaved(report);
    print(closingLine(run, report));
    return cancelledBy ? 128 + cancelledBy : statusOf(report);
}

} // namespace

void installStopHandlers()
{
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
}

namespace {

// REPORT=: as quorvel does when an unattended run ends; a report asked for and
// not written turns a success into an error.
int writeReport(const Options& options, const QString& database, int status)
{
    report::ReadOptions read;
    read.databasePath = database;
    read.masterTable = options.masterTable;
    read.controlField = options.controlField;
    if (options.prs)
        read.symbol = *options.prs;
    QString message;
    const bool written = report::runReportProgram(read, *options.report, &message);
    std::fprintf(written ? stdout : stderr, "%s\n", qPrintable(message));
    return !written && status == 0 ? exitError : status;
}

} // namespace

int runProgram(const QStringList& args)
{
    if (args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))) {
        print(usageText());
        return 0;
    }
    try {
        const Options options = parseOptions(args);
        const QString database = QFileInfo(options.database).absoluteFilePath();
        db::Connection::checkDatabaseFile(database);
        // Before the lock file is written: an id that cannot name a run stops here.
        const QString runId = options.merge ? QString() : db::steprecords::runId();
        run::RunLock lock;
        QString refusal;
        if (!lock.acquireProject(database, &refusal))
            throw common::Error(refusal);
        for (const QString& folder : removeUnfinishedSetups(database))
            say(QStringLiteral("removed %1, left by a set-up that did not end").arg(QDir::toNativeSeparators(folder)));
        int status = options.merge ? mergeOnly(options, database, lock) : runSlices(options, database, runId, lock);
        // A job only submitted has nothing merged yet to report on.
        const bool submittedOnly = !options.merge && options.engine == Engine::Slurm && !options.wait;
        if (options.report && !submittedOnly)
            status = writeReport(options, database, status);
        return status;
    } catch (const common::Error& e) {
        say(e.message());
        if (e.kind() == common::Error::Kind::Usage)
            std::fprintf(stderr, "%s\n", qPrintable(usageText()));
        return exitError;
    } catch (const std::exception& e) {
        say(QString::fromLocal8Bit(e.what()));
        return exitError;
    }
}

} // namespace parallel
