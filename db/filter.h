#pragma once

#include <QString>
#include <QVariant>

#include <optional>

// The filter language of a query (`field op integer`) and the value
// comparisons that the in-memory filter and locate share with SQL.
namespace db {

enum class Op {
    Eq,
    Ne,
    Lt,
    Gt,
    Le,
    Ge
};

struct Filter {
    QString field;
    Op op = Op::Eq;
    qlonglong value = 0;

    // `field op integer` with = <> < > <= >=; the field may be quoted ("state",
    // [state]). Anything else throws a database error "unsupported filter expression: ...".
    static Filter parse(const QString& text);

    // The filter as an SQL condition on `quotedColumn`; the integer is formatted here.
    QString sql(const QString& quotedColumn) const;

    // Whether a value passes, compared as SQLite compares it with the integer:
    // null never passes; text that reads as a number is compared as that number.
    bool matches(const QVariant& v) const;
};

// A number written as text, as SQLite would read it for a numeric column.
struct Number {
    bool isInteger = false;
    qlonglong integer = 0;
    double real = 0;
};
std::optional<Number> parseNumber(const QString& text);

bool isNumeric(const QVariant& v);
bool isIntegerValue(const QVariant& v);

// Whether a field's value equals the located text, compared as the field's
// type as the SQL path compares: null never matches; a number against the
// text read as a number; text against the whole text.
bool locateMatches(const QVariant& v, const QString& text, const std::optional<Number>& n);

} // namespace db
