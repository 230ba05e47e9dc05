#pragma once

#include "optimizer/lmsolver.h"

#include <QString>

#include <functional>
#include <vector>

// The NIST StRD nonlinear regression problems, for the tests and the benchmark:
// the certified data from cases.json and each model as C++ code.
namespace optimizer::nist {

// b: the parameters; x, x2: the predictors of one observation (x2 only for Nelson).
using ModelFormula = std::function<double(const double* b, double x, double x2)>;
using Real = long double;
using ExtendedFormula = std::function<Real(const Real* b, Real x, Real x2)>;

// Double: every operation of the model rounded to double, as a model program
// computes. Extended: the model in long double, its residual rounded to double
// once (the certified results were computed in higher precision).
enum class Precision {
    Double,
    Extended
};

struct Problem {
    QString name;
    QString difficulty; // "lower", "average", "higher"
    std::vector<double> x, x2, y;
    bool logResponse = false; // Nelson is fitted to log(y)
    std::vector<double> start1, start2;
    std::vector<double> certifiedValues, certifiedStdDev;
    double certifiedRss = 0.0;
    ModelFormula model;
    ExtendedFormula extendedModel;

    // Unweighted residuals y - f(b; x).
    ResidualFunction residuals(Precision precision = Precision::Double) const;
};

// The model of the named problem, or an empty function.
ModelFormula modelFormula(const QString& name);
ExtendedFormula extendedFormula(const QString& name);

// Reads cases.json; throws std::runtime_error on a missing file or a problem without a model.
std::vector<Problem> loadProblems(const QString& casesJsonPath);

// The problem of that name among `problems`, or null.
const Problem* findProblem(const std::vector<Problem>& problems, const QString& name);

// Log relative error: the number of agreeing significant digits, capped at `cap`.
double digitsAgreeing(double value, double certified, double cap = 11.0);

} // namespace optimizer::nist
