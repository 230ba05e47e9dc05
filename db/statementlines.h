#pragma once

#include <QString>
#include <QStringList>

// A query's statement as the text lines it is built from.
namespace db {

// The lines joined into the one statement that runs.
QString joinStatement(const QStringList& lines);

// Writes the lines to a text file, CR LF, system code page; a line holding
// line breaks is written as several lines. The file is replaced whole; a link
// or a non-regular file at `path` is refused, never written through. Throws
// common::Error naming the file.
void saveStatementLines(const QStringList& lines, const QString& path);

} // namespace db
