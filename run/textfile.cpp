#include "run/textfile.h"

#include "common/textlines.h"

#include <QDir>
#include <QSaveFile>

#include <stdexcept>

namespace run {

QByteArray encodeLines(const QStringList& lines)
{
    return common::encodeCrLf(lines);
}

void writeTextFile(const QString& path, const QStringList& lines)
{
    const auto fail = [&](const char* what, const QString& reason) {
        throw std::runtime_error(QStringLiteral("%1 \"%2\". %3")
                                     .arg(QLatin1String(what), QDir::toNativeSeparators(path), reason)
                                     .toStdString());
    };
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        fail("Cannot create file", file.errorString());
    const QByteArray bytes = encodeLines(lines);
    if (file.write(bytes) != bytes.size())
        fail("Cannot write file", file.errorString());
    if (!file.commit())
        fail("Cannot write file", file.errorString());
}

} // namespace run
