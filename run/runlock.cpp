#include "run/runlock.h"

#include "common/safefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace run {

namespace {

// Two paths to one file (a symbolic link, "..") must meet the same lock.
QString resolved(const QString& path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? info.absoluteFilePath() : canonical;
}

QString holderOf(int fd)
{
    char buf[256];
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0)
        return QStringLiteral("another process");
    const QStringList words = QString::fromLocal8Bit(buf, int(n)).simplified().split(QLatin1Char(' '));
    if (words.size() >= 2)
        return QStringLiteral("process %1 on %2").arg(words.at(0), words.at(1));
    return QStringLiteral("process %1").arg(words.at(0));
}

QString native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

// The path names the very file open on `fd`: not removed, replaced or turned into a link.
bool namesFile(const QString& path, int fd)
{
    struct stat open {
    }, named {};
    return ::fstat(fd, &open) == 0 && ::lstat(QFile::encodeName(path).constData(), &named) == 0
        && open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// "pid host" over the start of the file, never truncating it: a shorter line
// is padded with blanks to the old length. A file with other names (a hard
// link planted there) is locked but left unwritten.
void writeHolder(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_nlink != 1)
        return;
    QByteArray holder = QByteArray::number(qint64(::getpid())) + ' ' + QSysInfo::machineHostName().toLocal8Bit();
    if (st.st_size > holder.size() + 1 && st.st_size <= 4096)
        holder += QByteArray(st.st_size - holder.size() - 1, ' ');
    holder += '\n';
    (void)!::pwrite(fd, holder.constData(), size_t(holder.size()), 0);
}

// Opens and locks `lockFile`; -1 and a message naming `what` on refusal.
int lockFile(const QString& lockFile, const QString& what, QString* error)
{
    // A run that removes the file between our open and our lock may hold the
    // new one by then: lock what the name leads to after the lock is taken.
    for (int attempt = 0;; ++attempt) {
        int fd = -1;
        try {
            // Close-on-exec: the optimizer and the model must not hold the lock past us.
            fd = common::openNoFollow(lockFile, 0666);
        } catch (const common::Error& e) {
            if (error)
                *error = e.refusedFile()
                    ? QStringLiteral("Cannot lock %1 for the run: %2 is refused: %3").arg(what, native(lockFile), e.reason())
                    : QStringLiteral("Cannot lock %1 for the run: %2 cannot be created (%3)")
                          .arg(what, native(lockFile), e.reason());
            return -1;
        }
        int r;
        while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) < 0 && errno == EINTR) {}
        if (r < 0) {
            const int err = errno;
            if (error) {
                *error = err == EWOULDBLOCK
                    ? QStringLiteral("%1 is in use by another run (%2); this run stops without changing anything")
                          .arg(what.left(1).toUpper() + what.mid(1), holderOf(fd))
                    : QStringLiteral("Cannot lock %1 for the run: %2").arg(what, QString::fromLocal8Bit(std::strerror(err)));
            }
            ::close(fd);
            return -1;
        }
        if (!namesFile(lockFile, fd)) {
            ::close(fd);
            if (attempt < 10)
                continue;
            if (error)
                *error = QStringLiteral("Cannot lock %1 for the run: %2 is removed or replaced again and again")
                             .arg(what, native(lockFile));
            return -1;
        }
        writeHolder(fd);
        return fd;
    }
}

void unlock(int& fd)
{
    if (fd < 0)
        return;
    ::flock(fd, LOCK_UN);
    ::close(fd);
    fd = -1;
}

} // namespace

RunLock::~RunLock()
{
    release();
}

QString RunLock::projectLockPath(const QString& databasePath)
{
    return resolved(databasePath) + QStringLiteral(".lock");
}

QString RunLock::folderLockPath(const QString& workingFolder)
{
    // No folder: the batch files go to the current one.
    return QDir(resolved(workingFolder.isEmpty() ? QDir::currentPath() : workingFolder))
        .filePath(QStringLiteral(".quorvel.lock"));
}

bool RunLock::acquireProject(const QString& databasePath, QString* error)
{
    if (m_projectFd >= 0 || databasePath.isEmpty())
        return true;
    m_projectPath = projectLockPath(databasePath);
    m_projectFd = lockFile(m_projectPath,
                           QStringLiteral("the project \"%1\"").arg(QDir::toNativeSeparators(databasePath)), error);
    return m_projectFd >= 0;
}

bool RunLock::acquireFolder(const QString& workingFolder, QString* error)
{
    if (m_folderFd >= 0)
        return true;
    const QString shown = workingFolder.isEmpty() ? QDir::currentPath() : workingFolder;
    m_folderPath = folderLockPath(workingFolder);
    m_folderFd = lockFile(m_folderPath,
                          QStringLiteral("the working folder \"%1\"").arg(QDir::toNativeSeparators(shown)), error);
    return m_folderFd >= 0;
}

bool RunLock::acquire(const QString& databasePath, const QString& workingFolder, QString* error)
{
    if (acquireProject(databasePath, error) && acquireFolder(workingFolder, error))
        return true;
    release();
    return false;
}

void RunLock::release()
{
    unlock(m_folderFd);
    unlock(m_projectFd);
}

void RunLock::takeFolderLock(RunLock& other)
{
    unlock(m_folderFd);
    m_folderFd = other.m_folderFd;
    m_folderPath = other.m_folderPath;
    other.m_folderFd = -1;
}

std::optional<common::RunLockFile> RunLock::projectLockFile() const
{
    return common::RunLockFile::of(m_projectFd, m_projectPath);
}

bool RunLock::stillHeld(QString* error) const
{
    for (const auto& [fd, path] : {std::pair {m_projectFd, m_projectPath}, std::pair {m_folderFd, m_folderPath}}) {
        if (fd >= 0 && !namesFile(path, fd)) {
            if (error)
                *error = QStringLiteral("The lock file \"%1\" was removed or replaced during the run;"
                                        " another run may have started")
                             .arg(native(path));
            return false;
        }
    }
    return true;
}

} // namespace run
