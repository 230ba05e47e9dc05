#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace run {

// Decodes a template's bytes: a byte-order mark selects UTF-8, UTF-16 LE or
// UTF-16 BE; without one, a file whose every other byte is zero is UTF-16 of
// that byte order, else the system code page. A line ends at CR, LF or CR LF.
QStringList decodeTemplate(const QByteArray& bytes);

// Reads a template file by the rule above. Throws common::Error with the
// file system's message when the file cannot be read.
QStringList readTemplateFile(const QString& path);

} // namespace run
