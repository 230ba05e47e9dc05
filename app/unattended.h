#pragma once

#include <QStringList>
#include <QTimer>

#include "app/startup.h"
#include "run/run.h"

#include <memory>

namespace app {

// A start with QUIT: the run without a window. Log lines go to stdout,
// progress and errors to stderr, and nothing asks the user anything.
class UnattendedStart : public QObject, public StartupView {
    Q_OBJECT
public:
    explicit UnattendedStart(const QStringList& args, QObject* parent = nullptr);
    ~UnattendedStart() override;

    // Start-up and, for GO, the run, waiting for its end in the event loop;
    // true unless an error or "Program Stop" was reported.
    bool exec();
    run::Run& run() { return *m_run; }
    run::RunDriver::Outcome runOutcome() const { return m_run->driver().outcome(); }

    // StartupView.
    QString chooseProject() override { return QString(); } // nobody is there to choose
    QString projectFor(const QString& path) override;
    void programStop(const QString& title) override;
    exclusion::MarkList& marks() override;
    void go() override;

public Q_SLOTS:
    // SIGTERM, SIGINT or SIGHUP: a run ends its step's processes and leaves
    // the step unsaved; a run not begun yet is not begun.
    void endBySignal(int sig);

private:
    void showError(const QString& message);
    void runEnded(run::RunDriver::Outcome outcome, const QString& message);

    QStringList m_args;
    std::unique_ptr<run::Run> m_run;
    std::unique_ptr<exclusion::MarkList> m_marks;
    run::ProgressOnStream m_progress {stderr};
    QTimer m_progressClock; // redraws the bar on a terminal
    bool m_failed = false;
    bool m_ended = false;
};

// The arguments without a Qt platform named by -platform, which a window
// would have taken: an unattended start loads no platform.
QStringList withoutPlatformArguments(const QStringList& args);

// A log line on stdout, at once.
void printLogLine(const QString& line);

// An Access file cannot be converted without someone to ask: the error says how.
void refuseAccessProject(const QString& path);

} // namespace app
