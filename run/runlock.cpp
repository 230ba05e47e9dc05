#include "run/runlock.h"

#include <QDir>
#include <QFileInfo>
#include <QSysInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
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

// Opens and locks `lockFile`; -1 and a message naming `what` on refusal.
int lockFile(const QString& lockFile, const QString& what, QString* error)
{
    const QByteArray path = QFile::encodeName(lockFile);
    // Close-on-exec: the optimizer and the model must not hold the lock past us.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (error)
            *error = QStringLiteral("Cannot lock %1 for the run: %2 cannot be created (%3)")
                         .arg(what, QDir::toNativeSeparators(lockFile), QString::fromLocal8Bit(std::strerror(errno)));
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
                : QStringLiteral("Cannot lock %1 for the run: %2")
                      .arg(what, QString::fromLocal8Bit(std::strerror(err)));
        }
        ::close(fd);
        return -1;
    }
    const QByteArray holder = QByteArray::number(qint64(::getpid())) + ' '
                              + QSysInfo::machineHostName().toLocal8Bit() + '\n';
    if (::ftruncate(fd, 0) == 0)
        (void)!::pwrite(fd, holder.constData(), size_t(holder.size()), 0);
    return fd;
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
    m_projectFd = lockFile(projectLockPath(databasePath),
                           QStringLiteral("the project \"%1\"").arg(QDir::toNativeSeparators(databasePath)), error);
    return m_projectFd >= 0;
}

bool RunLock::acquireFolder(const QString& workingFolder, QString* error)
{
    if (m_folderFd >= 0)
        return true;
    const QString shown = workingFolder.isEmpty() ? QDir::currentPath() : workingFolder;
    m_folderFd = lockFile(folderLockPath(workingFolder),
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

} // namespace run
