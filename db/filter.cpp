/*
 * Parses a filter of one field, one operator and one integer, then applies it in either of two
 * places: sql() writes it as a condition for the engine, matches() tests a value in memory. Both
 * matches() and locateMatches() compare numbers through numberCompare(), and parseNumber() gives
 * text a numeric form where it has one.
 */
#include "db/filter.h"

#include "db/dberror.h"
#include "db/sqlanalysis.h"

#include <QRegularExpression>

#include <cmath>

namespace db {

namespace {

QString opText(Op op)
{
    switch (op) {
    case Op::Eq:
        return QStringLiteral("=");
    case Op::Ne:
        return QStringLiteral("<>");
    case Op::Lt:
        return QStringLiteral("<");
    case Op::Gt:
        return QStringLiteral(">");
    case Op::Le:
        return QStringLiteral("<=");
    case Op::Ge:
        return QStringLiteral(">=");
    }
    return {};
}

template<typename T> bool compare(const T& a, Op op, const T& b)
{
    switch (op) {
    case Op::Eq:
        return a == b;
    case Op::Ne:
        return a != b;
    case Op::Lt:
        return a < b;
    case Op::Gt:
        return a > b;
    case Op::Le:
        return a <= b;
    case Op::Ge:
        return a >= b;
    }
    return false;
}

bool numberCompare(const QVariant& v, Op op, const Number& n)
{
    // Two integers are compared exactly; as doubles, 9007199254740993 and 9007199254740992 would
    // be equal.
    if (isIntegerValue(v) && n.isInteger)
        return compare(v.toLongLong(), op, n.integer);
    return compare(v.toDouble(), op, n.real);
}

} // namespace

Filter Filter::parse(const QString& text)
{
    // The groups are field, operator and integer, so identifierPattern() must add no capturing
    // group of its own. A value such as 1.5 does not match.
    static const QRegularExpression re(
        QStringLiteral(R"(^\s*(%1)\s*(<=|>=|<>|=|<|>)\s*([+-]?\d+)\s*$)").arg(identifierPattern()),
        QRegularExpression::UseUnicodePropertiesOption);
    const auto m = re.match(text);
    bool ok = false;
    Filter f;
    if (m.hasMatch())
        f.value = m.captured(3).toLongLong(&ok);
    // Covers two cases: text that does not match, and an integer beyond 64 bits such as
    // 9223372036854775808.
    if (!ok)
        throw dbError(QStringLiteral("unsupported filter expression: %1").arg(text));
    f.field = unquoteIdentifier(m.captured(1));
    const QString op = m.captured(2);
    if (op == u"=")
        f.op = Op::Eq;
    else if (op == u"<>")
        f.op = Op::Ne;
    else if (op == u"<")
        f.op = Op::Lt;
    else if (op == u">")
        f.op = Op::Gt;
    else if (op == u"<=")
        f.op = Op::Le;
    else
        f.op = Op::Ge;
    return f;
}

QString Filter::sql(const QString& quotedColumn) const
{
    // The column arrives already quoted and goes in with the rest in one pass, so a "%2" in its
    // name stays.
    return QStringLiteral("%1 %2 %3").arg(quotedColumn, opText(op), QString::number(value));
}

bool Filter::matches(const QVariant& v) const
{
    // As in SQL, a null passes no comparison, not even <>.
    if (v.isNull())
        return false;
    Number n;
    n.isInteger = true;
    n.integer = value;
    n.real = double(value);
    if (isNumeric(v))
        return numberCompare(v, op, n);
    if (v.typeId() == QMetaType::QString) {
        const QString s = v.toString();
        // Text that reads as a number is compared as one, so "07" equals 7; other text is compared
        // as a string with the value's digits.
        if (const auto sn = parseNumber(s)) {
            const QVariant num = sn->isInteger ? QVariant(sn->integer) : QVariant(sn->real);
            return numberCompare(num, op, n);
        }
        return compare(s, op, QString::number(value));
    }
    return false;
}

std::optional<Number> parseNumber(const QString& text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    bool ok = false;
    Number n;
    n.integer = t.toLongLong(&ok);
    if (ok) {
        n.isInteger = true;
        n.real = double(n.integer);
        return n;
    }
    n.real = t.toDouble(&ok);
    if (ok && std::isfinite(n.real))
        return n;
    return std::nullopt;
}

bool isNumeric(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Bool:
        return true;
    default:
        return false;
    }
}

bool isIntegerValue(const QVariant& v)
{
    // Bool passes as an integer here, so true compares as 1.
    return isNumeric(v) && v.typeId() != QMetaType::Double && v.typeId() != QMetaType::Float;
}

// Numbers match by value, text only exactly: "7.0" finds the number 7, but "07" does not find the
// text "7". With no number in n, a numeric field never matches.
bool locateMatches(const QVariant& v, const QString& text, const std::optional<Number>& n)
{
    if (v.isNull())
        return false;
    if (isNumeric(v))
        return n && numberCompare(v, Op::Eq, *n);
    if (v.typeId() == QMetaType::QString)
        return v.toString() == text;
    return false;
}

} // namespace db
