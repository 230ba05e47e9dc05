#pragma once

#include <QByteArray>
#include <QStringList>

namespace common {

// Lines as the program writes text files: each ended by CR LF, in the system
// code page, no byte-order mark.
QByteArray encodeCrLf(const QStringList& lines);

} // namespace common
