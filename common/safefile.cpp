#include "common/safefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace common {

namespace {

QString native(const QString& path) { return QDir::toNativeSeparators(path); }

[[noreturn]] void fail(const QString& path, const QString& reason)
{
    throw FileWriteError(QStringLiteral("Cannot write file \"%1\": %2").arg(native(path), reason));
}

[[noreturn]] void failErrno(const QString& path, int error)
{
    fail(path, QString::fromLocal8Bit(std::strerror(error)));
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
        fail(path, QStringLiteral("it is not a regular file; nothing was written"));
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
            fail(path, QStringLiteral("it is a symbolic link; nothing was written through it"));
        failErrno(path, error);
    }
    checkRegular(path, fd);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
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
            const int error = errno;
            ::close(fd);
            failErrno(path, error);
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
        fail(path, QStringLiteral("it is a symbolic link; nothing was written through it"));
    if (!S_ISREG(st.st_mode))
        fail(path, QStringLiteral("it is not a regular file; nothing was written"));
}

void writeFileReplacing(const QString& path, const QByteArray& bytes, bool sync)
{
    refuseUnsafeTarget(path);
    const QFileInfo info(path);
    QByteArray temp = QFile::encodeName(info.absolutePath() + QLatin1Char('/') + QLatin1Char('.')
                                        + info.fileName() + QStringLiteral(".XXXXXX"));
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        failErrno(path, errno);
    const auto discard = [&] { ::unlink(temp.constData()); };
    try {
        writeAll(path, fd, bytes);
    } catch (...) {
        discard();
        throw;
    }
    // mkstemp makes the file 0600; give it what a plain create would.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    if (sync && ::fdatasync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        discard();
        failErrno(path, error);
    }
    if (::close(fd) != 0) {
        const int error = errno;
        discard();
        failErrno(path, error);
    }
    // rename() replaces a link itself, never its target; the check above
    // refuses one planted before we began.
    if (::rename(temp.constData(), QFile::encodeName(path).constData()) != 0) {
        const int error = errno;
        discard();
        failErrno(path, error);
    }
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
    writeAll(path, fd, bytes);
    if (::close(fd) != 0)
        failErrno(path, errno);
}

} // namespace common
