/*
 * Converts a sum of squares to the figure of the chosen error function and back. The two public
 * functions are inverses and must be changed together; a name other than RMSE or NSE passes the
 * value through unchanged.
 */
#include "optimizer/objective.h"

#include <cmath>
#include <limits>

namespace optimizer {

namespace {

// The weighted spread of the observations about their weighted mean.
double spreadOf(const Observations& observations)
{
    const std::vector<double>& y = observations.observed;
    const size_t count = y.size();
    // Without variances each observation weighs 1; otherwise a variance of 4 gives a weight of
    // 0.25.
    auto weight = [&](size_t i) { return observations.variance.empty() ? 1.0 : 1.0 / observations.variance[i]; };
    double sumW = 0.0, sumWy = 0.0;
    for (size_t i = 0; i < count; ++i) {
        sumW += weight(i);
        sumWy += weight(i) * y[i];
    }
    const double mean = sumWy / sumW;
    double spread = 0.0;
    for (size_t i = 0; i < count; ++i)
        spread += weight(i) * std::pow(y[i] - mean, 2);
    return spread;
}

} // namespace

double objectiveFigure(const QString& errorFunction, double sse, const Observations& observations)
{
    // A sum of 50 over 200 observations gives 0.5.
    if (errorFunction == QLatin1String("RMSE"))
        return std::sqrt(sse / double(observations.observed.size()));
    if (errorFunction != QLatin1String("NSE"))
        return sse;
    // A sum of 20 against a spread of 100 gives 0.8. Equal observations have no spread to divide
    // by, hence NaN.
    const double spread = spreadOf(observations);
    return spread > 0.0 ? 1.0 - sse / spread : std::numeric_limits<double>::quiet_NaN();
}

double sumOfSquaresFor(const QString& errorFunction, double figure, const Observations& observations)
{
    // The way back: 0.5 squared times 200 is 50 again.
    if (errorFunction == QLatin1String("RMSE"))
        return figure * figure * double(observations.observed.size());
    if (errorFunction != QLatin1String("NSE"))
        return figure;
    const double spread = spreadOf(observations);
    return spread > 0.0 ? (1.0 - figure) * spread : std::numeric_limits<double>::quiet_NaN();
}

} // namespace optimizer
