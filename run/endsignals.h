#pragma once

#include <QObject>

class QSocketNotifier;

namespace run {

// SIGTERM, SIGINT and SIGHUP to the program, delivered as a Qt signal on the
// thread that handles events, so that a run can end its step's processes and
// record the step before the program exits (with 128 + the signal's number).
// One instance per program; the default handling comes back when it goes.
class EndSignals : public QObject {
    Q_OBJECT
public:
    explicit EndSignals(QObject* parent = nullptr);
    ~EndSignals() override;

    // The first of these signals the program received; 0 if none.
    static int first();
    // The exit status for an end by signal `sig`.
    static int exitStatusFor(int sig) { return 128 + sig; }

Q_SIGNALS:
    void received(int sig);

private:
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace run
