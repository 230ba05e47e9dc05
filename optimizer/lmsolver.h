#pragma once

#include <Eigen/Dense>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace optimizer {

using Vector = Eigen::VectorXd;
using Matrix = Eigen::MatrixXd;

// Fills `residuals` (weighted: sqrt(w) * (observed - modelled)) for the
// parameters `x`; returns false when the model failed at `x`. The number of
// residuals must stay the same from call to call.
using ResidualFunction = std::function<bool(const Vector& x, Vector& residuals)>;

// The model at each of `points` (a Jacobian's columns, which do not depend on
// each other), as many at once as it can: residuals[i] and ok[i] answer
// points[i]. Runs made this way leave what the model's last run in place was.
using ResidualSetFunction
    = std::function<void(const std::vector<Vector>& points, std::vector<Vector>& residuals, std::vector<bool>& ok)>;

// The most points one set holds: two a free parameter (second-order columns).
constexpr int largestPointSet(int freeParameters)
{
    return 2 * freeParameters;
}

struct SolverSettings {
    Vector start;
    Vector lower; // -inf for no bound
    Vector upper; // +inf for no bound
    Vector step;  // initial step; 0 holds the parameter fixed
    // Where given, the size below which a parameter's moves and difference
    // increments are no longer taken relative to its value: for one searched
    // in log10, whose value near 0 says nothing of its scale. Empty: none.
    Vector typical;
    // The model's residuals at `start` where it has just run there: the search
    // takes them instead of running it again. Empty: the search runs it first.
    Vector startResiduals;
    int maxIterations = 100;
    // The search ends when the last step improved the objective by less than
    // this fraction, a Gauss-Newton step promises no more either, and that
    // step would move no value by more than 10 times this many standard
    // errors (or by more than this fraction of the value).
    double tolerance = 1e-4;
    // Each parameter's name for the log; the number from 1 where empty.
    std::vector<std::string> names;
    // Asked after each accepted step (x, objective): true ends the search
    // there (Halted), with no standard errors taken.
    std::function<bool(const Vector& x, double sse)> haltWhen;
};

enum class SolverStatus {
    Converged,      // the objective no longer improves by the tolerance
    IterationLimit, // maxIterations reached first
    NoProgress,     // no step lowers the objective any more (taken as the solution)
    StartFailed,    // the model failed at the start point
    ModelFailed,    // the model failed at every point tried around the best values so far
    NotFinite,      // the objective or the Jacobian is not finite at the start point
    NoEffect,       // the Jacobian at the start point is zero for every free parameter
    Halted,         // the caller's haltWhen held
};

struct SolverResult {
    SolverStatus status = SolverStatus::StartFailed;
    Vector x;              // best point found
    Vector standardErrors; // NaN where it cannot be estimated (fixed, at a bound, singular)
    Vector residuals;      // at x
    double sse = 0.0;      // sum of squared (weighted) residuals at x
    int iterations = 0;
    int evaluations = 0; // model runs
    int failedEvaluations = 0;
    bool lastRunAtX = false; // the last model run was at x and succeeded
    int freeParameters = 0;  // counted in the degrees of freedom
    std::string message;

    // At the solution, from the Jacobian the standard errors use (empty or NaN
    // when the search ended without one):
    Matrix correlations;  // of the parameters that have a covariance; NaN elsewhere
    Vector sensitivities; // composite scaled sensitivities; NaN for fixed parameters
    double conditionNumber = std::numeric_limits<double>::quiet_NaN(); // inf when singular
    std::vector<bool> heldAtBound;     // free, but held on a bound the objective presses against
    std::vector<bool> notIdentifiable; // free, not held, and no covariance can be formed for it
    // For a parameter estimated beside others held as not identifiable: the
    // held ones whose columns its own column helps to make (its error is as if
    // they were known).
    std::vector<std::vector<Eigen::Index>> determinedWith;
};

// The search's progress: the start point (iteration 0) and each accepted step.
struct IterationRecord {
    int iteration = 0;
    double sse = 0.0;    // at x
    int evaluations = 0; // model runs so far
    Vector x;
};
using IterationObserver = std::function<void(const IterationRecord&)>;

// Bounded Levenberg-Marquardt in Moré's trust-region form, the region measured
// relative to each parameter's size (by the Jacobian's column norms once the
// search crawls), on a forward-difference Jacobian whose
// increments are relative to each parameter too. In a curved valley a step that
// follows the last one is bent by the residuals' second derivative along it,
// read off the change of the Jacobian over the last move. A parameter held at a
// bound drops out of the step. STEP sets the first move. Standard errors come from
// s^2 (J^T J)^-1 with the search's last Jacobian, its poorly determined columns
// taken again by central differences, s^2 = SSE / (n - free parameters not
// held at a bound). Where the columns are linearly dependent, they are taken in
// the parameters' order and each one that adds no rank to those before it is
// held (not identifiable); the others' covariance is that of the rest.
// A residual vector whose sum of squares is not finite counts as a failed
// model run; at the start point it ends the search (NotFinite), as does a
// Jacobian column that is not finite there. A Jacobian that is zero at the
// start point for every free parameter ends it too (NoEffect): nothing can be
// learned. Column norms are taken without overflow, and nothing that is not
// finite is left in the errors, correlations or sensitivities.
// Composite scaled sensitivity of p_j: |p_j| ||J_j|| / sqrt(n) (by STEP where
// p_j is 0). The condition number is that of J^T J with unit-length columns.
// The Jacobians' points go to `residualSet` when given, else one after
// another to `residuals`: the search is the same either way.
SolverResult solveLeastSquares(const ResidualFunction& residuals, const SolverSettings& settings,
                               const std::function<void(const std::string&)>& log = {},
                               const IterationObserver& onIteration = {}, const ResidualSetFunction& residualSet = {});

const char* statusText(SolverStatus status);

} // namespace optimizer
