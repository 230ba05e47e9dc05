/*
 * Checks a run id one character at a time and words the refusal. The message asks runIdProblem()
 * again for its reason, so it makes sense only for an id that check has refused.
 */
#include "common/runid.h"

namespace common {

namespace {

bool isControl(QChar c)
{
    return c.category() == QChar::Other_Control;
}

} // namespace

QString runIdProblem(const QString& id)
{
    if (id.isEmpty())
        return QStringLiteral("it is empty");
    if (id == QLatin1String(".") || id == QLatin1String(".."))
        return QStringLiteral("\"%1\" names a folder already").arg(id);
    // The first offending character decides the reason.
    for (const QChar c : id) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\'))
            return QStringLiteral("it holds the path separator \"%1\"").arg(c);
        if (isControl(c))
            return QStringLiteral("it holds the control character U+%1")
                .arg(QString::number(c.unicode(), 16).toUpper().rightJustified(4, QLatin1Char('0')));
    }
    return QString();
}

QString refusedRunIdMessage(const QString& source, const QString& id)
{
    QString shown;
    // A newline shows as \x0a here, while the reason calls it U+000A; a raw one would break the
    // message's line.
    for (const QChar c : id)
        shown += isControl(c) ? QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0')) : QString(c);
    return QStringLiteral("%1=\"%2\" cannot name a run: %3. A run id is one plain name (it names folders too);"
                          " nothing was changed")
        .arg(source, shown, runIdProblem(id));
}

} // namespace common
