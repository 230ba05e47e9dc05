#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace run {

// Lines as the program writes text files: each ended by CR LF, in the system
// code page, no byte-order mark.
QByteArray encodeLines(const QStringList& lines);

// Writes the lines to `path` through a save file, so a failure never leaves a
// half-written file behind. Throws std::runtime_error with the file system's
// message, naming the file.
void writeTextFile(const QString& path, const QStringList& lines);

} // namespace run
