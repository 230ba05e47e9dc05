#include "launcher/stepprocess.h"

#include "batch/batchline.h"
#include "batch/helperpath.h"
#include "process/process.h"

#include <QAtomicInteger>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <vector>

namespace launcher {

namespace {

QString& interpreterOverride()
{
    static QString path;
    return path;
}

// How long terminate() lets the group end on SIGTERM before SIGKILL.
constexpr int kTerminateGraceMs = 2000;

std::string local8(const QString& s)
{
    return s.toLocal8Bit().toStdString();
}

// The descriptor on which quorvel-batch reports how each program ended.
constexpr int kReportFd = 3;

QAtomicInteger<quint64> launchCounter;

// Orphans of what we start come to us rather than to init, so that a process
// that left its group (setsid, a double fork) can still be found and ended.
void becomeSubreaper()
{
    static const bool done = [] {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        return true;
    }();
    Q_UNUSED(done);
}

struct ProcStat {
    pid_t pid = 0;
    char state = '?';
    pid_t ppid = 0;
    unsigned long long started = 0; // clock ticks after boot: tells a reused pid apart
};

bool readStat(pid_t pid, ProcStat& out)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    // The name may hold blanks and parentheses: the fields start after the last ')'.
    const char* close = std::strrchr(buf, ')');
    if (!close)
        return false;
    int ppid = 0;
    char state = '?';
    unsigned long long started = 0;
    if (std::sscanf(close + 1, " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                    &state, &ppid, &started)
        != 3)
        return false;
    out = {pid, state, pid_t(ppid), started};
    return true;
}

std::vector<ProcStat> allProcesses()
{
    std::vector<ProcStat> all;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* e = ::readdir(proc)) {
            char* end = nullptr;
            const long pid = std::strtol(e->d_name, &end, 10);
            ProcStat st;
            if (pid > 0 && *end == '\0' && readStat(pid_t(pid), st))
                all.push_back(st);
        }
        ::closedir(proc);
    }
    return all;
}

QByteArray launchMarkOf(pid_t pid)
{
    QFile env(QStringLiteral("/proc/%1/environ").arg(pid));
    if (!env.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray& entry : env.readAll().split('\0'))
        if (entry.startsWith("QUORVEL_LAUNCH="))
            return entry;
    return {};
}

// Whether this process has any child at all, reaped or not: one system call.
bool haveChildren()
{
    siginfo_t info {};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 || errno != ECHILD;
}

// The starts of this process still running (their leaders, not reaped yet) and
// their marks; what they started is theirs, not another start's leftover.
struct LiveStart {
    pid_t leader;
    QByteArray marker;
};
std::vector<LiveStart>& liveStarts()
{
    static std::vector<LiveStart> starts;
    return starts;
}

void forgetStart(pid_t leader)
{
    auto& s = liveStarts();
    s.erase(std::remove_if(s.begin(), s.end(), [&](const LiveStart& l) { return l.leader == leader; }), s.end());
}

using Children = std::vector<std::pair<pid_t, unsigned long long>>;

// Our children, from the kernel's list of each of our threads' children: no
// search of /proc. Without those lists, from a search of /proc.
std::vector<ProcStat> ourChildren()
{
    std::vector<ProcStat> children;
    DIR* tasks = ::opendir("/proc/self/task");
    bool listed = tasks != nullptr;
    while (const dirent* t = tasks ? ::readdir(tasks) : nullptr) {
        if (t->d_name[0] == '.')
            continue;
        char path[96];
        std::snprintf(path, sizeof path, "/proc/self/task/%s/children", t->d_name);
        QFile list(QString::fromLatin1(path));
        if (!list.open(QIODevice::ReadOnly)) {
            listed = false;
            break;
        }
        for (const QByteArray& word : list.readAll().split(' ')) {
            ProcStat st;
            if (!word.trimmed().isEmpty() && readStat(pid_t(word.trimmed().toInt()), st))
                children.push_back(st);
        }
    }
    if (tasks)
        ::closedir(tasks);
    if (listed)
        return children;
    children.clear();
    const pid_t self = ::getpid();
    for (const ProcStat& st : allProcesses())
        if (st.ppid == self)
            children.push_back(st);
    return children;
}

