#pragma once

#include <QString>

namespace run {

// A template line: the symbol is looked for with case, but the first match
// without regard to case is what gets replaced (so "run $p then $P" with $P
// becomes "run 17 then $P"). Later occurrences stay. An empty symbol replaces nothing.
QString substituteLine(const QString& line, const QString& symbol, const QString& id);

// The condition: the first match without regard to case is replaced, no test
// first. Where the symbol stands inside an SQL literal ('...' or "..."), a
// quote of that kind in the ID is doubled, so the literal holds the ID.
QString substituteCondition(const QString& condition, const QString& symbol, const QString& id);

} // namespace run
