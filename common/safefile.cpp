#include "common/safefile.h"

#include "common/error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace common {

namespace {

[[noreturn]] void fail(const QString& path, const QString& reason, Error::Kind kind = Error::Kind::FileWrite)
{
    throw Error(QStringLiteral("Cannot write file \"%1\": %2").arg(QDir::toNativeSeparators(path), reason), kind, reason);
}

[[noreturn]] void failErrno(const QString& path, int error)
{
    fail(path, QString::fromLocal8Bit(std::strerror(error)));
}

[[noreturn]] void failLink(const QString& path)
{
    fail(path, QStringLiteral("it is a symbolic link; nothing was written through it"), Error::Kind::FileIsLink);
}

[[noreturn]] void failNotRegular(const QString& path)
{
    fail(path, QStringLiteral("it is not a regular file; nothing was written"), Error::Kind::FileNotRegular);
}

// `name` relative to `dirFd` (AT_EMPTY_PATH: the open file itself) is the root
// of a mount, a bind mount of one file included. Where the system cannot say,
// a device other than its folder's tells.
bool mountRoot(int dirFd, const char* name, const QString& path)
{
    struct statx sx {};
    const int flags = AT_SYMLINK_NOFOLLOW | (name[0] ? 0 : AT_EMPTY_PATH);
    if (::statx(dirFd, name, flags, STATX_BASIC_STATS, &sx) != 0)
        return false;
    if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
        return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    struct stat folder {};
    const QByteArray parent = QFile::encodeName(QFileInfo(path).absolutePath());
    return ::stat(parent.constData(), &folder) == 0 && (folder.st_dev != ::makedev(sx.stx_dev_major, sx.stx_dev_minor));
}

bool mountRoot(const QString& path)
{
    return mountRoot(AT_FDCWD, QFile::encodeName(path).constData(), path);
}

[[noreturn]] void failMountPoint(const QString& path)
{
    fail(path, QStringLiteral("it is a mount point; nothing was written"), Error::Kind::FileNotRegular);
}

void checkRegular(const QString& path, int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        failErrno(path, error);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        failNotRegular(path);
    }
    if (mountRoot(fd, "", path)) {
        ::close(fd);
        failMountPoint(path);
    }
}

int openChecked(const QString& path, int flags, int mode)
{
    const QByteArray name = QFile::encodeName(path);
    // O_NONBLOCK: a FIFO planted there must not block the open.
    const int fd = ::open(name.constData(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP)
            failLink(path);
        // A folder, or a FIFO nobody reads (ENXIO).
        if (error == EISDIR || error == ENXIO)
            failNotRegular(path);
        // The system may say no first (another account's link in a sticky
        // folder gives EACCES): name what stands there all the same.
        refuseUnsafeTarget(path);
        failErrno(path, error);
    }
    checkRegular(path, fd);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// A file only this account can have written: a regular file of ours with one
// name that neither group nor others may write. Anything else may hold, or
// later take, what another account puts there.
bool oursAlone(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

mode_t umaskMode()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

QString accountName(uid_t uid)
{
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found)
        return QStringLiteral("%1 (uid %2)").arg(QString::fromLocal8Bit(found->pw_name)).arg(uid);
    return QStringLiteral("uid %1").arg(uid);
}

void writeAll(const QString& path, int fd, const QByteArray& bytes)
{
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failErrno(path, errno);
        }
        data += n;
        left -= n;
    }
}

} // namespace

void refuseUnsafeTarget(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return; // not there: created fresh
    if (S_ISLNK(st.st_mode))
        failLink(path);
    if (!S_ISREG(st.st_mode))
        failNotRegular(path);
    // A file mounted there (a bind mount) cannot be replaced, and written in
    // place it would send our bytes wherever it comes from.
    if (mountRoot(path))
        failMountPoint(path);
}

ReplacingFile::ReplacingFile(const QString& path)
    : m_path(path)
{
    refuseUnsafeTarget(path);
    const QFileInfo info(path);
    m_temp = QFile::encodeName(info.absolutePath() + QLatin1Char('/') + QLatin1Char('.') + info.fileName()
                               + QStringLiteral(".XXXXXX"));
    // 0600 until placed, when it gets its mode.
    m_fd = ::mkostemp(m_temp.data(), O_CLOEXEC);
    if (m_fd < 0)
        failErrno(path, errno);
}

ReplacingFile::~ReplacingFile()
{
    discard();
}

void ReplacingFile::discard()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (!m_temp.isEmpty())
        ::unlink(m_temp.constData());
    m_temp.clear();
}

void ReplacingFile::write(const QByteArray& bytes)
{
    if (m_fd < 0)
        fail(m_path, QStringLiteral("the file is closed"));
    writeAll(m_path, m_fd, bytes);
}

