#pragma once

#include <QString>

#include <optional>
#include <sys/types.h>

namespace common {

// The lock file a run holds on its project, as the programs the run starts
// see it. The run passes its identity (device, inode and path) in
// QUORVEL_RUN_LOCK; the optimizer checks it inside each write transaction on
// the project, so that once another run has locked a new file of that name
// (the old one removed), nothing of this run reaches the project any more.
// A flock on the database itself would do it too, but on network file
// systems flock meets SQLite's own locks; an inode compared does not.
class RunLockFile {
public:
    static const char* const variable; // QUORVEL_RUN_LOCK

    // The file open on `fd`, named by `path`; nothing when it cannot be read.
    static std::optional<RunLockFile> of(int fd, const QString& path);
    // From the environment; nothing when the variable is unset or empty (a
    // program run by hand). Throws common::Error on a value it cannot read.
    static std::optional<RunLockFile> fromEnvironment();

    // "device:inode:path", the variable's value.
    QString text() const;
    // Throws common::Error of kind LockLost when the path no longer leads to
    // the file (removed, replaced, or a link put there). Opens the path rather
    // than asking for its attributes: an NFS client looks afresh on open.
    void check() const;

private:
    dev_t m_device = 0;
    ino_t m_inode = 0;
    QString m_path;
};

} // namespace common
