#include "common/outputrelay.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace common {

namespace {

struct Relay {
    int from = -1;         // read end of our pipe
    int to = -1;           // the stream as we were given it
    int fds[2] = {-1, -1}; // the standard descriptors it stands in for
    std::thread* thread = nullptr;
};

Relay g_relays[2];
int g_stop[2] = {-1, -1}; // written at exit: drain what is there and end

// Copies `from` to `to` until told to stop; after a failed write (the reader
// gone) it reads on and drops, so that writers never block or fail.
void forward(int from, int to)
{
    char buffer[65536];
    bool open = true;
    bool stopping = false;
    for (;;) {
        if (!stopping) {
            pollfd fds[2] = {{from, POLLIN, 0}, {g_stop[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            stopping = (fds[1].revents & POLLIN) != 0;
            if (!(fds[0].revents & (POLLIN | POLLHUP)) && !stopping)
                continue;
        }
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Empty for now (EAGAIN) once stopping, or every writer gone.
            if (stopping || n == 0)
                return;
            continue;
        }
        for (ssize_t done = 0; open && done < n;) {
            const ssize_t w = ::write(to, buffer + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                open = false;
            else
                done += w;
        }
    }
}

bool isPipe(int fd, struct stat* st)
{
    return ::fstat(fd, st) == 0 && (S_ISFIFO(st->st_mode) || S_ISSOCK(st->st_mode));
}

// Our pipe in place of `fd` (and of `alsoFd`, when that shares the stream).
bool relay(Relay& r, int fd, int alsoFd)
{
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        return false;
    r.to = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (r.to < 0 || ::dup2(p[1], fd) < 0 || (alsoFd >= 0 && ::dup2(p[1], alsoFd) < 0)) {
        ::close(p[0]);
        ::close(p[1]);
        return false;
    }
    ::close(p[1]);
    r.fds[0] = fd;
    r.fds[1] = alsoFd;
    r.from = p[0];
    ::fcntl(r.from, F_SETFL, ::fcntl(r.from, F_GETFL) | O_NONBLOCK);
    r.thread = new std::thread(forward, r.from, r.to);
    return true;
}

void handOn()
{
    std::fflush(stdout);
    std::fflush(stderr);
    const char byte = 0;
    (void)!::write(g_stop[1], &byte, 1);
    for (Relay& r : g_relays) {
        if (!r.thread)
            continue;
        r.thread->join();
        delete r.thread;
        r.thread = nullptr;
        // What is written later (at the very end) goes straight out.
        for (int fd : r.fds) {
            if (fd >= 0)
                ::dup2(r.to, fd);
        }
    }
}

} // namespace

void keepOutputsOpen()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);

    struct stat out {
    }, err {};
    const bool outPipe = isPipe(STDOUT_FILENO, &out);
    const bool errPipe = isPipe(STDERR_FILENO, &err);
    if ((!outPipe && !errPipe) || ::pipe2(g_stop, O_CLOEXEC) != 0)
        return;
    const bool shared = outPipe && errPipe && out.st_dev == err.st_dev && out.st_ino == err.st_ino;
    if (outPipe)
        relay(g_relays[0], STDOUT_FILENO, shared ? STDERR_FILENO : -1);
    if (errPipe && !shared)
        relay(g_relays[1], STDERR_FILENO, -1);
    std::atexit(handOn);
}

} // namespace common
