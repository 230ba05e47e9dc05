/*
 * Starts a child process, captures its output and reports its end by a signal or a blocking wait.
 * start() gathers everything in a Launch and hands it to forkAndExec when the child is to end with
 * its parent, else to spawn. A pidfd notifier, or a timer where there is none, calls check(),
 * which reaps the child and lets reaped() record the status and emit finished. Until then the
 * ended child keeps its pid reserved, which kill() and stop() rely on. Notifiers, waits and
 * reaped() all drain the output pipes.
 */
#include "process/process.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

extern char** environ;

namespace process {

namespace {

// One switch for all Process objects, set by setPidfdWatch; it is read when a child is started.
bool& pidfdAllowed()
{
    static bool allowed = true;
    return allowed;
}

// Returns -1 when pidfds are switched off or the system has none; start() then falls back to the
// timer.
int openPidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    if (!pidfdAllowed())
        return -1;
    return int(::syscall(SYS_pidfd_open, pid, 0)); // close-on-exec by nature
#else
    Q_UNUSED(pid);
    return -1;
#endif
}

std::string local8(const QString& s)
{
    return s.toLocal8Bit().toStdString();
}

// Our environment with `overrides` on top.
std::vector<std::string> environmentWith(const QStringList& overrides)
{
    std::vector<std::string> out;
    std::vector<std::string> names;
    // "A=1" gives the name "A".
    for (const QString& o : overrides)
        names.push_back(local8(o.section(QLatin1Char('='), 0, 0)));
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        // getenv takes the first match, so an inherited entry left in front would hide its
        // override.
        if (std::find(names.begin(), names.end(), name) == names.end())
            out.push_back(entry);
    }
    for (const QString& o : overrides)
        out.push_back(local8(o));
    return out;
}

// The result points into `strings`, which must outlive it and stay unchanged. The closing null is
// the end mark that exec requires.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> p;
    for (std::string& s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    // Makes a second call on the same variable do nothing.
    fd = -1;
}

// The read end of a captured output and what came through it.
struct Pipe {
    int fd = -1;
    bool atEnd = false;
    QSocketNotifier* notifier = nullptr;
    // Survives close(), so the output can still be read after the process has ended.
    QByteArray bytes;

    bool open() const { return fd >= 0 && !atEnd; }
    // Appends what the pipe holds now.
    void drain()
    {
        if (!open())
            return;
        char buf[4096];
        // Reads until the pipe is empty and relies on the O_NONBLOCK that start() sets; on a
        // blocking pipe this would wait for the child. An empty pipe leaves the loop with n < 0
        // and does not count as its end.
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                bytes.append(buf, int(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0) {
                atEnd = true;
                // A pipe at its end stays readable, so the notifier would fire without pause.
                if (notifier)
                    notifier->setEnabled(false);
            }
            return;
        }
    }
    void close()
    {
        if (notifier) {
            notifier->setEnabled(false);
            notifier->deleteLater();
            notifier = nullptr;
        }
        closeFd(fd);
        atEnd = false;
    }
};

qint64 msSince(const timespec& start)
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative: from 1.9 s to 3.1 s gives 2000 - 800 = 1200 ms.
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// Everything the child needs, made before it is started: after fork only
// async-signal-safe calls are allowed.
struct Launch {
    std::string program;
    // argv and envp point into these strings, so a Launch must not be copied or its stores changed
    // once the pointers are taken.
    std::vector<std::string> argStore, envStore;
    std::vector<char*> argv, envp;
    std::string dir;
    int in = -1;            // -1: ours
    int out = -1, err = -1; // -1: ours
    // The descriptor here and the number the child sees it under; -1 for none.
    int passed = -1, passedAs = -1;
    bool ownGroup = false;
    bool search = false;
};

