#pragma once

#include <QByteArray>
#include <QString>

#include <stdexcept>

namespace common {

// A file the program names and writes itself refused, or failed to be written:
// what() names the file and the system's reason.
class FileWriteError : public std::runtime_error {
public:
    // Why the file was not written: the system failed, or we refused it.
    enum class Cause {
        System,
        SymbolicLink,
        NotRegular
    };

    explicit FileWriteError(const QString& message, Cause cause = Cause::System, const QString& reason = QString())
        : std::runtime_error(message.toStdString()),
          m_cause(cause),
          m_reason(reason)
    {
    }
    QString message() const { return QString::fromUtf8(what()); }
    Cause cause() const { return m_cause; }
    // A link or something other than a regular file stood there.
    bool refused() const { return m_cause != Cause::System; }
    // The reason alone, without the file's name.
    QString reason() const { return m_reason; }

private:
    Cause m_cause;
    QString m_reason;
};

// The program never writes through a symbolic link in the last part of a path
// it writes, nor into anything that is not a regular file: in a folder that
// others can write, a planted link would send our bytes to a file of theirs
// (or of root's). Each function below throws FileWriteError naming the path;
// a refusal writes nothing.

// Throws when `path` exists and is a symbolic link or not a regular file.
void refuseUnsafeTarget(const QString& path);

// A file written whole under a fresh name beside `path`, then renamed over it
// by commit(); dropped unless committed. Keeps the permissions of a regular
// file it replaces. For output written piece by piece.
class ReplacingFile {
public:
    explicit ReplacingFile(const QString& path);
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    void write(const QByteArray& bytes);
    // `sync` makes the contents durable before the rename.
    void commit(bool sync = false);
    // For files remade at every use (scratch and record files): readers see
    // the old file or the new one, but after a crash the new one may be empty.
    void commitScratch();
    const QString& path() const { return m_path; }

private:
    void discard();
    void place(bool scratch);

    QString m_path;
    QByteArray m_temp;
    int m_fd = -1;
};

// Replaces `path` with `bytes` whole: a fresh file beside it, renamed over it.
// `sync` makes the contents durable before the rename (for files whose loss in
// a crash would matter).
void writeFileReplacing(const QString& path, const QByteArray& bytes, bool sync = false);

// For a file remade at every use whose loss in a crash does no harm: an
// earlier copy that is this user's alone is written over in place (cheaper;
// after a crash it may be part-written), anything else replaced as by
// writeFileReplacing.
void writeScratchFile(const QString& path, const QByteArray& bytes);

// Opens `path` for appending (creating it with `mode`), without following a
// link and only if it is a regular file. Returns the descriptor (O_CLOEXEC).
int openForAppend(const QString& path, int mode = 0644);

// Opens `path` read-write without following a link and without truncating it,
// creating it with `mode`; only a regular file is accepted.
int openNoFollow(const QString& path, int mode = 0644);

// Appends `bytes` to `path` as openForAppend() opens it.
void appendToFile(const QString& path, const QByteArray& bytes);

} // namespace common
