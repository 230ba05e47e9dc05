#include "launcher/tvekappexec.h"

#include "batch/batchline.h"
#include "batch/helperpath.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <QAtomicInteger>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <vector>

extern char** environ;

namespace {

QString& interpreterOverride()
{
    static QString path;
    return path;
}

bool& pidfdAllowed()
{
    static bool allowed = true;
    return allowed;
}

// How long terminate() lets the group end on SIGTERM before SIGKILL.
constexpr int kTerminateGraceMs = 2000;

int openPidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    if (!pidfdAllowed()) return -1;
    return int(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by nature
#else
    Q_UNUSED(pid);
    return -1;
#endif
}

std::string local8(const QString& s) { return s.toLocal8Bit().toStdString(); }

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
    unsigned long long started = 0;   // clock ticks after boot: tells a reused pid apart
};

bool readStat(pid_t pid, ProcStat& out)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    // The name may hold blanks and parentheses: the fields start after the last ')'.
    const char* close = std::strrchr(buf, ')');
    if (!close) return false;
    int ppid = 0;
    char state = '?';
    unsigned long long started = 0;
    if (std::sscanf(close + 1, " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                    &state, &ppid, &started) != 3)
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
            if (pid > 0 && *end == '\0' && readStat(pid_t(pid), st)) all.push_back(st);
        }
        ::closedir(proc);
    }
    return all;
}

QByteArray launchMarkOf(pid_t pid)
{
    QFile env(QStringLiteral("/proc/%1/environ").arg(pid));
    if (!env.open(QIODevice::ReadOnly)) return {};
    for (const QByteArray& entry : env.readAll().split('\0'))
        if (entry.startsWith("QUORVEL_LAUNCH=")) return entry;
    return {};
}

// Whether this process has any child at all, reaped or not: one system call.
bool haveChildren()
{
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 || errno != ECHILD;
}

// The starts of this process still running (their leaders, not reaped yet) and
// their marks; what they started is theirs, not another start's leftover.
struct LiveStart { pid_t leader; QByteArray marker; };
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

// Our children that no start of ours made: they were there before a start and
// are none of its business. Empty, without a search, when we have no child.
Children childrenBefore()
{
    Children before;
    if (!haveChildren()) return before;
    const pid_t self = ::getpid();
    for (const ProcStat& st : allProcesses())
        if (st.ppid == self) before.emplace_back(st.pid, st.started);
    return before;
}

// Ends what a start left once its leader was reaped. We are the subreaper of
// every process our starts make, so whatever is left of one lives below a child
// that we did not start: a process adopted during the start, whatever it did
// to its environment, session or group. Those children and everything below
// them are ended, except children that were there before the start, other
// starts' leaders, and adopted ones that carry another running start's mark.
// SIGTERM first, SIGKILL once `graceMs` passed; adopted ones are reaped.
// Without any child of ours nothing can be left, and /proc is not searched.
// Returns how many processes it found.
int endLeftovers(const Children& before, const QByteArray& marker, int graceMs)
{
    if (!haveChildren()) return 0;
    const pid_t self = ::getpid();
    QList<pid_t> seen;
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        const std::vector<ProcStat> all = allProcesses();
        QList<pid_t> step;   // this start's leftovers, parents before their children
        for (const ProcStat& st : all) {
            if (st.ppid != self) continue;
            if (std::find(before.begin(), before.end(), std::pair{st.pid, st.started}) != before.end()) continue;
            const auto& live = liveStarts();
            if (std::any_of(live.begin(), live.end(), [&](const LiveStart& l) { return l.leader == st.pid; })) continue;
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
                if (st.ppid == step[i] && st.state != 'Z' && !step.contains(st.pid)) step << st.pid;
        if (step.isEmpty()) break;
        for (pid_t pid : std::as_const(step))
            if (!seen.contains(pid)) seen << pid;
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const qint64 ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        const int sig = ms < graceMs ? SIGTERM : SIGKILL;
        for (pid_t pid : std::as_const(step)) ::kill(pid, sig);
        const timespec pause{0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    return int(seen.size());
}

} // namespace

struct TvekAppExec::Impl {
    QString FCurrentDir, FApplicationName, FParameters;
    ShowTypeKind FShowType = ShowNormal;
    bool Ffinished = false;
    bool Fworking = false;
    int FResultCode = 0;
    qint64 apid = -99;
    QTimer* Ftimer = nullptr;

    int pidfd = -1;
    QSocketNotifier* notifier = nullptr;
    bool exitedNormally = false;
    int exitStatus = 0;
    int exitSignal = 0;

    QStringList environment;
    QByteArray marker;       // "QUORVEL_LAUNCH=..." of the current start
    Children before;         // our children that were there before it
    int reportFd = -1;       // read end of quorvel-batch's report
    QByteArray report;
    int leftovers = 0;

    // Children left behind by a new Execute while still running; reaped when they end.
    struct Left { pid_t pid; int pidfd; QSocketNotifier* notifier; };
    std::vector<Left> left;

    void stopWatching()
    {
        Ftimer->stop();
        if (notifier) {
            notifier->setEnabled(false);
            notifier->deleteLater();
            notifier = nullptr;
        }
        if (pidfd >= 0) {
            ::close(pidfd);
            pidfd = -1;
        }
    }

    void readReport()
    {
        if (reportFd < 0) return;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(reportFd, buf, sizeof buf)) > 0) report.append(buf, int(n));
        ::close(reportFd);
        reportFd = -1;
    }

    void record(int st)
    {
        exitedNormally = WIFEXITED(st);
        exitStatus = exitedNormally ? WEXITSTATUS(st) : 0;
        exitSignal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    }

    void reapLeft()
    {
        for (auto it = left.begin(); it != left.end();) {
            int st = 0;
            const pid_t r = ::waitpid(it->pid, &st, WNOHANG);
            if (r == 0) { ++it; continue; }
            if (it->notifier) {
                it->notifier->setEnabled(false);
                it->notifier->deleteLater();
            }
            if (it->pidfd >= 0) ::close(it->pidfd);
            forgetStart(it->pid);
            it = left.erase(it);
        }
    }
};

