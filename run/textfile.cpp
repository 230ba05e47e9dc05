/*
 * Turns lines into CR LF bytes and saves them through the common scratch-file writer. A failure is
 * thrown again with the path and a full sentence, while its kind and bare reason stay as they
 * were.
 */
#include "run/textfile.h"

#include "common/safefile.h"
#include "common/textlines.h"

#include <QDir>

namespace run {

QByteArray encodeLines(const QStringList& lines)
{
    return common::encodeCrLf(lines);
}

void writeTextFile(const QString& path, const QStringList& lines)
{
    try {
        common::writeScratchFile(path, encodeLines(lines));
    } catch (const common::Error& e) {
        // The run's own wording for a file it cannot make.
        QString reason = e.reason();
        // An empty reason has no first character to raise; "disk full" would become "Disk full."
        if (!reason.isEmpty()) {
            reason[0] = reason[0].toUpper();
            reason += QLatin1Char('.');
        }
        throw common::Error(QStringLiteral("Cannot create file \"%1\". %2").arg(QDir::toNativeSeparators(path), reason),
                            e.kind(), e.reason());
    }
}

} // namespace run
