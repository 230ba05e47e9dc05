#include "common/folderfiles.h"

#include "common/error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace common {

namespace {

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool isDatabaseFile(const QString& name, const QString& databaseName)
{
    for (const char* suffix : {"", "-journal", "-wal", "-shm", ".lock"}) {
        if (name == databaseName + QLatin1String(suffix))
            return true;
    }
    return false;
}

void makeLink(const QString& target, const QString& path)
{
    if (::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()) != 0)
        throw Error(QStringLiteral("cannot make the link %1: %2").arg(QDir::toNativeSeparators(path), systemReason(errno)),
                    Error::Kind::FileWrite);
}

} // namespace

Fd::~Fd()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool Fd::close()
{
    const int fd = m_fd;
    m_fd = -1;
    return ::close(fd) == 0;
}

bool isRunOwnFile(const QString& name, const QString& databaseName)
{
    static const QStringList fixed {QStringLiteral(".quorvel.lock"), sliceLogName, slurmOutputName, workersFolderName};
    static const FilePatterns patterns({QStringLiteral("tmp_*.bat"), QStringLiteral("update_pres*.sql")});
    return fixed.contains(name) || isDatabaseFile(name, databaseName) || patterns.matches(name);
}

bool isWorkerOwnFile(const QString& name, const QString& databaseName)
{
    return name == QLatin1String(".quorvel.lock") || name == workersFolderName || isDatabaseFile(name, databaseName);
}

FileStamp stampOf(const struct stat& st)
{
    return {qint64(st.st_size), qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

FileStamp fileStamp(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return stampOf(st);
}

int openToRead(const QString& path)
{
    return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

void keepFileTimes(int fd, const struct stat& source)
{
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    ::futimens(fd, times);
}

bool copyFileData(int in, int out, qint64 offset)
{
    off_t position = off_t(offset);
    // In the kernel where it can; a file opened for appending or another
    // file system takes plain reads and writes.
    for (;;) {
        const ssize_t n = ::copy_file_range(in, &position, out, nullptr, size_t(1) << 30, 0);
        if (n > 0)
            continue;
        if (n == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EBADF)
            return false;
        break;
    }
    std::vector<char> buffer(size_t(1) << 16);
    for (;;) {
        const ssize_t n = ::pread(in, buffer.data(), buffer.size(), position);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        position += n;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, size_t(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            done += w;
        }
    }
}

FileStamp copyNewFile(const QString& from, const QString& to)
{
    const auto fail = [&](int error) {
        throw Error(QStringLiteral("cannot copy %1 to %2: %3")
                        .arg(QDir::toNativeSeparators(from), QDir::toNativeSeparators(to), systemReason(error)),
                    Error::Kind::FileWrite);
    };
    const Fd in(openToRead(from));
    struct stat st {};
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0)
        fail(errno);
    Fd out(::open(QFile::encodeName(to).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0)
        fail(errno);
    ::fchmod(out.get(), st.st_mode & 0777);
    if (!copyFileData(in.get(), out.get(), 0))
        fail(errno);
    keepFileTimes(out.get(), st);
    if (!out.close())
        fail(errno);
    return stampOf(st);
}

void makeNewFolder(const QString& path)
{
    if (::mkdir(QFile::encodeName(path).constData(), 0777) != 0)
        throw Error(
            QStringLiteral("cannot create the folder %1: %2").arg(QDir::toNativeSeparators(path), systemReason(errno)),
            Error::Kind::FileWrite);
}

FilePatterns::FilePatterns(const QStringList& patterns)
{
    for (const QString& p : patterns)
        m_patterns << QRegularExpression(QRegularExpression::wildcardToRegularExpression(p));
}

bool FilePatterns::matches(const QString& relative) const
{
    const QString name = relative.section(QLatin1Char('/'), -1);
    for (const QRegularExpression& re : m_patterns) {
        if (re.match(relative).hasMatch() || re.match(name).hasMatch())
            return true;
    }
    return false;
}

QStringList splitPatterns(const QString& text)
{
    QStringList list = text.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (QString& p : list)
        p = p.trimmed();
    list.removeAll(QString());
    return list;
}

FolderPlan planFolderCopy(const QString& folder, const QString& databaseName, const FileRules& rules, CopyFor copyFor)
{
    const auto isOwn = copyFor == CopyFor::Slice ? isRunOwnFile : isWorkerOwnFile;
    const FilePatterns leave(rules.leave);
    const FilePatterns link(rules.link);
    FolderPlan plan;
    const QDir root(folder);
    QStringList pending {QString()};
    while (!pending.isEmpty()) {
        const QString sub = pending.takeFirst();
        const QDir dir(sub.isEmpty() ? folder : root.filePath(sub));
        const QFileInfoList entries = dir.entryInfoList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        for (const QFileInfo& info : entries) {
            const QString relative = sub.isEmpty() ? info.fileName() : sub + QLatin1Char('/') + info.fileName();
            if (sub.isEmpty()
                && (isOwn(info.fileName(), databaseName)
                    || (info.isDir() && info.fileName().endsWith(QLatin1String(".slices")))))
                continue;
            FolderEntry entry;
            entry.kind = info.isSymLink() ? FolderEntry::Kind::Link
                : info.isDir()            ? FolderEntry::Kind::Folder
                                          : FolderEntry::Kind::File;
            if (entry.kind == FolderEntry::Kind::File)
                entry.stamp = fileStamp(info.filePath());
            entry.copied = !leave.matches(relative) && (info.isSymLink() || info.isDir() || info.isFile());
            if (entry.copied) {
                if (link.matches(relative)) {
                    plan.links << relative;
                    entry.kind = FolderEntry::Kind::Link;
                } else if (info.isSymLink())
                    plan.symlinks << relative;
                else if (info.isDir()) {
                    plan.folders << relative;
                    pending << relative;
                } else
                    plan.copies << relative;
            }
            plan.entries.insert(relative, entry);
        }
    }
    return plan;
}

QMap<QString, FileStamp> copyFolder(const QString& fromFolder, const QString& toFolder, const FolderPlan& plan)
{
    const QDir from(fromFolder), to(toFolder);
    QMap<QString, FileStamp> copied;
    for (const QString& f : plan.folders)
        makeNewFolder(to.filePath(f));
    for (const QString& f : plan.copies)
        copied.insert(f, copyNewFile(from.filePath(f), to.filePath(f)));
    for (const QString& f : plan.links)
        makeLink(from.absoluteFilePath(f), to.filePath(f));
    for (const QString& f : plan.symlinks)
        makeLink(QFile::symLinkTarget(from.filePath(f)), to.filePath(f));
    return copied;
}

} // namespace common
