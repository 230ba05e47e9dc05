#pragma once

#include <QString>
#include <QStringList>

#include "run/runprogress.h"
#include "run/runsettings.h"

// What the run needs from whoever starts it (the main window, a test's fake
// host, a benchmark): the settings it reads and the log it writes. Settings
// are read afresh when each step begins.
class RunHost {
public:
    virtual ~RunHost() = default;

    virtual QString database() const = 0;              // full path of the project database
    virtual QString masterTable() const { return {}; } // name of the master table, for the run's record
    virtual QString controlField() const = 0;          // the master table's field that identifies a step
    // The ID of the last step passed, "-1" before the first; the user may set
    // it to resume a run after that step.
    virtual QString lastStepId() const = 0;
    virtual void setLastStepId(const QString&) = 0;
    virtual QString workingDirectory() const = 0; // ends in a separator, or is empty
    virtual QString parameterSymbol() const = 0;  // stands for the step's ID in templates and conditions
    virtual QString iterationLimit() const = 0;   // the optimizer's NX=
    virtual QString criterion() const = 0;        // the optimizer's KR=
    virtual QString postCallFile() const = 0;     // "?" when no post-call is wanted
    virtual QStringList modelTemplate() const = 0;
    virtual QStringList postCallTemplate() const = 0;
    // The step's time limit, its workers and the fit keys line 1 carries.
    virtual const run::RunSettings& settings() const = 0;

    // The activity log; `select` highlights the new line.
    virtual void log(const QString& line, bool select) = 0;
    // Where the run stands: at its start, when a step begins and ends, and at
    // its end (also when it stops on an error).
    virtual void progress(const run::RunProgress&, run::RunProgress::Event) {}
    // Handle pending window events once.
    virtual void processEventsOnce() = 0;
    // Handle window events as they come, blocking until at least one arrived.
    virtual void waitForEvents() = 0;
};
