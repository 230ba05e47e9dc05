#pragma once

#include <QString>

namespace run {

// What a step's parts (its advance, its write-back) read and tell while the
// run holds the step: the control field, the last step's ID and the log. The
// run passes on what they tell, at once or once the step before has ended.
class StepScope {
public:
    virtual ~StepScope() = default;

    virtual QString controlField() const = 0;
    virtual QString lastStepId() const = 0;
    virtual void setLastStepId(const QString&) = 0;
    // The activity log; `select` highlights the new line.
    virtual void log(const QString& line, bool select) = 0;
};

} // namespace run
