#include "optimizer/endsignal.h"

#include "common/endsignals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace optimizer::endsignal {

namespace {

int g_signals = -1; // read end of the signals' pipe
std::atomic<bool> g_ending {false};
std::mutex g_mutex; // held while a removal runs
std::function<void()> g_removal;

void noteEnding(int)
{
    g_ending = true;
}

// Waits for a signal, removes, then ends the program by it.
void watch()
{
    char byte = 0;
    while (::read(g_signals, &byte, 1) != 1)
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
        g_signals = common::catchEndSignals(noteEnding);
        if (g_signals < 0)
            return false;
        std::thread(watch).detach();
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
