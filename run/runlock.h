#pragma once

#include "common/runlockfile.h"

#include <QString>

#include <optional>

namespace run {

// One run per project and per working folder. A run holds an exclusive flock
// on "<database path>.lock" and on "<working folder>/.quorvel.lock" from before
// its first change until it ends; each file names the holder's pid and host.
// The kernel drops the locks when the process dies, so a crash or kill -9
// leaves none behind. The files themselves stay: removing or replacing one
// while a run holds it would let another run lock a new file of that name, so
// a holder checks with stillHeld() that the names still lead to the files it
// locked, and stops when they do not. A lock file is opened without following
// a link and never truncated; a link or anything but a regular file there is
// refused. Marking treatments takes no lock: the exclusion list may change
// during a run.
class RunLock {
public:
    RunLock() = default;
    ~RunLock();
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

    // Takes both locks, the project's first. On refusal nothing is held and
    // `error` (when given) says which project or folder is in use and by which
    // process. An empty database path skips the project's lock; an empty
    // working folder stands for the current one, where the batch files go then.
    bool acquire(const QString& databasePath, const QString& workingFolder, QString* error = nullptr);
    // Either lock alone, as acquire() takes it.
    bool acquireProject(const QString& databasePath, QString* error = nullptr);
    bool acquireFolder(const QString& workingFolder, QString* error = nullptr);
    void release();
    // Takes over `other`'s folder lock (the folder of the next step), giving
    // up its own: the project lock is held throughout.
    void takeFolderLock(RunLock& other);

    // True while each lock held is still on the file its path names (same
    // device and inode); else false and `error` names the file found removed
    // or replaced.
    bool stillHeld(QString* error = nullptr) const;

    bool holdsProject() const { return m_projectFd >= 0; }
    // The project's lock file, for the programs the run starts to check
    // before they write to the project; nothing when it is not held.
    std::optional<common::RunLockFile> projectLockFile() const;
    bool holdsFolder() const { return m_folderFd >= 0; }

    static QString projectLockPath(const QString& databasePath);
    static QString folderLockPath(const QString& workingFolder);

private:
    int m_projectFd = -1;
    int m_folderFd = -1;
    QString m_projectPath;
    QString m_folderPath;
};

} // namespace run
