#pragma once

#include <QString>
#include <QStringList>

// How a fit's parameters are judged, for optimizer.exe, which writes the
// flags, and the report, which reads and shows them.
namespace common {

// |r| at or above this with another parameter flags both as correlated.
constexpr double correlatedFrom = 0.95;
// A composite scaled sensitivity below this fraction of the largest is insensitive.
constexpr double insensitiveBelow = 0.01;

inline const QString flagAtBound = QStringLiteral("at bound");
inline const QString flagInsensitive = QStringLiteral("insensitive");
inline const QString flagNotIdentifiable = QStringLiteral("not identifiable");
inline const QString flagSeparator = QStringLiteral("; ");
// The priors carry more than half of what the fit knows of the parameter.
inline const QString flagSetByPrior = QStringLiteral("set by prior");
// "tied to k": follows k at a fixed ratio, not estimated itself.
QString tiedToFlag(const QString& parent);
// "determined only with b" (or "b, c"): estimated beside parameters held as not
// identifiable whose effect its own effect takes over; its error is as if they were known.
QString determinedOnlyWithFlag(const QStringList& held);
// "correlated with k (r = 0.997)"
QString correlatedFlag(const QString& other, double r);
QString formatCorrelation(double r);
// "other minimum (objective +2.3 %)": another descent of the fit ended within a
// few percent of the best objective at values more than two standard errors
// away, so the data may not tell the two apart.
QString otherMinimumFlag(double percent);
bool isOtherMinimumFlag(const QString& flag);
bool isCorrelatedFlag(const QString& flag);

// -1 when a value lies on its lower bound, +1 on its upper one, 0 inside (or
// NaN). A bound that is not finite is no bound. The value counts as on the
// bound within 1e-9 of the range between the bounds (of the value's size when
// the range is open), which allows for the rounding of a copy.
int boundSide(double value, double lower, double upper);

} // namespace common
