#pragma once

#include "optimizer/fitdiagnostics.h"
#include "optimizer/lmsolver.h"
#include "optimizer/project.h"

#include <QString>

#include <vector>

namespace optimizer {

// Between parm_int and the solver: turns the parameters as the modeller wrote
// them (TRANSFORM, TIED, PRIOR, PRIOR_SD) into the search's problem and its
// result back into parm_int's terms. The search works in log10 of a `log`
// parameter, leaves tied parameters out (each follows its parent at a fixed
// ratio, the parent's range narrowed to keep it in its bounds), and sees each
// prior as one more residual after the data's. Without any of these the
// search's problem is parm_int's, value for value.
class ParameterMap {
public:
    // Throws common::Error naming the parameter and the column of a value that
    // cannot be used.
    explicit ParameterMap(const std::vector<Parameter>& parameters);

    // The search's settings from those of parm_int's parameters (`plain`, one
    // entry a parameter, values in their own units).
    SolverSettings searchSettings(const SolverSettings& plain);

    // Every parameter's value in its own units at the search's point `u`.
    Vector toParameters(const Vector& u) const;
    // The search's point for parm_int's values `x` (a tied one's value is its parent's business).
    Vector toSearch(const Vector& x) const;
    // parm_int's index of the search's parameter `k`.
    size_t parameterOf(Eigen::Index k) const { return m_searched[size_t(k)]; }

    // `data` takes parm_int's values and gives the data's residuals; the
    // search's function runs it and appends the prior rows.
    ResidualFunction residuals(ResidualFunction data) const;
    ResidualSetFunction residualSet(ResidualSetFunction data) const;

    int priorCount() const { return int(m_priors.size()); }
    int freeCount() const; // parameters the search estimates
    bool tied(size_t i) const { return m_parent[i] >= 0; }
    // The priors' part of the sum of squares at the search's point `u`.
    double priorObjective(const Vector& u) const;

    // The search's result in parm_int's terms: values in their own units,
    // errors by the delta method (a tied one's the ratio times its parent's),
    // correlations and sensitivities of the search's problem, one row a parameter.
    SolverResult toParameters(const SolverResult& searched) const;

    // After judgeFit on that result: back-transformed intervals, tied rows
    // without correlations of their own, and which parameters the priors set.
    void adjust(FitDiagnostics& diagnostics, const SolverResult& searched) const;

private:
    struct Prior {
        size_t parameter = 0;
        double value = 0.0, sd = 1.0;
    };
    double priorResidual(const Prior& p, const Vector& x) const;
    void appendPriors(const Vector& x, Vector& r) const;

    std::vector<Parameter> m_parameters;
    QStringList m_labels;
    std::vector<bool> m_log;        // TRANSFORM log, as the row says
    std::vector<bool> m_searchLog;  // searched in log10 (free, not tied)
    std::vector<int> m_parent;      // -1 unless tied
    std::vector<double> m_ratio;    // child IVAL / parent IVAL
    std::vector<int> m_searchIndex; // into the search's vector; -1 for a tied one
    std::vector<size_t> m_searched; // parm_int's index of each search parameter
    std::vector<Prior> m_priors;
    Vector m_searchStep;
};

// The search's settings for parm_int's parameters as they stand: a fixed one
// held at its IVAL, names from their labels.
SolverSettings plainSettings(const std::vector<Parameter>& parameters, int maxIterations, double tolerance);

// A whole fit as optimizer.exe makes it, on a model given in process: `data`
// takes parm_int's values and gives the `observations` weighted residuals.
// For the tests and the benchmarks.
struct MappedFit {
    SolverResult searched; // as the search left it
    SolverResult result;   // in parm_int's terms
    FitDiagnostics diagnostics;
    double priorObjective = 0.0;
};
MappedFit fitParameters(const std::vector<Parameter>& parameters, const ResidualFunction& data,
                        Eigen::Index observations, int maxIterations, double tolerance);

} // namespace optimizer
