/*
 * Builds the flag texts that judge a parameter and knows some of them again by their opening
 * words, so a builder and its recogniser must keep the same prefix. It also tells whether a value
 * sits on a bound.
 */
#include "common/diagnostics.h"

#include <algorithm>
#include <cmath>

namespace common {

QString formatCorrelation(double r)
{
    return QString::number(r, 'f', 3);
}

QString correlatedFlag(const QString& other, double r)
{
    return QStringLiteral("correlated with %1 (r = %2)").arg(other, formatCorrelation(r));
}

QString determinedOnlyWithFlag(const QStringList& held)
{
    return QStringLiteral("determined only with ") + held.join(QStringLiteral(", "));
}

QString tiedToFlag(const QString& parent)
{
    return QStringLiteral("tied to ") + parent;
}

bool isCorrelatedFlag(const QString& flag)
{
    return flag.startsWith(QStringLiteral("correlated with "));
}

QString otherMinimumFlag(double percent)
{
    return QStringLiteral("other minimum (objective +%1 %)").arg(percent, 0, 'f', 1);
}

bool isOtherMinimumFlag(const QString& flag)
{
    return flag.startsWith(QStringLiteral("other minimum (objective +"));
}

int boundSide(double value, double lower, double upper)
{
    if (std::isnan(value))
        return 0;
    const double range = upper - lower;
    // Bounds 0 and 100 give a tolerance of 1e-7; an open range and a value of 5000 give 5e-6.
    // Equal bounds go by the value's size too, and -1 wins.
    const double scale = std::isfinite(range) && range > 0.0 ? range : std::max(1.0, std::abs(value));
    const double tolerance = 1e-9 * scale;
    if (std::isfinite(lower) && value <= lower + tolerance)
        return -1;
    if (std::isfinite(upper) && value >= upper - tolerance)
        return 1;
    return 0;
}

} // namespace common
