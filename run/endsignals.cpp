/*
 * Carries end signals from the handler into Qt's event loop: the handler notes the first one, and
 * a notifier on the pipe turns each byte read into received().
 */
#include "run/endsignals.h"

#include "common/endsignals.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace run {

namespace {

volatile sig_atomic_t g_first = 0;

void noteFirst(int sig)
{
    // Runs inside a signal handler, so it touches nothing but a sig_atomic_t; later signals leave
    // the first in place.
    if (!g_first)
        g_first = sig;
}

} // namespace

EndSignals::EndSignals(QObject* parent)
    : QObject(parent)
{
    const int pipeEnd = common::catchEndSignals(noteFirst);
    if (pipeEnd < 0)
        return;
    // Read until empty each time the notifier fires.
    ::fcntl(pipeEnd, F_SETFL, ::fcntl(pipeEnd, F_GETFL) | O_NONBLOCK);
    m_notifier = new QSocketNotifier(pipeEnd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this, pipeEnd] {
        char byte = 0;
        // The non-blocking read fails once the pipe is empty, which ends the loop instead of
        // stalling the event loop.
        while (::read(pipeEnd, &byte, 1) == 1)
            Q_EMIT received(int(byte));
    });
}

EndSignals::~EndSignals()
{
    common::releaseEndSignals();
}

int EndSignals::first()
{
    return g_first;
}

} // namespace run