TvekAppExec::TvekAppExec(QObject* owner)
    : QObject(owner), d(std::make_unique<Impl>())
{
    d->Ftimer = new QTimer(this);
    d->Ftimer->setInterval(100);
    connect(d->Ftimer, &QTimer::timeout, this, [this] { watch(); });
}

TvekAppExec::~TvekAppExec()
{
    // The component goes with its owner; a process it still watches goes too,
    // so no optimizer keeps writing to the database after the program ended.
    // Its owner is already half gone: nobody is told.
    blockSignals(true);
    if (d->Fworking) terminate();
    d->stopWatching();
    for (const Impl::Left& l : d->left) {
        if (l.pidfd >= 0) ::close(l.pidfd);
        ::waitpid(l.pid, nullptr, WNOHANG);
        forgetStart(l.pid);
    }
}

QString TvekAppExec::CurrentDir() const { return d->FCurrentDir; }
void TvekAppExec::setCurrentDir(const QString& dir) { d->FCurrentDir = dir; }
QString TvekAppExec::ApplicationName() const { return d->FApplicationName; }
void TvekAppExec::setApplicationName(const QString& name) { d->FApplicationName = name; }
QString TvekAppExec::Parameters() const { return d->FParameters; }
void TvekAppExec::setParameters(const QString& params) { d->FParameters = params; }
TvekAppExec::ShowTypeKind TvekAppExec::ShowType() const { return d->FShowType; }
void TvekAppExec::setShowType(ShowTypeKind type) { d->FShowType = type; }
bool TvekAppExec::finished() const { return d->Ffinished; }
bool TvekAppExec::working() const { return d->Fworking; }
int TvekAppExec::ResultCode() const { return d->FResultCode; }
unsigned TvekAppExec::ExitCode() const { return 0; }
bool TvekAppExec::exitedNormally() const { return d->exitedNormally; }
int TvekAppExec::exitStatus() const { return d->exitStatus; }
int TvekAppExec::exitSignal() const { return d->exitSignal; }
qint64 TvekAppExec::processId() const { return d->apid; }
void TvekAppExec::setEnvironment(const QStringList& entries) { d->environment = entries; }
QStringList TvekAppExec::environment() const { return d->environment; }
int TvekAppExec::leftoversEnded() const { return d->leftovers; }

