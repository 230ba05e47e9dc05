#pragma once

#include <QString>

namespace run {

// A template line: the symbol is looked for with case, but the first match
// without regard to case is what gets replaced (so "run $p then $P" with $P
// becomes "run 17 then $P"). Later occurrences stay. An empty symbol replaces nothing.
QString substituteLine(const QString& line, const QString& symbol, const QString& id);

// The condition: the first match without regard to case is replaced, no test first.
QString substituteCondition(const QString& condition, const QString& symbol, const QString& id);

} // namespace run
