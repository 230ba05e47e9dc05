#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace run {

// Lines as the program writes text files: each ended by CR LF, in the system
// code page, no byte-order mark.
QByteArray encodeLines(const QStringList& lines);

// Writes the lines to `path` as common::writeScratchFile does: a link or a
// FIFO planted there is refused, never written through. Throws common::Error
// naming the file and the reason.
void writeTextFile(const QString& path, const QStringList& lines);

} // namespace run
