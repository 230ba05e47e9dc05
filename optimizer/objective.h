#pragma once

#include "optimizer/project.h"

#include <QString>

namespace optimizer {

// The figure EF= asks for, from the weighted sum of squared residuals at the
// solution and the observations it was fitted to:
// SSE as it is, RMSE = sqrt(SSE / n), NSE = 1 - SSE / (weighted spread of the
// observations about their weighted mean). NSE is NaN when the observations
// do not spread at all.
double objectiveFigure(const QString& errorFunction, double sse, const Observations& observations);

// The weighted sum of squares that gives `figure` over these observations: the
// inverse of objectiveFigure (NaN where it has none).
double sumOfSquaresFor(const QString& errorFunction, double figure, const Observations& observations);

} // namespace optimizer
