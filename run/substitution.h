#pragma once

#include "common/error.h"

#include <QString>

#include <stdexcept>

namespace run {

// The parameter symbol when none is given (PRS=).
inline const QString defaultSymbol = QStringLiteral("$P");

// A template line: the symbol is looked for with case, but the first match
// without regard to case is what gets replaced (so "run $p then $P" with $P
// becomes "run 17 then $P"). Later occurrences stay. An empty symbol replaces nothing.
QString substituteLine(const QString& line, const QString& symbol, const QString& id);

// Digits with at most one leading minus sign and one decimal point, and at
// least one digit: "7", "-3", "2.5"; not "1e3", "0x10", "5-3" or "site_id".
bool isPlainDecimal(const QString& id);

// True when the symbol's first match (without regard to case) stands outside
// an SQL literal of the condition, where the ID becomes SQL rather than data;
// false when the symbol is empty or absent.
bool takesIdOutsideLiteral(const QString& condition, const QString& symbol);

// The condition: the first match without regard to case is replaced, no test
// first. Where the symbol stands inside an SQL literal ('...' or "..."), a
// quote of that kind in the ID is doubled, so the literal holds the ID.
// Anywhere else the ID must be a plain decimal number, or an ID such as
// "9 OR 1=1" would widen the condition: throws common::Error of kind UnsafeId.
QString substituteCondition(const QString& condition, const QString& symbol, const QString& id);

} // namespace run