// Our children that no start of ours made: they were there before a start and
// are none of its business. Empty, without a look, when we have no child.
Children childrenBefore()
{
    Children before;
    if (!haveChildren())
        return before;
    for (const ProcStat& st : ourChildren())
        before.emplace_back(st.pid, st.started);
    return before;
}

bool isLiveLeader(pid_t pid)
{
    const auto& live = liveStarts();
    return std::any_of(live.begin(), live.end(), [&](const LiveStart& l) { return l.leader == pid; });
}

// Whether a start can have left anything: whatever it left lives below a child
// of ours (we are its subreaper) that was not there before it and is no other
// start's leader. Without such a child /proc is not searched.
bool mayHaveLeftovers(const Children& before)
{
    if (!haveChildren())
        return false;
    for (const ProcStat& st : ourChildren()) {
        if (std::find(before.begin(), before.end(), std::pair {st.pid, st.started}) == before.end()
            && !isLiveLeader(st.pid))
            return true;
    }
    return false;
}

// Ends what a start left once its leader was reaped. We are the subreaper of
// every process our starts make, so whatever is left of one lives below a child
// that we did not start: a process adopted during the start, whatever it did
// to its environment, session or group. Those children and everything below
// them are ended, except children that were there before the start, other
// starts' leaders, and adopted ones that carry another running start's mark.
// SIGTERM first, SIGKILL once `graceMs` passed; adopted ones are reaped.
// Where nothing can be left, /proc is not searched. Returns how many
// processes it found.
int endLeftovers(const Children& before, const QByteArray& marker, int graceMs)
{
    if (!mayHaveLeftovers(before))
        return 0;
    const pid_t self = ::getpid();
    QList<pid_t> seen;
    timespec start {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        const std::vector<ProcStat> all = allProcesses();
        QList<pid_t> step; // this start's leftovers, parents before their children
        for (const ProcStat& st : all) {
            if (st.ppid != self)
                continue;
            if (std::find(before.begin(), before.end(), std::pair {st.pid, st.started}) != before.end())
                continue;
            if (isLiveLeader(st.pid))
                continue;
            const auto& live = liveStarts();
            if (live.size() > 0 && st.state != 'Z') {
                const QByteArray mark = launchMarkOf(st.pid);
                if (!mark.isEmpty() && mark != marker
                    && std::any_of(live.begin(), live.end(), [&](const LiveStart& l) { return l.marker == mark; }))
                    continue;
            }
            if (st.state == 'Z') {
                ::waitpid(st.pid, nullptr, WNOHANG);
                continue;
            }
            step << st.pid;
        }
        for (qsizetype i = 0; i < step.size(); ++i)
            for (const ProcStat& st : all)
                if (st.ppid == step[i] && st.state != 'Z' && !step.contains(st.pid))
                    step << st.pid;
        if (step.isEmpty())
            break;
        for (pid_t pid : std::as_const(step))
            if (!seen.contains(pid))
                seen << pid;
        timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const qint64 ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        const int sig = ms < graceMs ? SIGTERM : SIGKILL;
        for (pid_t pid : std::as_const(step))
            ::kill(pid, sig);
        const timespec pause {0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    return int(seen.size());
}

} // namespace

struct StepProcess::Impl {
    QString currentDir, applicationName, parameters;
    bool finished = false;
    bool working = false;
    int resultCode = 0;
    qint64 pid = 0;
    std::unique_ptr<process::Process> current;
    // Processes left behind by a new start while still running; dropped once they end.
    std::vector<std::unique_ptr<process::Process>> left;

    bool exitedNormally = false;
    int exitStatus = 0;
    int exitSignal = 0;
    bool terminating = false;
    quint64 starts = 0; // tells a queued end of a failed start from a later start

    QStringList environment;
    QByteArray marker; // "QUORVEL_LAUNCH=..." of the current start
    Children before;   // our children that were there before it
    int reportFd = -1; // read end of quorvel-batch's report
    QByteArray report;
    int leftovers = 0;

    void readReport()
    {
        if (reportFd < 0)
            return;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(reportFd, buf, sizeof buf)) > 0)
            report.append(buf, int(n));
        ::close(reportFd);
        reportFd = -1;
    }
};

StepProcess::StepProcess(QObject* owner)
    : QObject(owner),
      d(std::make_unique<Impl>())
{
}