// The child's side of a fork: only system calls, then exec; the error
// number goes back through `report` if it fails.
[[noreturn]] void childAfterFork(const Launch& l, pid_t parent, int report)
{
    if (l.ownGroup)
        ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that ended before the prctl took effect sends no signal any more; the changed
    // parent pid shows it.
    if (::getppid() != parent)
        ::_exit(128 + SIGTERM);
    sigset_t none;
    sigemptyset(&none);
    // Ignored signals and the signal mask would otherwise be inherited through exec.
    for (int s = 1; s < NSIG; ++s)
        ::signal(s, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Holds the first error; the steps after it are skipped.
    int e = 0;
    if (!l.dir.empty() && ::chdir(l.dir.c_str()) != 0)
        e = errno;
    if (e == 0 && l.in >= 0 && ::dup2(l.in, STDIN_FILENO) < 0)
        e = errno;
    if (e == 0 && l.out >= 0 && ::dup2(l.out, STDOUT_FILENO) < 0)
        e = errno;
    if (e == 0 && l.err >= 0 && ::dup2(l.err, STDERR_FILENO) < 0)
        e = errno;
    if (e == 0 && l.passed >= 0 && ::dup2(l.passed, l.passedAs) < 0)
        e = errno;
    if (e == 0) {
        // With a descriptor passed as 3, closing starts at 4. `report` stays open for an exec
        // error; being close-on-exec, it vanishes when exec succeeds.
        const unsigned first = l.passedAs >= 0 ? unsigned(l.passedAs + 1) : 3u;
        for (unsigned fd = first; fd < 1024; ++fd)
            if (int(fd) != report)
                ::close(int(fd));
        // The name is looked up in our own PATH, not in one set by the overrides.
        if (l.search)
            ::execvpe(l.program.c_str(), l.argv.data(), l.envp.data());
        else
            ::execve(l.program.c_str(), l.argv.data(), l.envp.data());
        e = errno;
    }
    [[maybe_unused]] const ssize_t w = ::write(report, &e, sizeof e);
    ::_exit(127);
}

// Returns 0 or an error number, and sets `pid` only on success. It waits until the child has
// reached exec or failed.
int forkAndExec(const Launch& l, pid_t* pid)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return errno;
    // The report descriptor must not be one the child takes over.
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        const int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        return e;
    }
    if (child == 0) {
        ::close(report[0]);
        childAfterFork(l, parent, report[1]);
    }
    ::close(report[1]);
    // Done on both sides, so the group exists no matter which process runs first. It may fail once
    // the child has called exec, which is harmless as the child has set the group by then.
    if (l.ownGroup)
        ::setpgid(child, child);
    int e = 0;
    ssize_t n;
    // A successful exec closes the pipe and gives 0 bytes; a failure gives the error number.
    while ((n = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {}
    ::close(report[0]);
    if (n == sizeof e && e != 0) {
        // No Process will ever track this child, so it is reaped here and leaves no zombie.
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
        return e;
    }
    *pid = child;
    return 0;
}

int spawn(const Launch& l, pid_t* pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!l.dir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, l.dir.c_str());
    if (l.in >= 0)
        posix_spawn_file_actions_adddup2(&actions, l.in, STDIN_FILENO);
    if (l.out >= 0)
        posix_spawn_file_actions_adddup2(&actions, l.out, STDOUT_FILENO);
    if (l.err >= 0)
        posix_spawn_file_actions_adddup2(&actions, l.err, STDERR_FILENO);
    if (l.passed >= 0)
        posix_spawn_file_actions_adddup2(&actions, l.passed, l.passedAs);
    // The actions run in the order they were added, so the closing must come after the
    // duplications that still need the higher descriptors.
    posix_spawn_file_actions_addclosefrom_np(&actions, l.passedAs >= 0 ? l.passedAs + 1 : 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Same clean start as in childAfterFork: nothing blocked, every signal at its default action.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (l.ownGroup) {
        // Group 0 means a new group whose id is the child's pid; terminate() and kill() address it
        // by the negative pid.
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);
    const int err = l.search ? ::posix_spawnp(pid, l.program.c_str(), &actions, &attr, l.argv.data(), l.envp.data())
                             : ::posix_spawn(pid, l.program.c_str(), &actions, &attr, l.argv.data(), l.envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return err;
}

} // namespace

struct Process::Impl {
    // The settings down to endWithParent last from one start to the next; what follows them
    // describes the current or last run.
    QString program, dir;
    QStringList arguments, environment;
    bool stdinNull = false;
    Output out = Output::Inherit, err = Output::Inherit;
    // When set, it takes both outputs and overrides `out` and `err`.
    int outputFd = -1;
    int passed = -1, passedAs = -1;
    bool ownGroup = false, endWithParent = false;

    int error = 0;
    bool chdirFailed = false;
    pid_t pid = 0;
    bool running = false;
    int pidfd = -1;
    QSocketNotifier* notifier = nullptr;
    QTimer* timer = nullptr;
    Pipe out_, err_;
    ExitStatus exitStatus = ExitStatus::NormalExit;
    int exitCode = 0, exitSignal = 0;
    bool unknown = false;

    void dropNotifier(QSocketNotifier*& n)
    {
        if (n) {
            n->setEnabled(false);
            // Deleted later because check() can be running in a slot of this very notifier.
            n->deleteLater();
            n = nullptr;
        }
    }

    void stopWatching()
    {
        if (timer)
            timer->stop();
        // Goes before the pidfd is closed, so that it never watches a closed or reused number.
        dropNotifier(notifier);
        closeFd(pidfd);
    }

    void drainOutputs()
    {
        // What a grandchild still holds open is not waited for.
        for (Pipe* p : {&out_, &err_}) {
            p->drain();
            p->close();
        }
    }
};

Process::Process(QObject* parent)
    : QObject(parent),
      d(std::make_unique<Impl>())
{
    d->timer = new QTimer(this);
    // Without a pidfd the event loop learns of the end up to about 100 ms late.
    d->timer->setInterval(100);
    connect(d->timer, &QTimer::timeout, this, [this] { check(); });
}

Process::~Process()
{
    if (d->running) {
        // Nobody should receive `finished` from an object that is being destroyed. The wait after
        // the kill reaps the child.
        blockSignals(true);
        kill();
        waitForFinished(-1);
    }
    d->stopWatching();
    d->drainOutputs();
}

void Process::setProgram(const QString& program)
{
    d->program = program;
}
QString Process::program() const
{
    return d->program;
}
void Process::setArguments(const QStringList& arguments)
{
    d->arguments = arguments;
}
QStringList Process::arguments() const
{
    return d->arguments;
}
void Process::setWorkingDirectory(const QString& dir)
{
    d->dir = dir;
}
void Process::setEnvironment(const QStringList& overrides)
{
    d->environment = overrides;
}
QStringList Process::environment() const
{
    return d->environment;
}
void Process::setStandardInputNull(bool null)
{
    d->stdinNull = null;
}
void Process::setStandardOutput(Output output)
{
    d->out = output;
}
void Process::setStandardError(Output output)
{
    d->err = output;
}
// The caller keeps the descriptor: start() does not close it.
void Process::setOutputDescriptor(int fd)
{
    d->outputFd = fd;
}
// Holds one descriptor; a second call replaces the first. The caller's own descriptor is not
// closed.
void Process::passDescriptor(int fd, int childFd)
{
    d->passed = fd;
    d->passedAs = childFd;
}
void Process::setOwnProcessGroup(bool own)
{
    d->ownGroup = own;
}
// Selects the fork path in start(), since posix_spawn has no attribute for a parent-death signal.
void Process::setEndWithParent(bool end)
{
    d->endWithParent = end;
}
int Process::error() const
{
    return d->error;
}
bool Process::isRunning() const
{
    return d->running;
}
qint64 Process::processId() const
{
    // Keeps the last child's number after it was reaped, when the system may already have given it
    // to another process.
    return d->pid;
}
Process::ExitStatus Process::exitStatus() const
{
    return d->exitStatus;
}
int Process::exitCode() const
{
    return d->exitCode;
}
int Process::exitSignal() const
{
    return d->exitSignal;
}
bool Process::endUnknown() const
{
    return d->unknown;
}
void Process::setPidfdWatch(bool allowed)
{
    pidfdAllowed() = allowed;
}

QString Process::errorString() const
{
    if (d->error == 0)
        return QString();
    return QLatin1String(d->chdirFailed ? "chdir: " : "execvp: ") + QString::fromLocal8Bit(std::strerror(d->error));
}

QByteArray Process::readAllStandardOutput()
{
    d->out_.drain();
    // Hands the bytes over and leaves the buffer empty, so each byte is returned once.
    return std::exchange(d->out_.bytes, QByteArray());
}

QByteArray Process::readAllStandardError()
{
    d->err_.drain();
    return std::exchange(d->err_.bytes, QByteArray());
}

bool Process::start()
{
    if (d->running)
        return false;
    d->error = 0;
    d->chdirFailed = false;
    d->unknown = false;
    d->exitStatus = ExitStatus::NormalExit;
    d->exitCode = d->exitSignal = 0;
    // Output of the previous run that was not read yet is lost here.
    d->out_.bytes.clear();
    d->err_.bytes.clear();

    Launch l;
    l.program = local8(d->program);
    // As in a shell, "tool" is searched for in PATH while "./tool" is run as it stands.
    l.search = !l.program.empty() && l.program.find('/') == std::string::npos;
    l.argStore.push_back(l.program);
    for (const QString& a : std::as_const(d->arguments))
        l.argStore.push_back(local8(a));
    // Taken only once the store is complete, since adding strings may move those already there.
    l.argv = pointers(l.argStore);
    l.envStore = environmentWith(d->environment);
    l.envp = pointers(l.envStore);
    l.dir = local8(d->dir);
    l.ownGroup = d->ownGroup;

    // Descriptors the child takes over; ours are closed once it has them.
    std::vector<int> toClose;
    int devNull = -1;
    // Opened at most once and shared by all the streams that need it.
    const auto null = [&] {
        if (devNull < 0) {
            devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            toClose.push_back(devNull);
        }
        return devNull;
    };
    int outRead = -1, errRead = -1;
    const auto channel = [&](Output o, int& readEnd) {
        if (o == Output::Null)
            return null();
        if (o != Output::Capture)
            return -1;
        int p[2];
        // Close-on-exec keeps both ends out of other children, which could otherwise hold the pipe
        // open. The copy that dup2 makes in our child does not carry the flag.
        if (::pipe2(p, O_CLOEXEC) != 0)
            return -1;
        readEnd = p[0];
        toClose.push_back(p[1]);
        return p[1];
    };
    if (d->stdinNull)
        l.in = null();
    l.out = d->outputFd >= 0 ? d->outputFd : channel(d->out, outRead);
    l.err = d->outputFd >= 0 ? d->outputFd : channel(d->err, errRead);
    if (d->passed >= 0) {
        l.passedAs = d->passedAs;
        // dup2 onto itself would keep close-on-exec.
        l.passed = d->passed == d->passedAs ? ::fcntl(d->passed, F_DUPFD_CLOEXEC, d->passedAs + 1) : d->passed;
        if (l.passed != d->passed)
            toClose.push_back(l.passed);
    }

    pid_t pid = 0;
    const int err = d->endWithParent ? forkAndExec(l, &pid) : spawn(l, &pid);
    // Our write ends must go, or the captured pipes would never reach their end.
    for (int fd : toClose)
        ::close(fd);
    if (err != 0) {
        ::close(outRead);
        ::close(errRead);
        d->error = err;
        // The launch reports only an error number, so the folder is probed afterwards to choose
        // the prefix in errorString().
        d->chdirFailed = !l.dir.empty() && ::access(l.dir.c_str(), X_OK) != 0;
        return false;
    }
    d->pid = pid;
    d->running = true;
    d->out_.fd = outRead;
    d->err_.fd = errRead;
    for (Pipe* p : {&d->out_, &d->err_}) {
        if (p->fd < 0)
            continue;
        ::fcntl(p->fd, F_SETFL, ::fcntl(p->fd, F_GETFL) | O_NONBLOCK);
        p->notifier = new QSocketNotifier(p->fd, QSocketNotifier::Read, this);
        connect(p->notifier, &QSocketNotifier::activated, this, [p] { p->drain(); });
    }
    // The child is not reaped yet, so the pid is still its own even if it has already ended; the
    // pidfd is then readable at once.
    d->pidfd = openPidfd(pid);
    if (d->pidfd >= 0) {
        // The end wakes the event loop at once.
        d->notifier = new QSocketNotifier(d->pidfd, QSocketNotifier::Read, this);
        connect(d->notifier, &QSocketNotifier::activated, this, [this] { check(); });
    } else {
        d->timer->start();
    }
    return true;
}

// Looks without reaping; reaps an ended process.
void Process::check()
{
    if (!d->running)
        return;
    siginfo_t info {};
    // WNOWAIT leaves an ended child to be reaped below. With WNOHANG a child still running also
    // gives 0, and only the zeroed si_pid tells the two apart.
    const int r = ::waitid(P_PID, id_t(d->pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == 0)
        return;
    if (r < 0 && errno == EINTR)
        return;
    if (r < 0) {
        // The child cannot be waited for, for example because it was reaped elsewhere, so how it
        // ended is unknown.
        reaped(false, 0);
        return;
    }
    int st = 0;
    pid_t w;
    // Does not block, as the end has already been seen.
    while ((w = ::waitpid(d->pid, &st, 0)) < 0 && errno == EINTR) {}
    reaped(w == d->pid, st);
}

void Process::reaped(bool known, int st)
{
    d->running = false;
    d->unknown = !known;
    if (known) {
        // exit(3) gives NormalExit, code 3 and signal 0; a SIGKILL gives CrashExit, code 0 and
        // signal 9.
        d->exitStatus = WIFEXITED(st) ? ExitStatus::NormalExit : ExitStatus::CrashExit;
        d->exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : 0;
        d->exitSignal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    } else {
        d->exitStatus = ExitStatus::NormalExit;
        d->exitCode = -1;
        d->exitSignal = 0;
    }
    d->stopWatching();
    d->drainOutputs();
    // Comes last, when the state is complete and the outputs are collected, so a slot can read the
    // results or call start() again.
    Q_EMIT finished(d->exitCode, d->exitStatus);
}

// Waits without reaping or emitting `finished`: the pid stays reserved, which stop() needs for its
// kill().
bool Process::waitForEnd(int msecs) const
{
    if (!d->running)
        return true;
    timespec start {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        siginfo_t info {};
        if (::waitid(P_PID, id_t(d->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno != EINTR)
            return true;
        if (info.si_pid == d->pid)
            return true;
        // A negative `msecs` never runs out; it only makes rounds of up to 1000 ms.
        const qint64 left = msecs < 0 ? 1000 : msecs - msSince(start);
        if (left <= 0)
            return false;
        // Captured output is read meanwhile, so a full pipe cannot stop the child.
        pollfd fds[3];
        nfds_t n = 0;
        if (d->pidfd >= 0)
            fds[n++] = {d->pidfd, POLLIN, 0};
        for (const Pipe* p : {&d->out_, &d->err_})
            if (p->open())
                fds[n++] = {p->fd, POLLIN, 0};
        // With a pidfd the poll wakes at the end of the child; without one the end is looked for
        // every 10 ms. With 250 ms left the waits are 250 and 10.
        const int wait = d->pidfd >= 0 ? int(std::min<qint64>(left, 1000)) : int(std::min<qint64>(left, 10));
        ::poll(fds, n, wait);
        d->out_.drain();
        d->err_.drain();
    }
}

bool Process::waitForFinished(int msecs)
{
    // Also false when nothing was running.
    if (!d->running || !waitForEnd(msecs))
        return false;
    // Reaps the child, so `finished` is emitted before this returns.
    check();
    return !d->running;
}

void Process::terminate()
{
    // A negative pid sends the signal to the whole group.
    if (d->running)
        ::kill(d->ownGroup ? -d->pid : d->pid, SIGTERM);
}

void Process::kill()
{
    if (!d->running)
        return;
    // Not reaped yet, so neither its pid nor its group's id can have been reused.
    ::kill(d->pid, SIGKILL);
    // Reaches what the child itself started in its group.
    if (d->ownGroup)
        ::kill(-d->pid, SIGKILL);
}

void Process::stop(int graceMs)
{
    if (!d->running)
        return;
    terminate();
    // The result does not matter: even when the child ended in time, others in its group may still
    // run, and kill() reaches them while the unreaped child holds the group's id.
    waitForEnd(graceMs);
    kill();
    waitForFinished(-1);
}

} // namespace process
