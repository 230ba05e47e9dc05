/*
 * Joins a query's lines for running and writes them to a file, one text line each.
 */
#include "db/statementlines.h"

#include "common/safefile.h"
#include "common/textlines.h"
#include "db/dberror.h"

#include <QRegularExpression>

namespace db {

QString joinStatement(const QStringList& lines)
{
    return lines.join(u'\n');
}

void saveStatementLines(const QStringList& lines, const QString& path)
{
    // The pair comes first so that it counts as one break: "a\r\nb" gives two lines, not three.
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    QStringList parts;
    for (const QString& line : lines)
        parts += line.split(lineBreak);
    const QByteArray bytes = common::encodeCrLf(parts);
    try {
        common::writeFileReplacing(path, bytes);
    } catch (const common::Error& e) {
        // Adds the path to the message; kind and reason pass through unchanged for callers.
        throw common::Error(QStringLiteral("Cannot write the file \"%1\": %2").arg(path, e.reason()), e.kind(),
                            e.reason());
    }
}

} // namespace db
