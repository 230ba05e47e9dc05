/*
 * Turns single Access field values into SQLite-ready text or doubles, each function working from
 * its arguments alone with no shared state. Currency and Decimal values both become an unsigned
 * magnitude plus a sign and go through one digit printer, so no floating point touches them. The
 * check for REAL prints the parsed double back and compares both texts in a normalized form.
 */
#include "importer/accessvalue.h"

#include <QDate>

#include <charconv>
#include <cmath>
#include <string>

namespace importer {

namespace {

constexpr qint64 msPerDay = 86400000;

// Sign, significant digits and the position of the decimal point relative to
// them: two texts are the same number exactly when these agree.
std::string normalizedDecimal(const std::string& text)
{
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    // "-0.0120" gathers digits 00120 with point 1; dropping two leading zeros gives 120 and point
    // -1, dropping the trailing zero gives "-12e-1", read as -0.12 times 10^-1.
    std::string digits;
    long long point = 0;
    bool seenPoint = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            digits += c;
            if (!seenPoint)
                ++point;
        } else if (c == '.' && !seenPoint) {
            seenPoint = true;
        } else {
            break;
        }
    }
    // An exponent only moves the point, so "1e+20" and a 1 with twenty zeros both end as "1e21".
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E'))
        point += std::stoll(text.substr(i + 1));
    size_t lead = 0;
    while (lead < digits.size() && digits[lead] == '0')
        ++lead;
    digits.erase(0, lead);
    point -= static_cast<long long>(lead);
    while (!digits.empty() && digits.back() == '0')
        digits.pop_back();
    // Zero has no digits left; its sign and exponent are dropped so that "-0.00" equals "0".
    if (digits.empty())
        return "0";
    return (negative ? "-" : "") + digits + "e" + std::to_string(point);
}

// Digits of an unsigned magnitude with `scale` of them after the point,
// trailing fraction zeros dropped.
QString scaledDecimal(bool negative, unsigned __int128 magnitude, int scale)
{
    std::string digits;
    do {
        digits.insert(digits.begin(), char('0' + int(magnitude % 10)));
        magnitude /= 10;
    } while (magnitude != 0);
    if (scale > 0) {
        // Pads so that a digit stands before the point: magnitude 5 with scale 4 becomes 00005,
        // then 0.0005.
        if (int(digits.size()) <= scale)
            digits.insert(0, size_t(scale + 1 - int(digits.size())), '0');
        digits.insert(digits.size() - size_t(scale), 1, '.');
        while (digits.back() == '0')
            digits.pop_back();
        if (digits.back() == '.')
            digits.pop_back();
    }
    if (negative && digits != "0")
        digits.insert(0, 1, '-');
    return QString::fromLatin1(digits.c_str());
}

} // namespace

QString accessDateText(double days)
{
    // Checked before the cast to qint64, which is undefined for NaN or huge values; the limit lies
    // beyond year 9999, so no valid date is lost.
    if (!std::isfinite(days) || std::fabs(days) > 3.0e6)
        return {};
    // Truncating toward zero splits -1.25 into day -1 and a forward quarter day: 1899-12-29
    // 06:00:00.
    double whole = std::trunc(days);
    qint64 ms = std::llround(std::fabs(days - whole) * double(msPerDay));
    // Rounding can reach a full day, which would print as 24:00:00; it becomes midnight of the
    // next day, also before 1899-12-30.
    if (ms >= msPerDay) {
        whole += 1;
        ms -= msPerDay;
    }
    const QDate date = QDate(1899, 12, 30).addDays(qint64(whole));
    if (!date.isValid() || date.year() < 1 || date.year() > 9999)
        return {};
    const qint64 s = ms / 1000;
    QString text = QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d", date.year(), date.month(), date.day(),
                                     int(s / 3600), int(s / 60 % 60), int(s % 60));
    if (ms % 1000 != 0)
        text += QString::asprintf(".%03d", int(ms % 1000));
    return text;
}

QString moneyText(qint64 tenThousandths)
{
    const bool negative = tenThousandths < 0;
    // Negating in unsigned arithmetic keeps the most negative value exact.
    const quint64 magnitude = negative ? 0 - quint64(tenThousandths) : quint64(tenThousandths);
    return scaledDecimal(negative, magnitude, 4);
}

QString numericText(const unsigned char* bytes17, int scale)
{
    unsigned __int128 magnitude = 0;
    for (int word = 0; word < 4; ++word) {
        const unsigned char* p = bytes17 + 1 + 4 * word;
        const quint32 w = quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
        magnitude = magnitude << 32 | w;
    }
    return scaledDecimal((bytes17[0] & 0x80) != 0, magnitude, qBound(0, scale, 38));
}

bool decimalFitsReal(const QString& text)
{
    const std::string s = text.toStdString();
    double value = 0;
    // from_chars ignores the locale and takes no leading blank or plus sign; the pointer test also
    // refuses trailing text.
    const auto parsed = std::from_chars(s.data(), s.data() + s.size(), value);
    if (parsed.ec != std::errc() || parsed.ptr != s.data() + s.size() || !std::isfinite(value))
        return false;
    char buf[64];
    const auto printed = std::to_chars(buf, buf + sizeof buf, value);
    return normalizedDecimal(s) == normalizedDecimal(std::string(buf, printed.ptr));
}

double singleAsDouble(float value)
{
    if (!std::isfinite(value))
        return double(value);
    char buf[32];
    // The float overload gives the shortest text for a float; widening first would bring out the
    // extra digits.
    const auto printed = std::to_chars(buf, buf + sizeof buf, value);
    double result = 0;
    std::from_chars(buf, printed.ptr, result);
    return result;
}

} // namespace importer