QList<TvekAppExec::ProgramEnd> TvekAppExec::programEnds() const
{
    QList<ProgramEnd> ends;
    for (const QByteArray& line : d->report.split('\n')) {
        // "exit N NAME", "signal N NAME", "notfound N NAME"
        const int a = line.indexOf(' ');
        const int b = a < 0 ? -1 : line.indexOf(' ', a + 1);
        if (b < 0) continue;
        ProgramEnd e;
        const QByteArray how = line.left(a);
        e.how = how == "exit" ? ProgramEnd::Exited : how == "signal" ? ProgramEnd::Signalled : ProgramEnd::NotStarted;
        e.code = line.mid(a + 1, b - a - 1).toInt();
        e.program = QString::fromLocal8Bit(line.mid(b + 1));
        ends << e;
    }
    return ends;
}

int TvekAppExec::showModeOf(ShowTypeKind type)
{
    static const int modes[] = {0, 6, 9, 5, 3, 2, 7, 8, 4, 1};
    return (type >= Hide && type <= ShowNormal) ? modes[type] : 1;
}

QString TvekAppExec::commandLine(const QString& applicationName, const QString& parameters)
{
    return QLatin1Char('"') + applicationName + QLatin1String("\" ") + parameters;
}

void TvekAppExec::setBatchInterpreter(const QString& path) { interpreterOverride() = path; }

QString TvekAppExec::batchInterpreter()
{
    if (!interpreterOverride().isEmpty()) return interpreterOverride();
    return QString::fromLocal8Bit(batch::interpreterPath().c_str());
}

void TvekAppExec::setPidfdWatch(bool allowed) { pidfdAllowed() = allowed; }

QStringList TvekAppExec::argumentsFor(const QString& applicationName, const QString& parameters)
{
    QStringList args;
    for (const std::string& w : batch::splitWords(local8(parameters)))
        args << QString::fromLocal8Bit(w.c_str());
    // A relative name is taken from the caller's folder, not from CurrentDir,
    // as Windows does; a bare program name is looked up on PATH.
    QString app = applicationName;
    const bool batchFile = batch::isBatchFile(local8(app));
    if (batchFile || app.contains(QLatin1Char('/'))) app = QFileInfo(app).absoluteFilePath();
    args.prepend(app);
    if (batchFile) args.prepend(batchInterpreter());
    return args;
}

