#include "db/statementlines.h"

#include "common/textlines.h"
#include "db/dberror.h"

#include <QFile>
#include <QRegularExpression>

namespace db {

QString joinStatement(const QStringList& lines)
{
    return lines.join(u'\n');
}

void saveStatementLines(const QStringList& lines, const QString& path)
{
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    QStringList parts;
    for (const QString& line : lines)
        parts += line.split(lineBreak);
    const QByteArray bytes = common::encodeCrLf(parts);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw DbError(QStringLiteral("Cannot write the file \"%1\": %2").arg(path, file.errorString()));
    if (file.write(bytes) != bytes.size() || !file.flush())
        throw DbError(QStringLiteral("Cannot write the file \"%1\": %2").arg(path, file.errorString()));
    file.close();
}

} // namespace db