StepProcess::~StepProcess()
{
    // The launcher goes with its owner; a process it still watches goes too,
    // so no optimizer keeps writing to the database after the program ended.
    // Its owner is already half gone: nobody is told.
    blockSignals(true);
    if (d->working)
        terminate();
    if (d->reportFd >= 0)
        ::close(d->reportFd);
    for (const auto& l : d->left)
        forgetStart(pid_t(l->processId()));
}

QString StepProcess::currentDir() const
{
    return d->currentDir;
}
void StepProcess::setCurrentDir(const QString& dir)
{
    d->currentDir = dir;
}
QString StepProcess::applicationName() const
{
    return d->applicationName;
}
void StepProcess::setApplicationName(const QString& name)
{
    d->applicationName = name;
}
QString StepProcess::parameters() const
{
    return d->parameters;
}
void StepProcess::setParameters(const QString& params)
{
    d->parameters = params;
}
bool StepProcess::isFinished() const
{
    return d->finished;
}
bool StepProcess::isWorking() const
{
    return d->working;
}
int StepProcess::resultCode() const
{
    return d->resultCode;
}
bool StepProcess::exitedNormally() const
{
    return d->exitedNormally;
}
int StepProcess::exitStatus() const
{
    return d->exitStatus;
}
int StepProcess::exitSignal() const
{
    return d->exitSignal;
}
qint64 StepProcess::processId() const
{
    return d->pid;
}
void StepProcess::setEnvironment(const QStringList& entries)
{
    d->environment = entries;
}
QStringList StepProcess::environment() const
{
    return d->environment;
}
int StepProcess::leftoversEnded() const
{
    return d->leftovers;
}

QList<StepProcess::ProgramEnd> StepProcess::programEnds() const
{
    QList<ProgramEnd> ends;
    for (const QByteArray& line : d->report.split('\n')) {
        // "exit N NAME", "signal N NAME", "notfound N NAME"
        const int a = line.indexOf(' ');
        const int b = a < 0 ? -1 : line.indexOf(' ', a + 1);
        if (b < 0)
            continue;
        ProgramEnd e;
        const QByteArray how = line.left(a);
        e.how = how == "exit" ? ProgramEnd::Exited : how == "signal" ? ProgramEnd::Signalled : ProgramEnd::NotStarted;
        e.code = line.mid(a + 1, b - a - 1).toInt();
        e.program = QString::fromLocal8Bit(line.mid(b + 1));
        ends << e;
    }
    return ends;
}

QString StepProcess::commandLine(const QString& applicationName, const QString& parameters)
{
    return QLatin1Char('"') + applicationName + QLatin1String("\" ") + parameters;
}

void StepProcess::setBatchInterpreter(const QString& path)
{
    interpreterOverride() = path;
}

QString StepProcess::batchInterpreter()
{
    if (!interpreterOverride().isEmpty())
        return interpreterOverride();
    return QString::fromLocal8Bit(batch::interpreterPath().c_str());
}

void StepProcess::setPidfdWatch(bool allowed)
{
    process::Process::setPidfdWatch(allowed);
}

QStringList StepProcess::argumentsFor(const QString& applicationName, const QString& parameters)
{
    QStringList args;
    for (const std::string& w : batch::splitWords(local8(parameters)))
        args << QString::fromLocal8Bit(w.c_str());
    // A relative name is taken from the caller's folder, not from currentDir,
    // as Windows does; a bare program name is looked up on PATH.
    QString app = applicationName;
    const bool batchFile = batch::isBatchFile(local8(app));
    if (batchFile || app.contains(QLatin1Char('/')))
        app = QFileInfo(app).absoluteFilePath();
    args.prepend(app);
    if (batchFile)
        args.prepend(batchInterpreter());
    return args;
}

// Started over while the last process still runs: it is no longer watched,
// only reaped once it ends.
void StepProcess::leaveRunning()
{
    if (!d->current || !d->current->isRunning())
        return;
    process::Process* p = d->current.get();
    disconnect(p, nullptr, this, nullptr);
    connect(p, &process::Process::finished, this, [this, p] {
        forgetStart(pid_t(p->processId()));
        const auto it = std::find_if(d->left.begin(), d->left.end(), [p](const auto& l) { return l.get() == p; });
        if (it != d->left.end()) {
            it->release()->deleteLater();
            d->left.erase(it);
        }
    });
    d->left.push_back(std::move(d->current));
}

