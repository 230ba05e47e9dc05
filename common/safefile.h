#pragma once

#include <QByteArray>
#include <QString>

#include <stdexcept>

namespace common {

// A file the program names and writes itself refused, or failed to be written:
// what() names the file and the system's reason.
class FileWriteError : public std::runtime_error {
public:
    explicit FileWriteError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

// The program never writes through a symbolic link in the last part of a path
// it writes, nor into anything that is not a regular file: in a folder that
// others can write, a planted link would send our bytes to a file of theirs
// (or of root's). Each function below throws FileWriteError naming the path;
// a refusal writes nothing.

// Throws when `path` exists and is a symbolic link or not a regular file.
void refuseUnsafeTarget(const QString& path);

// Replaces `path` with `bytes` whole: a fresh file beside it, renamed over it.
// `sync` makes the contents durable before the rename (for files whose loss in
// a crash would matter).
void writeFileReplacing(const QString& path, const QByteArray& bytes, bool sync = false);

// Opens `path` for appending (creating it with `mode`), without following a
// link and only if it is a regular file. Returns the descriptor (O_CLOEXEC).
int openForAppend(const QString& path, int mode = 0644);

// Opens `path` read-write without following a link and without truncating it,
// creating it with `mode`; only a regular file is accepted.
int openNoFollow(const QString& path, int mode = 0644);

// Appends `bytes` to `path` as openForAppend() opens it.
void appendToFile(const QString& path, const QByteArray& bytes);

} // namespace common
