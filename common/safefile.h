#pragma once

#include "common/error.h"

#include <QByteArray>
#include <QString>

namespace common {

// The program never writes through a symbolic link in the last part of a path
// it writes, nor into anything that is not a regular file: in a folder that
// others can write, a planted link would send our bytes to a file of theirs
// (or of root's). Each function below throws common::Error naming the path,
// of kind FileWrite, FileIsLink or FileNotRegular; a refusal writes nothing.
// A file mounted over the path (a bind mount) is refused too.

// Throws when `path` exists and is a symbolic link, not a regular file, or a
// mount point.
void refuseUnsafeTarget(const QString& path);

// A file written whole under a fresh name beside `path`, then renamed over it
// by commit(); dropped unless committed. Keeps the permissions of a file it
// replaces only when that file was ours alone (ours, one name, not writable by
// group or others), else takes the umask's; a scratch file is always 0600.
// Another account's file in a sticky folder is refused naming its owner. For
// output written piece by piece.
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
// earlier copy that is this user's alone (as above, and no mount point) is
// written over in place (cheaper; after a crash it may be part-written),
// anything else replaced by a new file of mode 0600.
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
