#include "common/fitoptions.h"

#include <cmath>

namespace common {

namespace {

std::optional<int> wholeNumber(const QString& key, const QString& value, int low, int high, const char* meaning,
                               QString* problem)
{
    bool ok = false;
    const int n = value.trimmed().toInt(&ok);
    if (ok && n >= low && n <= high)
        return n;
    *problem = QStringLiteral("%1=%2: %3 must be a whole number from %4 to %5")
                   .arg(key, value, QLatin1String(meaning), QString::number(low), QString::number(high));
    return std::nullopt;
}

} // namespace

std::optional<int> parseStarts(const QString& value, QString* problem)
{
    return wholeNumber(QStringLiteral("STARTS"), value, 1, maxStarts, "the number of descents", problem);
}

std::optional<bool> parseWarm(const QString& value, QString* problem)
{
    const QString v = value.trimmed();
    if (v == QLatin1String("0") || v == QLatin1String("1"))
        return v == QLatin1String("1");
    *problem = QStringLiteral("WARM=%1: a warm start is 0 (off) or 1 (on)").arg(value);
    return std::nullopt;
}

std::optional<int> parseRetries(const QString& value, QString* problem)
{
    return wholeNumber(QStringLiteral("RETRY"), value, 0, maxRetries, "the retries of a failed model run", problem);
}

std::optional<double> parseRunTimeLimit(const QString& value, QString* problem)
{
    bool ok = false;
    const double seconds = value.trimmed().toDouble(&ok);
    if (ok && std::isfinite(seconds) && seconds > 0 && seconds <= maxTimeLimitSeconds)
        return seconds;
    *problem = QStringLiteral("RUNTL=%1: a model run's time limit must be a number of seconds above 0 and at most %2")
                   .arg(value, QString::number(maxTimeLimitSeconds));
    return std::nullopt;
}

} // namespace common
