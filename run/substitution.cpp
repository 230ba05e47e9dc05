#include "run/substitution.h"

namespace run {

QString substituteCondition(const QString& condition, const QString& symbol, const QString& id)
{
    if (symbol.isEmpty())
        return condition;
    const qsizetype at = condition.indexOf(symbol, 0, Qt::CaseInsensitive);
    if (at < 0)
        return condition;
    QString out = condition;
    out.replace(at, symbol.size(), id);
    return out;
}

QString substituteLine(const QString& line, const QString& symbol, const QString& id)
{
    if (symbol.isEmpty() || !line.contains(symbol, Qt::CaseSensitive))
        return line;
    return substituteCondition(line, symbol, id);
}

} // namespace run