void ReplacingFile::commit(bool sync)
{
    if (m_fd < 0)
        fail(m_path, QStringLiteral("the file is closed"));
    if (sync && ::fdatasync(m_fd) != 0)
        failErrno(m_path, errno);
    place(false);
}

void ReplacingFile::commitScratch()
{
    if (m_fd < 0)
        fail(m_path, QStringLiteral("the file is closed"));
    place(true);
}

void ReplacingFile::place(bool scratch)
{
    const int fd = m_fd;
    m_fd = -1;
    const QByteArray target = QFile::encodeName(m_path);
    // A scratch file runs as this user's commands: 0600. Anything else keeps
    // the mode of a file it replaces only when that file was ours alone; the
    // mode of a file another account planted (0666, say) would let it write
    // into ours.
    struct stat old {};
    const bool hadOld = ::lstat(target.constData(), &old) == 0;
    const mode_t mode = scratch ? 0600 : hadOld && oursAlone(old) ? mode_t(old.st_mode & 0777) : umaskMode();
    // A file system without modes keeps mkstemp's 0600, the safe side.
    (void)::fchmod(fd, mode);
    if (::close(fd) != 0)
        failErrno(m_path, errno);
    // A link planted while we wrote is refused as one found at the start;
    // rename() would replace the link itself, never its target, in any case.
    refuseUnsafeTarget(m_path);
    // ext4 writes out a file renamed over another at once (about a millisecond
    // each, more while the disk is busy); swapping the two names and removing
    // the old file does not. Readers still see the old file or the new one.
    if (scratch && ::renameat2(AT_FDCWD, m_temp.constData(), AT_FDCWD, target.constData(), RENAME_EXCHANGE) == 0) {
        if (::unlink(m_temp.constData()) != 0) {
            // Not a file any more (a folder put there meanwhile): back as it was.
            const int error = errno;
            ::renameat2(AT_FDCWD, m_temp.constData(), AT_FDCWD, target.constData(), RENAME_EXCHANGE);
            if (error == EISDIR || error == EPERM)
                failNotRegular(m_path);
            failErrno(m_path, error);
        }
        m_temp.clear();
        return;
    }
    // No old file to swap with, or a file system that cannot swap.
    if (::rename(m_temp.constData(), target.constData()) != 0) {
        const int error = errno;
        struct stat st {};
        // A sticky folder keeps another account's file from us.
        if ((error == EPERM || error == EACCES) && ::lstat(target.constData(), &st) == 0 && st.st_uid != ::geteuid())
            fail(m_path,
                 QStringLiteral("it belongs to %1, and only that account may replace it in this folder;"
                                " nothing was written")
                     .arg(accountName(st.st_uid)));
        if (error == EBUSY && mountRoot(m_path))
            failMountPoint(m_path);
        failErrno(m_path, error);
    }
    m_temp.clear();
}

void writeFileReplacing(const QString& path, const QByteArray& bytes, bool sync)
{
    ReplacingFile file(path);
    file.write(bytes);
    file.commit(sync);
}

namespace {

// An earlier copy that is ours alone (see oursAlone(); no mount point either)
// is written over in place: no new inode and no rename, either of which makes
// ext4 write the file out at once. Anything else is replaced.
bool overwriteOwnFile(const QString& path, const QByteArray& bytes)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat seen {};
    if (::lstat(name.constData(), &seen) != 0 || !oursAlone(seen))
        return false;
    const int fd = ::open(name.constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino || !oursAlone(st)
        || mountRoot(fd, "", path)) {
        ::close(fd);
        return false;
    }
    try {
        writeAll(path, fd, bytes);
    } catch (...) {
        ::close(fd);
        throw;
    }
    // Cut after writing, never to nothing first: ext4 also writes out at once a
    // file truncated to nothing and written again.
    const int cut = ::ftruncate(fd, off_t(bytes.size())) == 0 ? 0 : errno;
    if (::close(fd) != 0 && cut == 0)
        failErrno(path, errno);
    if (cut != 0)
        failErrno(path, cut);
    return true;
}

} // namespace

void writeScratchFile(const QString& path, const QByteArray& bytes)
{
    if (overwriteOwnFile(path, bytes))
        return;
    ReplacingFile file(path);
    file.write(bytes);
    file.commitScratch();
}

int openForAppend(const QString& path, int mode)
{
    return openChecked(path, O_WRONLY | O_CREAT | O_APPEND, mode);
}

int openNoFollow(const QString& path, int mode)
{
    return openChecked(path, O_RDWR | O_CREAT, mode);
}

void appendToFile(const QString& path, const QByteArray& bytes)
{
    const int fd = openForAppend(path);
    try {
        writeAll(path, fd, bytes);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0)
        failErrno(path, errno);
}

} // namespace common
