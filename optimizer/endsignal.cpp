#include "endsignal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace optimizer::endsignal {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
int g_pipe[2] = {-1, -1};
std::atomic<bool> g_ending {false};
std::mutex g_mutex; // held while a removal runs
std::function<void()> g_removal;

void onSignal(int sig)
{
    g_ending = true;
    const int saved = errno;
    const char byte = char(sig);
    (void)!::write(g_pipe[1], &byte, 1);
    errno = saved;
}

// Waits for a signal, removes, then ends the program by it.
void watch()
{
    char byte = 0;
    while (::read(g_pipe[0], &byte, 1) != 1)
        if (errno != EINTR)
            return;
    const int sig = int(byte);
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        if (g_removal)
            g_removal();
        g_removal = nullptr;
        // The same end as without the handler: the caller sees the signal.
        ::signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        ::raise(sig);
    }
    ::_exit(128 + sig);
}

} // namespace

void onEnd(std::function<void()> removal)
{
    static const bool installed = [] {
        if (::pipe2(g_pipe, O_CLOEXEC) != 0)
            return false;
        // A handler never blocks on a full pipe.
        ::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
        std::thread(watch).detach();
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (int sig : kSignals)
            ::sigaction(sig, &sa, nullptr);
        return true;
    }();
    (void)installed;
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_removal = std::move(removal);
}

void runNow()
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    if (g_removal)
        g_removal();
    g_removal = nullptr;
}

void holdIfEnding()
{
    while (g_ending)
        ::pause();
}

} // namespace optimizer::endsignal
