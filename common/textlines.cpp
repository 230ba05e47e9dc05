/*
 * Builds one string from the lines, then encodes it in a single call; an empty list gives no
 * bytes.
 */
#include "common/textlines.h"

#include <QStringEncoder>

namespace common {

QByteArray encodeCrLf(const QStringList& lines)
{
    QString text;
    for (const QString& line : lines) {
        text += line;
        text += QLatin1String("\r\n");
    }
    QStringEncoder encoder(QStringConverter::System, QStringConverter::Flag::Stateless);
    return encoder.encode(text);
}

} // namespace common
