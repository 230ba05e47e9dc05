#include "db/statementlines.h"

#include "db/dberror.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringEncoder>

namespace db {

QString joinStatement(const QStringList& lines)
{
    return lines.join(u'\n');
}

void saveStatementLines(const QStringList& lines, const QString& path)
{
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    QStringEncoder encoder(QStringConverter::System);
    QByteArray bytes;
    for (const QString& line : lines) {
        for (const QString& part : line.split(lineBreak)) {
            bytes += encoder.encode(part);
            bytes += "\r\n";
        }
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw DbError(QStringLiteral("Cannot write the file \"%1\": %2").arg(path, file.errorString()));
    if (file.write(bytes) != bytes.size() || !file.flush())
        throw DbError(QStringLiteral("Cannot write the file \"%1\": %2").arg(path, file.errorString()));
    file.close();
}

} // namespace db
