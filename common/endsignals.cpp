/*
 * Turns end signals into bytes on a pipe, so that ordinary code can wait for them by reading. The
 * pipe stays open after releaseEndSignals, and a later catchEndSignals uses it again.
 */
#include "common/endsignals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace common {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
int g_pipe[2] = {-1, -1};
void (*volatile g_note)(int) = nullptr;

void onSignal(int sig)
{
    // The interrupted code may be about to read errno, which the write can change.
    const int saved = errno;
    if (void (*note)(int) = g_note)
        note(sig);
    const char byte = char(sig);
    (void)!::write(g_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

int catchEndSignals(void (*note)(int))
{
    if (g_pipe[0] < 0) {
        if (::pipe2(g_pipe, O_CLOEXEC) != 0)
            return -1;
        // A handler never blocks on a full pipe.
        ::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
    }
    g_note = note;
    // Pipe and note are set before any handler is installed, as a signal may come at once.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : kSignals)
        ::sigaction(sig, &sa, nullptr);
    return g_pipe[0];
}

void releaseEndSignals()
{
    for (int sig : kSignals)
        ::signal(sig, SIG_DFL);
}

} // namespace common
