#pragma once

#include "optimizer/lmsolver.h"

#include <QString>
#include <QStringList>

#include <limits>
#include <vector>

namespace optimizer {

struct Parameter;

// What the fit tells of each parameter, as the log and the step's records show it.
struct Estimate {
    QString parameter; // as in the step's records (parameterLabels)
    bool free = false;
    bool covariance = false; // it has a row in the covariance matrix
    double value = std::numeric_limits<double>::quiet_NaN();
    double stdError = std::numeric_limits<double>::quiet_NaN(); // NaN: none
    double ciLow = std::numeric_limits<double>::quiet_NaN();
    double ciHigh = std::numeric_limits<double>::quiet_NaN();
    double sensitivity = std::numeric_limits<double>::quiet_NaN();
    QStringList flags;
};

struct Correlation {
    QString first, second;
    size_t firstIndex = 0, secondIndex = 0;              // into the estimates
    double r = std::numeric_limits<double>::quiet_NaN(); // NaN: no covariance for one of them
};

struct FitDiagnostics {
    std::vector<Estimate> estimates;                                   // parm_int's order
    std::vector<Correlation> correlations;                             // each pair of free parameters once
    double conditionNumber = std::numeric_limits<double>::quiet_NaN(); // inf when singular
    int degreesOfFreedom = 0;                                          // observations - parameters estimated
    double tQuantile = std::numeric_limits<double>::quiet_NaN();       // t(0.975, degrees of freedom)
};

// Two-sided 95 % quantile of Student's t; NaN for no degree of freedom.
double tQuantile975(int degreesOfFreedom);

// Intervals (value ± t(0.975, n - p) × standard error, the linear
// approximation), correlations and flags from the solver's result.
FitDiagnostics judgeFit(const std::vector<Parameter>& parameters, const SolverResult& result, Eigen::Index observations);

// The log's lines under the parameter table.
QStringList diagnosticsLines(const FitDiagnostics& diagnostics);

} // namespace optimizer
