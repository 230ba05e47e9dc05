/*
 * Runs the slices of one run, either as child processes on this machine or as a single Slurm job
 * array, and tells the caller through poll() when nothing is left to do. LocalEngine keeps a queue
 * of slice numbers and a list of running processes; poll() moves slices from one to the other, so
 * nothing starts before the first poll() and the run advances only while it is called. SlurmEngine
 * needs start() first: it writes the batch script, submits it and stores the job id in the shared
 * RunFolder, and later calls know the job by that id alone, asking squeue and ending it with
 * scancel. Both engines build a slice's command from sliceArguments() and append its output to the
 * same log name in the slice's folder.
 */
#include "parallel/engines.h"

#include "common/safefile.h"
#include "common/error.h"
#include "parallel/slicefiles.h"
#include "process/process.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <cstring>
#include <unistd.h>

namespace parallel {

namespace {

QString shellQuote(const QString& s)
{
    // Inside single quotes the shell treats every character literally except the quote itself, so
    // each one closes the string, adds an escaped quote and opens it again: it's becomes
    // 'it'\''s'.
    QString q = s;
    q.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + q + QLatin1Char('\'');
}

// Runs a Slurm command and returns its standard output; throws when it cannot
// be started or fails, with its own message.
QString slurmCommand(const QString& program, const QStringList& args, QString* errors = nullptr)
{
    process::Process p;
    p.setProgram(program);
    p.setArguments(args);
    p.setStandardOutput(process::Process::Output::Capture);
    p.setStandardError(process::Process::Output::Capture);
    if (!p.start())
        throw common::Error(
            QStringLiteral("%1 could not be started: %2 (is Slurm installed?)").arg(program, p.errorString()));
    // The limit keeps a hanging Slurm controller from blocking the caller for good; the second
    // wait, after the kill, collects the ended process.
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        throw common::Error(QStringLiteral("%1 did not answer within two minutes").arg(program));
    }
    const QString err = QString::fromLocal8Bit(p.readAllStandardError()).trimmed();
    if (errors)
        *errors = err;
    // A caller that passes `errors` gets an empty string and the error text for a failed command,
    // and must judge them itself, as queueState() does. A failed start or a timeout throws in
    // either case.
    if (p.exitStatus() != process::Process::ExitStatus::NormalExit || p.exitCode() != 0) {
        if (errors)
            return QString();
        throw common::Error(QStringLiteral("%1 failed: %2").arg(program, err));
    }
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

} // namespace

QStringList sliceArguments(const RunFolder& run, int slice)
{
    return run.sliceArguments(slice);
}

QString sliceLogPath(const RunFolder& run, int slice)
{
    return run.slicePath(slice) + QLatin1Char('/') + sliceLogName;
}

// `run` is held by reference and must outlive the engine. At least one job is enforced because
// with zero poll() would launch nothing and still return true for the waiting slices, without end.
LocalEngine::LocalEngine(const RunFolder& run, int jobs, const QString& program)
    : m_run(run),
      m_jobs(std::max(1, jobs)),
      m_program(program)
{
    for (int s = 0; s < run.slices.size(); ++s)
        m_waiting << s;
}

// Defined here, where process::Process is a complete type; the header only declares it, and
// destroying the unique_ptr members needs the full definition.
LocalEngine::~LocalEngine() = default;

void LocalEngine::launch(int slice)
{
    // Opened here, never through a link: the child could not say why it failed.
    const int fd = common::openForAppend(sliceLogPath(m_run, slice));
    auto p = std::make_unique<process::Process>();
    p->setProgram(m_program);
    p->setArguments(sliceArguments(m_run, slice));
    p->setWorkingDirectory(m_run.slicePath(slice));
    // The slices share their parent's run id.
    p->setEnvironment({QStringLiteral("QUORVEL_RUN_ID=") + m_run.runId});
    p->setStandardInputNull(true);
    p->setOutputDescriptor(fd);
    p->setOwnProcessGroup(true);
    p->setEndWithParent(true);
    const bool started = p->start();
    // The parent's descriptor is closed whether or not the start succeeded; otherwise every
    // launched slice would leave one open here.
    close(fd);
    if (!started)
        throw common::Error(QStringLiteral("cannot start a slice: %1").arg(QString::fromLocal8Bit(strerror(p->error()))));
    m_running.push_back({std::move(p), slice});
}

// Reaps the slices that ended; true while some still run.
bool LocalEngine::reap()
{
    // A zero timeout only asks, without blocking. Erasing an entry also destroys its Process
    // object.
    std::erase_if(m_running, [](const Running& r) { return r.process->waitForFinished(0) || !r.process->isRunning(); });
    return !m_running.empty();
}

bool LocalEngine::poll()
{
    // Reaping comes first so that a place freed since the last call is filled in this one. With 2
    // jobs and 5 slices, the first call launches slices 0 and 1, and slice 2 follows in the first
    // call after either has ended.
    reap();
    while (int(m_running.size()) < m_jobs && !m_waiting.isEmpty())
        launch(m_waiting.takeFirst());
    return !m_running.empty() || !m_waiting.isEmpty();
}

void LocalEngine::cancel()
{
    // The queue is emptied first, so that a later poll() starts nothing more. All slices are then
    // told to terminate before any waiting, so they share one grace period of 100 rounds of 100
    // ms, about ten seconds.
    m_waiting.clear();
    for (const Running& r : m_running)
        r.process->terminate();
    // A slice gets some seconds to record its end; then it is killed.
    for (int waited = 0; waited < 100 && reap(); ++waited)
        QThread::msleep(100);
    for (const Running& r : m_running) {
        r.process->kill();
        r.process->waitForFinished();
    }
    m_running.clear();
}

SlurmEngine::SlurmEngine(RunFolder& run, const QString& sbatchOptions, const QString& program)
    : m_run(run),
      m_options(sbatchOptions),
      m_program(program)
{
}

QString SlurmEngine::script(const RunFolder& run, const QString& program)
{
    const int n = int(run.slices.size());
    // The task must rebuild the folder name from its index, so the zero padding is taken from the
    // first folder: "slice-007" has 9 characters, which leaves 3 digits, and printf 'slice-%03d'
    // turns task 7 into that name. The run must have at least one slice, and slice n must lie in
    // the folder numbered n.
    const int width = int(run.slices.first().folder.size()) - 6; // digits after "slice-"
    QStringList lines {
        QStringLiteral("#!/bin/sh"),
        QStringLiteral("#SBATCH --job-name=quorvel-%1").arg(run.runId),
        QStringLiteral("#SBATCH --array=0-%1").arg(n - 1),
        QStringLiteral("#SBATCH --ntasks=1"),
        QStringLiteral("# One task per slice: the slice's folder comes from the array index."),
        QStringLiteral("case \"$SLURM_ARRAY_TASK_ID\" in ''|*[!0-9]*) echo \"no array task id\" >&2; exit 2 ;; esac"),
        QStringLiteral("slice=$(printf 'slice-%0") + QString::number(width)
            + QStringLiteral("d' \"$SLURM_ARRAY_TASK_ID\")"),
        QStringLiteral("dir=%1/\"$slice\"").arg(shellQuote(run.folder)),
        QStringLiteral("cd \"$dir\" || exit 1"),
        QStringLiteral("log=\"$dir\"/%1").arg(sliceLogName),
        QStringLiteral("# The log is never written through a link."),
        QStringLiteral(
            "if [ -L \"$log\" ] || { [ -e \"$log\" ] && [ ! -f \"$log\" ]; }; then"
            " echo \"$log is a symbolic link or no regular file; nothing was written through it\" >&2; exit 1; fi"),
        QStringLiteral("export QUORVEL_RUN_ID=%1").arg(shellQuote(run.runId)),
    };
    // The arguments of slice 0 with its folder replaced by the task's.
    QString command = QStringLiteral("exec ") + shellQuote(program);
    // One script serves all tasks, so only DB= may differ between slices; any other argument goes
    // to every task as slice 0 has it. DB=/r/slice-000/p.db becomes "DB=$dir"/'p.db': $dir stays
    // in double quotes for the shell to expand, while the file name is quoted literally.
    for (const QString& a : sliceArguments(run, 0)) {
        if (a.startsWith(QLatin1String("DB=")))
            command += QStringLiteral(" \"DB=$dir\"/") + shellQuote(QFileInfo(a.mid(3)).fileName());
        else
            command += QLatin1Char(' ') + shellQuote(a);
    }
    // Appending keeps what an earlier start of the slice logged. The redirection applies only to
    // this last command, so messages of the checks above go to the task's own error output
    // instead.
    lines << command + QStringLiteral(" >>\"$log\" 2>&1");
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

void SlurmEngine::start()
{
    const QString path = m_run.folder + QStringLiteral("/slices.sbatch");
    common::writeFileReplacing(path, script(m_run, m_program).toUtf8());
    // The output path goes as an argument: a #SBATCH line cannot quote spaces.
    const int width = int(m_run.slices.first().folder.size()) - 6;
    // In Slurm's file name pattern %a is the array index, and a number before the letter pads it
    // with zeros, so %3a names the same folder as the script's printf.
    QStringList args {QStringLiteral("--parsable"),
                      QStringLiteral("--output=") + m_run.folder + QStringLiteral("/slice-%") + QString::number(width)
                          + QStringLiteral("a/") + slurmOutputName};
    // Splits as a command line does, keeping a double-quoted part with spaces together as one
    // argument.
    const QStringList options = QProcess::splitCommand(m_options);
    // Each task's fits run their workers at once, unless the user set the CPUs himself.
    const bool cpusNamed = std::any_of(options.begin(), options.end(), [](const QString& o) {
        return o.startsWith(QLatin1String("--cpus-per-task")) || o.startsWith(QLatin1String("-c"));
    });
    if (m_run.workers > 1 && !cpusNamed)
        args << QStringLiteral("--cpus-per-task=%1").arg(m_run.workers);
    // The script path must come last, since sbatch hands whatever follows it to the script as
    // arguments.
    args << options << path;
    const QString out = slurmCommand(QStringLiteral("sbatch"), args).trimmed();
    // --parsable prints "jobid" or "jobid;cluster".
    const QString id = out.section(QLatin1Char(';'), 0, 0).trimmed();
    bool ok = false;
    // The number only proves that sbatch printed an id; the text is what is kept. "1234;cluster"
    // gives "1234".
    id.toLongLong(&ok);
    if (!ok)
        throw common::Error(QStringLiteral("sbatch gave no job id: %1").arg(out));
    // Set only after a successful submission, and saved at once so that the job can still be found
    // from the run folder if this process ends.
    m_run.jobId = id;
    m_run.save();
}

SlurmEngine::QueueState SlurmEngine::queueState(const QString& jobId)
{
    QString errors;
    const QString out = slurmCommand(
        QStringLiteral("squeue"),
        {QStringLiteral("-h"), QStringLiteral("-j"), jobId, QStringLiteral("-o"), QStringLiteral("%T %r")}, &errors);
    // A job long gone is no longer known at all.
    if (errors.contains(QLatin1String("Invalid job id")))
        return {};
    // Error text beside real output is taken as a warning and ignored; without output the queue's
    // state is unknown, which must not pass for a finished job.
    if (!errors.isEmpty() && out.isEmpty())
        throw common::Error(QStringLiteral("squeue failed: %1").arg(errors));
    QueueState state;
    // Any listed line means the job is still active. "PENDING Resources" also gives the reason, of
    // which the first pending line's is kept; "RUNNING None" leaves it empty.
    for (const QString& line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList fields = line.simplified().split(QLatin1Char(' '));
        if (fields.first().isEmpty())
            continue;
        state.active = true;
        if (fields.first() == QLatin1String("PENDING") && fields.size() > 1 && state.pendingReason.isEmpty())
            state.pendingReason = fields.at(1);
    }
    return state;
}

bool SlurmEngine::jobActive(const QString& jobId)
{
    return queueState(jobId).active;
}

namespace {

// Pending reasons that no wait can change, with what to change instead. Others
// pass: ReqNodeNotAvail, for one, ends when the nodes come back.
QString neverStartsAdvice(const QString& reason)
{
    if (reason == QLatin1String("PartitionConfig"))
        return QStringLiteral(
            "each task asks for more CPUs, memory or other resources than a node of the partition has; lower WORKERS="
            " (it asks for --cpus-per-task=WORKERS), or set the resources or another partition with SBATCH=");
    if (reason == QLatin1String("PartitionNodeLimit"))
        return QStringLiteral(
            "the job asks for more or fewer nodes than the partition allows; change --nodes= or the partition with SBATCH=");
    if (reason == QLatin1String("PartitionTimeLimit"))
        return QStringLiteral(
            "the job's time limit exceeds the partition's; lower --time= or choose another partition with SBATCH=");
    if (reason == QLatin1String("BadConstraints"))
        return QStringLiteral(
            "no node has the features or resources the job asks for; change --constraint= or the resources with SBATCH=");
    return {};
}

} // namespace

bool SlurmEngine::endIfNeverStarts(const QueueState& state)
{
    const QString advice = neverStartsAdvice(state.pendingReason);
    // An empty advice covers both a job with no pending reason and one whose reason may pass, so
    // the job is left alone.
    if (advice.isEmpty())
        return false;
    // Said before the cancel, which may throw when Slurm does not answer.
    m_stopReason = QStringLiteral("Slurm job %1 can never start (pending with reason %2): %3. The job was cancelled.")
                       .arg(m_run.jobId, state.pendingReason, advice);
    cancel();
    return true;
}

bool SlurmEngine::poll()
{
    // A controller that does not answer for a while is waited for, not
    // taken for the end of the job.
    for (int attempt = 0;; ++attempt) {
        try {
            // A stop reason already set means that the job was judged hopeless but its cancel
            // threw; only the cancel is repeated, without judging the queue again.
            if (!m_stopReason.isEmpty()) {
                cancel(); // a cancel that failed before
                return false;
            }
            const QueueState state = queueState(m_run.jobId);
            return state.active && !endIfNeverStarts(state);
        } catch (const common::Error&) {
            // Ten failures are each followed by a 3 second pause, and the eleventh is passed on,
            // so an outage of about 30 seconds plus the commands' own time is bridged.
            if (attempt >= 10)
                throw;
            QThread::sleep(3);
        }
    }
}

void SlurmEngine::checkPending()
{
    // A job just submitted is pending with reason None until the scheduler
    // has looked at it.
    for (int waited = 0; waited < 100; ++waited) {
        const QueueState state = queueState(m_run.jobId);
        if (!state.active || state.pendingReason != QLatin1String("None")) {
            endIfNeverStarts(state);
            return;
        }
        QThread::msleep(100);
    }
}

void SlurmEngine::cancel()
{
    // Without an id nothing was submitted, so there is nothing to cancel.
    if (m_run.jobId.isEmpty())
        return;
    slurmCommand(QStringLiteral("scancel"), {m_run.jobId});
    // scancel returns before the tasks have left the queue, so the job is watched for up to 600
    // rounds of 100 ms, a minute plus squeue's time. After that the call returns even if the job
    // is still listed.
    for (int waited = 0; waited < 600; ++waited) {
        if (!jobActive(m_run.jobId))
            return;
        QThread::msleep(100);
    }
}

} // namespace parallel
