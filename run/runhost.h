#pragma once

#include <QString>

#include "run/runsettings.h"

// What the run needs from whoever starts it (the main window, a test, a
// benchmark): its settings, read afresh when each step begins, and the ID of
// the last step passed. What the run tells (its log, its progress, its end)
// goes out as RunDriver's signals.
class RunHost {
public:
    virtual ~RunHost() = default;

    virtual run::RunSettings readSettings() const = 0;
    // The ID of the last step passed, "-1" before the first; the user may set
    // it to resume a run after that step.
    virtual QString lastStepId() const = 0;
    virtual void setLastStepId(const QString&) = 0;
};
