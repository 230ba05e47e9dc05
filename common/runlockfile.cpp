/*
 * Carries a lock file's identity between processes as one string and later compares it with what
 * the path leads to. of() takes the identity from an open descriptor, text() writes it out and
 * fromEnvironment() reads it back; check() returns quietly only while device and inode both still
 * match.
 */
#include "common/runlockfile.h"

#include "common/error.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace common {

const char* const RunLockFile::variable = "QUORVEL_RUN_LOCK";

std::optional<RunLockFile> RunLockFile::of(int fd, const QString& path)
{
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return std::nullopt;
    RunLockFile lock;
    lock.m_device = st.st_dev;
    lock.m_inode = st.st_ino;
    lock.m_path = path;
    return lock;
}

std::optional<RunLockFile> RunLockFile::fromEnvironment()
{
    const QString value = qEnvironmentVariable(variable);
    if (value.isEmpty())
        return std::nullopt;
    bool deviceOk = false;
    bool inodeOk = false;
    RunLockFile lock;
    lock.m_device = dev_t(value.section(QLatin1Char(':'), 0, 0).toULongLong(&deviceOk));
    lock.m_inode = ino_t(value.section(QLatin1Char(':'), 1, 1).toULongLong(&inodeOk));
    // Everything after the second colon, so colons in the path survive: "8:42:/a:b" gives device
    // 8, inode 42 and path "/a:b".
    lock.m_path = value.section(QLatin1Char(':'), 2);
    if (!deviceOk || !inodeOk || lock.m_path.isEmpty())
        throw Error(
            QStringLiteral("%1=\"%2\" names no lock file (device:inode:path)").arg(QLatin1String(variable), value));
    return lock;
}

QString RunLockFile::text() const
{
    // The path goes in last, since a later arg() would replace a "%1" inside it.
    return QStringLiteral("%1:%2:%3").arg(quint64(m_device)).arg(quint64(m_inode)).arg(m_path);
}

void RunLockFile::check() const
{
    const QByteArray name = QFile::encodeName(m_path);
    struct stat st {};
    bool found = false;
    // O_NONBLOCK keeps a FIFO put there from blocking the open; O_NOFOLLOW makes a link fail with
    // ELOOP, which leaves it not found.
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
        found = ::fstat(fd, &st) == 0;
        ::close(fd);
    } else if (errno != ENOENT && errno != ELOOP) {
        // Not readable to us (a mode changed): where it leads still tells.
        found = ::lstat(name.constData(), &st) == 0 && S_ISREG(st.st_mode);
    }
    // Inode numbers are unique only within one device, so both are compared.
    if (found && st.st_dev == m_device && st.st_ino == m_inode)
        return;
    throw Error(QStringLiteral("the run's lock file \"%1\" was removed or replaced; another run may have started,"
                               " so nothing more is written to the project")
                    .arg(QDir::toNativeSeparators(m_path)),
                Error::Kind::LockLost);
}

} // namespace common
