#pragma once

#include "optimizer/fitdiagnostics.h"
#include "optimizer/lmsolver.h"

#include <QString>
#include <QStringList>

#include <limits>
#include <vector>

namespace optimizer {

struct Parameter;

// What optimizer.exe records of its search for the run step that started it
// (QUORVEL_RUN_ID and QUORVEL_STEP_ID): one row per iteration, iteration 0 the
// start point, the totals for the step's row, and what the fit tells of each
// parameter and pair of parameters.
struct StepHistory {
    struct Iteration {
        int iteration = 0;
        double objective = std::numeric_limits<double>::quiet_NaN(); // NaN writes null
        int modelRuns = 0;                                           // model runs spent so far
        QString parameters;                                          // JSON object of the values
    };
    // One descent of a fit from several starts (or from a warm start).
    struct Start {
        int start = 0;  // 1, 2, ...
        QString origin; // IVAL, screen, warm
        double objectiveStart = std::numeric_limits<double>::quiet_NaN();
        double objectiveEnd = std::numeric_limits<double>::quiet_NaN();
        int modelRuns = 0;
        int iterations = 0;
        QString parameters; // JSON object of the values at its end
        bool chosen = false;
        int follows = 0; // the start whose path it came to and stopped on; 0: none
    };
    QString runId, stepId;
    std::vector<Iteration> iterations;
    std::vector<Start> starts; // none for a fit of one descent from IVAL
    double objective = std::numeric_limits<double>::quiet_NaN();
    double priorObjective = std::numeric_limits<double>::quiet_NaN(); // NaN without priors
    int modelRuns = 0;
    int iterationCount = 0;
    QString stopReason;  // one of project's stop reasons; empty writes null
    int failedRuns = 0;  // model runs that failed after their reruns
    int retriedRuns = 0; // reruns of failed model runs
    FitDiagnostics fit;  // at the solution; no estimates when the search found none

    // The step from the environment; empty ids when either variable is unset or empty.
    static StepHistory fromEnvironment();
    bool wanted() const { return !runId.isEmpty() && !stepId.isEmpty(); }
};

// Each parameter's label (common::parameterLabels), in parm_int's order.
QStringList parameterLabels(const std::vector<Parameter>& parameters);

// {"label": value, ...} in parm_int's order, keyed by parameterLabels. A value
// that is not finite is written null.
QString parametersJson(const std::vector<Parameter>& parameters, const Vector& x);

} // namespace optimizer
