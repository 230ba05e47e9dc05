#include "run/substitution.h"

namespace run {

namespace {

// The quote of the SQL literal ('...' or "...") that position `at` stands in,
// or a null character outside one. Comments, [names] and `names` are passed
// over, so a quote inside them opens no literal.
QChar literalAt(const QString& text, qsizetype at)
{
    QChar open; // ' or " of a literal, ` or ] of a name
    bool lineComment = false;
    bool blockComment = false;
    for (qsizetype i = 0; i < at; ++i) {
        const QChar c = text.at(i);
        const QChar next = i + 1 < text.size() ? text.at(i + 1) : QChar();
        if (lineComment) {
            lineComment = c != u'\n';
        } else if (blockComment) {
            if (c == u'*' && next == u'/') {
                blockComment = false;
                ++i;
            }
        } else if (!open.isNull()) {
            if (c == open)
                open = QChar();
        } else if (c == u'\'' || c == u'"' || c == u'`') {
            open = c;
        } else if (c == u'[') {
            open = u']';
        } else if (c == u'-' && next == u'-') {
            lineComment = true;
            ++i;
        } else if (c == u'/' && next == u'*') {
            blockComment = true;
            ++i;
        }
    }
    return open == u'\'' || open == u'"' ? open : QChar();
}

qsizetype symbolAt(const QString& text, const QString& symbol)
{
    return symbol.isEmpty() ? -1 : text.indexOf(symbol, 0, Qt::CaseInsensitive);
}

QString replaceAt(const QString& text, qsizetype at, qsizetype length, const QString& value)
{
    QString out = text;
    out.replace(at, length, value);
    return out;
}

} // namespace

bool isPlainDecimal(const QString& id)
{
    bool digit = false;
    bool point = false;
    for (qsizetype i = 0; i < id.size(); ++i) {
        const QChar c = id.at(i);
        if (c >= u'0' && c <= u'9')
            digit = true;
        else if (c == u'.' && !point)
            point = true;
        else if (!(c == u'-' && i == 0))
            return false;
    }
    return digit;
}

bool takesIdOutsideLiteral(const QString& condition, const QString& symbol)
{
    const qsizetype at = symbolAt(condition, symbol);
    return at >= 0 && literalAt(condition, at).isNull();
}

QString substituteCondition(const QString& condition, const QString& symbol, const QString& id)
{
    const qsizetype at = symbolAt(condition, symbol);
    if (at < 0)
        return condition;
    const QChar quote = literalAt(condition, at);
    if (!quote.isNull()) {
        // Inside a literal the ID must stay one literal: its own quote of that
        // kind is doubled, as SQL writes it.
        QString value = id;
        value.replace(quote, QString(2, quote));
        return replaceAt(condition, at, symbol.size(), value);
    }
    if (!isPlainDecimal(id)) {
        throw common::Error(QStringLiteral("the ID \"%1\" is no plain decimal number, and the condition takes it"
                                           " outside an SQL literal")
                                .arg(id),
                            common::Error::Kind::UnsafeId);
    }
    // "1-$P" with -3 would read "1--3", the rest of the line a comment.
    if (id.startsWith(u'-') && at > 0 && condition.at(at - 1) == u'-')
        return replaceAt(condition, at, symbol.size(), QLatin1Char(' ') + id);
    return replaceAt(condition, at, symbol.size(), id);
}

QString substituteLine(const QString& line, const QString& symbol, const QString& id)
{
    if (symbol.isEmpty() || !line.contains(symbol, Qt::CaseSensitive))
        return line;
    return replaceAt(line, symbolAt(line, symbol), symbol.size(), id);
}

} // namespace run
