/*
 * Reads the fit keys' values from text and checks their ranges. Each parser trims the value,
 * converts it and returns it, or else fills *problem and returns nullopt; *problem is left alone
 * on success, so callers go by the returned value. numberText goes the other way, from a number to
 * text.
 */
#include "common/fitoptions.h"

#include <QLocale>

#include <cmath>

namespace common {

namespace {

std::optional<int> wholeNumber(const QString& key, const QString& value, int low, int high, const char* meaning,
                               QString* problem)
{
    bool ok = false;
    // toInt also fails on "3.0" and on a number too large for int, so both end in the range
    // message.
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
    // The text itself is compared, so "01" and "true" are refused.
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

std::optional<int> parseIterationLimit(const QString& value, QString* problem)
{
    bool ok = false;
    const int n = value.trimmed().toInt(&ok);
    // The only upper limit here is that of int.
    if (ok && n >= 0)
        return n;
    *problem = QStringLiteral("NX=%1: the iteration limit must be a whole number, 0 or more").arg(value);
    return std::nullopt;
}

std::optional<double> parseCriterion(const QString& value, QString* problem)
{
    bool ok = false;
    const double criterion = value.trimmed().toDouble(&ok);
    // Without isfinite, "inf" would pass as a number of 0 or more.
    if (ok && std::isfinite(criterion) && criterion >= 0.0)
        return criterion;
    *problem = QStringLiteral("KR=%1: the break-off criterion must be a number, 0 or more").arg(value);
    return std::nullopt;
}

std::optional<double> parseTimeLimit(const QString& value, QString* problem)
{
    bool ok = false;
    const double seconds = value.trimmed().toDouble(&ok);
    // Written as !(seconds > 0) so that NaN, for which every comparison is false, is refused here;
    // "inf" passes and is caught by the upper limit below.
    if (!ok || !(seconds > 0)) {
        *problem = QStringLiteral("TL= takes a time limit per step in seconds, a number above 0; \"%1\" is none").arg(value);
        return std::nullopt;
    }
    if (seconds > maxTimeLimitSeconds) {
        *problem = QStringLiteral("TL=%1 is too long: a step's time limit is at most %2 seconds (24 days 20 hours)")
                       .arg(value.trimmed())
                       .arg(maxTimeLimitSeconds);
        return std::nullopt;
    }
    return seconds;
}

QString numberText(double value)
{
    // 0.1 becomes "0.1", not a row of 17 digits.
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

} // namespace common
