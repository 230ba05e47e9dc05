#include "run/substitution.h"

namespace run {

namespace {

QString replaceFirst(const QString& text, const QString& symbol, const QString& id, bool sqlLiterals)
{
    if (symbol.isEmpty())
        return text;
    const qsizetype at = text.indexOf(symbol, 0, Qt::CaseInsensitive);
    if (at < 0)
        return text;
    QString value = id;
    if (sqlLiterals) {
        // Inside an SQL literal ('...' or "...") the ID must stay one literal: its
        // own quote of that kind is doubled, as SQL writes it.
        QChar open;
        for (qsizetype i = 0; i < at; ++i) {
            const QChar c = text.at(i);
            if (open.isNull() && (c == u'\'' || c == u'"'))
                open = c;
            else if (c == open)
                open = QChar();
        }
        if (!open.isNull())
            value.replace(open, QString(2, open));
    }
    QString out = text;
    out.replace(at, symbol.size(), value);
    return out;
}

} // namespace

QString substituteCondition(const QString& condition, const QString& symbol, const QString& id)
{
    return replaceFirst(condition, symbol, id, true);
}

QString substituteLine(const QString& line, const QString& symbol, const QString& id)
{
    if (symbol.isEmpty() || !line.contains(symbol, Qt::CaseSensitive))
        return line;
    return replaceFirst(line, symbol, id, false);
}

} // namespace run
