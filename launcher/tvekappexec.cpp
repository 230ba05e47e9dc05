#include "launcher/tvekappexec.h"

#include "batch/batchline.h"
#include "batch/helperpath.h"

#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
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
    // No handles are inherited beyond the standard three.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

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
        ? ::posix_spawnp(&pid, prog.c_str(), &actions, &attr, argv.data(), environ)
        : ::posix_spawn(&pid, prog.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);

    if (err != 0) {
        d->FResultCode = err;
        return;
    }
    d->FResultCode = -1;
    d->apid = pid;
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
    int st = 0;
    const pid_t r = ::waitpid(pid_t(d->apid), &st, WNOHANG);
    if (r == 0) {
        d->Ffinished = false;
        return;
    }
    if (r < 0 && errno == EINTR) return;
    ended(r > 0, st);
}

// `reaped` false: reaped elsewhere (ECHILD), so it is gone but how it ended is unknown.
void TvekAppExec::ended(bool reaped, int st)
{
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
    // this reaches only what is left of our own group.
    ::kill(-pid, SIGKILL);
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &st, 0)) < 0 && errno == EINTR) {}
    ended(r == pid, st);
}