void StepProcess::start()
{
    ++d->starts;
    d->finished = false;
    d->working = false;
    leaveRunning();

    const QStringList args = argumentsFor(d->applicationName, d->parameters);
    const bool batchFile = batch::isBatchFile(local8(d->applicationName));
    // A missing batch file fails the start, as it would on Windows, rather
    // than starting an interpreter that only complains.
    if (batchFile && ::access(args.at(1).toLocal8Bit().constData(), R_OK) != 0) {
        failedToStart(errno);
        return;
    }

    becomeSubreaper();
    d->before = childrenBefore();
    d->report.clear();
    d->leftovers = 0;
    if (d->reportFd >= 0) {
        ::close(d->reportFd);
        d->reportFd = -1;
    }
    d->marker = QByteArrayLiteral("QUORVEL_LAUNCH=") + QByteArray::number(qint64(::getpid())) + '-'
        + QByteArray::number(++launchCounter);

    if (!spawn(args, batchFile))
        return;
    d->resultCode = -1;
    d->pid = d->current->processId();
    liveStarts().push_back({pid_t(d->pid), d->marker});
    d->working = true;
    d->exitedNormally = false;
    d->exitStatus = d->exitSignal = 0;
}

// The process in its own group, with the caller's environment, ours on top,
// then this start's mark; a batch file's interpreter gets the report pipe.
bool StepProcess::spawn(const QStringList& args, bool batchFile)
{
    QStringList overrides = d->environment;
    overrides << QString::fromLocal8Bit(d->marker);
    int report[2] = {-1, -1};
    if (batchFile && ::pipe2(report, O_CLOEXEC) == 0)
        overrides << QStringLiteral("QUORVEL_BATCH_REPORT_FD=%1").arg(kReportFd);

    auto p = std::make_unique<process::Process>(this);
    p->setProgram(args.first());
    p->setArguments(args.mid(1));
    p->setWorkingDirectory(d->currentDir);
    p->setEnvironment(overrides);
    // Its own process group, so terminate() reaches everything it starts.
    p->setOwnProcessGroup(true);
    // No handles are inherited beyond the standard three and the report's.
    if (report[1] >= 0)
        p->passDescriptor(report[1], kReportFd);
    const bool started = p->start();
    if (report[1] >= 0)
        ::close(report[1]);
    if (!started) {
        if (report[0] >= 0)
            ::close(report[0]);
        failedToStart(p->error());
        return false;
    }
    if (report[0] >= 0) {
        d->reportFd = report[0];
        ::fcntl(d->reportFd, F_SETFL, ::fcntl(d->reportFd, F_GETFL) | O_NONBLOCK);
    }
    connect(p.get(), &process::Process::finished, this, [this] { ended(); });
    // The last one may be the sender of the signal this start came from.
    if (d->current)
        d->current.release()->deleteLater();
    d->current = std::move(p);
    return true;
}

// The leader is reaped: what it left is ended, then the owner is told.
void StepProcess::ended()
{
    const process::Process& p = *d->current;
    forgetStart(pid_t(p.processId()));
    d->leftovers = endLeftovers(d->before, d->marker, d->terminating ? 0 : kTerminateGraceMs);
    d->readReport();
    // Reaped elsewhere (ECHILD): gone, but how it ended is unknown.
    d->exitedNormally = p.exitStatus() == process::Process::ExitStatus::NormalExit;
    d->exitStatus = d->exitedNormally ? p.exitCode() : 0;
    d->exitSignal = d->exitedNormally ? 0 : p.exitSignal();
    d->finished = true;
    d->working = false;
    Q_EMIT finished();
}

// Nothing runs, yet the owner hears of the end as of any other, once it is
// back in the event loop: no caller waits for an end that never comes.
void StepProcess::failedToStart(int error)
{
    d->resultCode = error;
    d->finished = true;
    d->working = false;
    QMetaObject::invokeMethod(
        this,
        [this, start = d->starts] {
            if (d->starts == start)
                Q_EMIT finished();
        },
        Qt::QueuedConnection);
}

void StepProcess::terminate()
{
    if (!d->working)
        return;
    // The leader is not reaped before SIGKILL went to its group, so the group's
    // id cannot have been reused: this reaches only what is left of our own
    // group; endLeftovers the rest.
    d->terminating = true;
    d->current->stop(kTerminateGraceMs);
    d->terminating = false;
}

} // namespace launcher
