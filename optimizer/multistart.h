#pragma once

#include "optimizer/lmsolver.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace optimizer {

// Where a descent started.
enum class StartOrigin {
    Ival,   // the parameters' IVAL
    Screen, // one of the screen's best points
    Warm,   // the values of the last step saved before this one
};
const char* originText(StartOrigin origin);

struct MultiStartSettings {
    int starts = 1;             // descents at most; above 1 the bounds are screened first
    std::optional<Vector> warm; // a candidate start beside IVAL, inside the bounds
    // The objective the step the warm point comes from ended at, in this fit's
    // measure (NaN where unknown), asked once the warm descent has ended: a warm
    // descent ending far above it is checked by a descent from IVAL.
    std::function<double()> warmObjective;
};

struct Descent {
    StartOrigin origin = StartOrigin::Ival;
    Vector start;
    double sseStart = 0.0; // NaN where the model failed there
    SolverResult result;
    int modelRuns = 0;  // this descent's own
    int runsBefore = 0; // the fit's model runs before it started
    std::vector<IterationRecord> iterations;
    // From 1: the earlier descent whose path this one came within one STEP
    // of, and stopped there (it leads to that end); 0 where it ended on its own.
    size_t joined = 0;
    bool usable() const;
};

struct MultiStartResult {
    std::vector<Descent> descents;
    size_t chosen = 0;
    int modelRuns = 0; // every run of the fit: start candidates, screen and descents
    const SolverResult& best() const { return descents[chosen].result; }
};

// The screen's points: 16 per free parameter, from a Sobol sequence whose
// digits are scrambled with a fixed seed, so a fit is repeatable. A parameter
// whose range has one sign and spans a factor 100 or more is spread on a log
// scale; one without usable bounds (open, or wider than 1e6 STEP) over
// IVAL +- 100 STEP within its bounds, which `log` is told. Fixed parameters
// stay at their start.
std::vector<Vector> screenPoints(const SolverSettings& settings, const std::function<void(const std::string&)>& log = {});

// The fit from one or more starts. With one start and no warm point this is
// one descent from IVAL, as solveLeastSquares alone. A warm point is run
// beside IVAL (in one set when `residualSet` is given) and the better one
// starts the first descent, which takes the residuals found there. With one
// start, a descent from the warm point that ends above 1.5 times
// `warmObjective` is followed by one from IVAL. With more starts, the screen's points are run
// (through `residualSet` when given, as a Jacobian's points are) and further
// descents start from the best of them in order of their objective, skipping
// those within one STEP in every free parameter of an earlier descent's end,
// until two descents end at the same objective (1e-6 relative) or `starts`
// descents have run. The chosen descent is the one with the lowest objective
// (the earlier on a tie) among those that ended with a result.
MultiStartResult solveFromStarts(const ResidualFunction& residuals, const SolverSettings& settings,
                                 const MultiStartSettings& options,
                                 const std::function<void(const std::string&)>& log = {},
                                 const ResidualSetFunction& residualSet = {});

// Another descent's end within 5 % of the best objective at values more than
// two standard errors (of the chosen descent) from the best: the objective's
// excess in percent of the smallest such, and the parameters that differ so.
struct OtherMinimum {
    double percent = 0.0;
    std::vector<Eigen::Index> parameters;
};
std::optional<OtherMinimum> otherMinimum(const MultiStartResult& fit);

} // namespace optimizer