void TvekAppExec::Execute()
{
    d->Ffinished = false;
    d->Fworking = false;
    if (d->apid > 0 && (d->notifier || d->Ftimer->isActive())) {
        // Started over while the last process still runs: it is no longer
        // watched, only reaped once it ends.
        Impl::Left l{pid_t(d->apid), d->pidfd, d->notifier};
        if (l.notifier) {
            disconnect(l.notifier, nullptr, this, nullptr);
            connect(l.notifier, &QSocketNotifier::activated, this, [this] { d->reapLeft(); });
        }
        d->pidfd = -1;
        d->notifier = nullptr;
        d->Ftimer->stop();
        d->left.push_back(l);
    }
    d->reapLeft();

    const QStringList args = argumentsFor(d->FApplicationName, d->FParameters);

    // A missing batch file fails the start, as it would on Windows, rather
    // than starting an interpreter that only complains.
    if (batch::isBatchFile(local8(d->FApplicationName))
        && ::access(args.at(1).toLocal8Bit().constData(), R_OK) != 0) {
        d->FResultCode = errno;
        return;
    }

    becomeSubreaper();
    d->before = childrenBefore();
    d->report.clear();
    d->leftovers = 0;
    if (d->reportFd >= 0) { ::close(d->reportFd); d->reportFd = -1; }
    const bool batchFile = batch::isBatchFile(local8(d->FApplicationName));

    // The caller's environment, then ours on top, then this start's mark.
    d->marker = QByteArrayLiteral("QUORVEL_LAUNCH=") + QByteArray::number(qint64(::getpid())) + '-'
                + QByteArray::number(++launchCounter);
    std::vector<std::string> envStore;
    QStringList overrides = d->environment;
    overrides << QString::fromLocal8Bit(d->marker);
    if (batchFile) overrides << QStringLiteral("QUORVEL_BATCH_REPORT_FD=%1").arg(kReportFd);
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const QString& o : std::as_const(overrides))
            replaced = replaced || local8(o.section(QLatin1Char('='), 0, 0)) == name;
        if (!replaced) envStore.push_back(entry);
    }
    for (const QString& o : std::as_const(overrides)) envStore.push_back(local8(o));
    std::vector<char*> envp;
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    int report[2] = {-1, -1};
    if (batchFile && ::pipe2(report, O_CLOEXEC) == 0 && report[1] == kReportFd) {
        // dup2 onto itself would keep close-on-exec.
        const int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, kReportFd + 1);
        ::close(report[1]);
        report[1] = moved;
    }

    std::vector<std::string> argStore;
    for (const QString& a : args) argStore.push_back(local8(a));
    std::vector<char*> argv;
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string prog = argStore.front();
    const std::string dir = local8(d->FCurrentDir);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    // No handles are inherited beyond the standard three and the report's.
    if (report[1] >= 0) {
        posix_spawn_file_actions_adddup2(&actions, report[1], kReportFd);
        posix_spawn_file_actions_addclosefrom_np(&actions, kReportFd + 1);
    } else {
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Its own process group, so terminate() reaches everything it starts.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK
                                        | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const bool search = !prog.empty() && prog.find('/') == std::string::npos;
    const int err = search
        ? ::posix_spawnp(&pid, prog.c_str(), &actions, &attr, argv.data(), envp.data())
        : ::posix_spawn(&pid, prog.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (report[1] >= 0) ::close(report[1]);
    if (err != 0 && report[0] >= 0) ::close(report[0]);
    if (err == 0 && report[0] >= 0) {
        d->reportFd = report[0];
        ::fcntl(d->reportFd, F_SETFL, ::fcntl(d->reportFd, F_GETFL) | O_NONBLOCK);
    }

    if (err != 0) {
        d->FResultCode = err;
        return;
    }
    d->FResultCode = -1;
    d->apid = pid;
    liveStarts().push_back({pid, d->marker});
    d->Fworking = true;
    d->exitedNormally = false;
    d->exitStatus = d->exitSignal = 0;

    d->pidfd = openPidfd(pid);
    if (d->pidfd >= 0) {
        // The end wakes the event loop at once.
        d->notifier = new QSocketNotifier(d->pidfd, QSocketNotifier::Read, this);
        connect(d->notifier, &QSocketNotifier::activated, this, [this] { watch(); });
    } else {
        d->Ftimer->start();
    }
}

void TvekAppExec::watch()
{
    if (!d->Fworking) return;
    const pid_t pid = pid_t(d->apid);
    // Look without reaping: a leader that still runs is left alone.
    siginfo_t info{};
    const int r = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == 0) {
        d->Ffinished = false;
        return;
    }
    if (r < 0 && errno == EINTR) return;
    if (r < 0) {
        forgetStart(pid);
        d->leftovers = endLeftovers(d->before, d->marker, kTerminateGraceMs);
        ended(false, 0);
        return;
    }
    int st = 0;
    pid_t w;
    while ((w = ::waitpid(pid, &st, 0)) < 0 && errno == EINTR) {}
    forgetStart(pid);
    d->leftovers = endLeftovers(d->before, d->marker, kTerminateGraceMs);
    ended(w == pid, st);
}

// `reaped` false: reaped elsewhere (ECHILD), so it is gone but how it ended is unknown.
void TvekAppExec::ended(bool reaped, int st)
{
    d->readReport();
    if (reaped) {
        d->record(st);
    } else {
        d->exitedNormally = true;
        d->exitStatus = -1;
        d->exitSignal = 0;
    }
    d->stopWatching();
    d->Ffinished = true;
    d->Fworking = false;
    Q_EMIT processEnded();
}

namespace {

// Waits up to ms for the child to end, without reaping it; true if it ended.
bool waitForEnd(pid_t pid, int pidfd, int ms)
{
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        int r;
        while ((r = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {}
        return r > 0;
    }
    for (int waited = 0; waited <= ms; waited += 10) {
        siginfo_t info{};
        if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
        if (info.si_pid == pid) return true;
        const timespec ten{0, 10 * 1000 * 1000};
        ::nanosleep(&ten, nullptr);
    }
    return false;
}

} // namespace

void TvekAppExec::terminate()
{
    if (!d->Fworking) return;
    const pid_t pid = pid_t(d->apid);
    ::kill(-pid, SIGTERM);
    waitForEnd(pid, d->pidfd, kTerminateGraceMs);
    // The leader is not reaped yet, so the group's id cannot have been reused:
    // this reaches only what is left of our own group; endLeftovers the rest.
    ::kill(pid, SIGKILL);
    ::kill(-pid, SIGKILL);
    waitForEnd(pid, d->pidfd, kTerminateGraceMs);
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &st, 0)) < 0 && errno == EINTR) {}
    forgetStart(pid);
    d->leftovers = endLeftovers(d->before, d->marker, 0);
    ended(r == pid, st);
}
