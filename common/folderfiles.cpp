/*
 * Copies a folder in two steps. planFolderCopy only reads: it walks the tree and sorts what it
 * finds into folders to make, files to copy and links to set, by the caller's rules. copyFolder
 * then carries out that plan in an order where each target's folder already exists. Links are
 * rewritten so that they work from the copy, and files are opened without following a link at
 * their last name. The stamps of size and modification time let a caller compare files later.
 * Failures to make or copy something are thrown as common::Error with the system's reason.
 */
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
#include <algorithm>
#include <optional>
#include <sys/stat.h>
#include <vector>

namespace common {

namespace {

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// What the link at `path` holds, as written.
QString readLinkText(const QString& path)
{
    std::vector<char> buffer(4096);
    for (;;) {
        // readlink cuts a long target without saying so. A completely filled buffer may therefore
        // hold only a part, and the read is repeated with twice the room.
        const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer.data(), buffer.size());
        if (n < 0)
            return {};
        if (size_t(n) < buffer.size())
            return QFile::decodeName(QByteArray(buffer.data(), n));
        buffer.resize(buffer.size() * 2);
    }
}

bool isDatabaseFile(const QString& name, const QString& databaseName)
{
    // The empty suffix stands for the database itself; for "p.db" the others give names such as
    // "p.db-wal" and "p.db.lock".
    for (const char* suffix : {"", "-journal", "-wal", "-shm", ".lock"}) {
        if (name == databaseName + QLatin1String(suffix))
            return true;
    }
    return false;
}

// Where the absolute `path` leads, as the system follows it, except that a
// link at its last name is not followed: that link is made again in a copy by
// the same rule. A name that does not exist is taken as written. Empty when
// the links loop.
QString followPath(const QString& path)
{
    // `pending` holds the names still to walk and `at` the path reached so far, in which links are
    // already resolved.
    QStringList pending = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString at; // empty: "/"
    int hops = 0;
    while (!pending.isEmpty()) {
        const QString name = pending.takeFirst();
        if (name == QLatin1String("."))
            continue;
        if (name == QLatin1String("..")) {
            // Dropping the last name gives the true parent, because `at` has no unresolved link in
            // it. "/a/b" becomes "/a", "/a" becomes empty, and empty stays empty, so ".." at the
            // root stays there.
            at = at.section(QLatin1Char('/'), 0, -2);
            continue;
        }
        const QString next = at + QLatin1Char('/') + name;
        struct stat st {};
        if (pending.isEmpty() || ::lstat(QFile::encodeName(next).constData(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            at = next;
            continue;
        }
        // A loop of links would never empty `pending`; the limit on hops ends it.
        if (++hops > 40)
            return {};
        const QString target = readLinkText(next);
        if (target.isEmpty()) { // gone meanwhile
            at = next;
            continue;
        }
        // A relative target goes on from the link's folder, which `at` still names since the
        // link's own name was not added. An absolute one starts again at the root.
        if (target.startsWith(QLatin1Char('/')))
            at.clear();
        // The target's names come before the rest of the path, so links within the target are
        // resolved in turn.
        pending = target.split(QLatin1Char('/'), Qt::SkipEmptyParts) + pending;
    }
    return at.isEmpty() ? QStringLiteral("/") : at;
}

// The target of the folder's link at `relative`, holding `target`, for a copy
// of the folder `root` (its canonical path): a relative path to the same place
// inside the copy when the link leads into the folder, else an absolute path
// to where the original leads.
QString copyLinkTarget(const QString& root, const QString& relative, const QString& target)
{
    // With root "/p", a link "a/b/l" holding "/p/a/c/x" gives from = a, b and to = a, c, x. One
    // name is common, so one ".." is written for b and the result is "../c/x".
    QStringList from = relative.split(QLatin1Char('/'));
    from.removeLast();
    const QString first = target.startsWith(QLatin1Char('/')) ? target
                                                              : root + QLatin1Char('/')
            + (from.isEmpty() ? QString() : from.join(QLatin1Char('/')) + QLatin1Char('/')) + target;
    const QString reached = followPath(first);
    // The slash after root keeps a neighbour such as "/p2" from counting as inside "/p".
    if (!reached.isEmpty() && (reached == root || reached.startsWith(root + QLatin1Char('/')))) {
        const QStringList to = reached.mid(root.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
        qsizetype common = 0;
        while (common < from.size() && common < to.size() && from[common] == to[common])
            ++common;
        QStringList parts;
        for (qsizetype i = common; i < from.size(); ++i)
            parts << QStringLiteral("..");
        parts << to.mid(common);
        return parts.isEmpty() ? QStringLiteral(".") : parts.join(QLatin1Char('/'));
    }
    if (target.startsWith(QLatin1Char('/')))
        return target; // the same from anywhere
    // The link's folder is a real one: the target written after it leads where
    // the original does; without its ".." where that leads to the same place.
    const QString clean = QDir::cleanPath(first);
    return !reached.isEmpty() && followPath(clean) == reached ? clean : first;
}

void makeLink(const QString& target, const QString& path)
{
    // symlink fails when the name is taken, so nothing that exists is replaced.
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

// Gives up the descriptor before closing it, so the destructor cannot close the same number again,
// even after a failure. Unlike the destructor it reports the result, which matters for written
// files.
bool Fd::close()
{
    const int fd = m_fd;
    m_fd = -1;
    return ::close(fd) == 0;
}

bool isRunOwnFile(const QString& name, const QString& databaseName)
{
    // These names and patterns are the same for every call and are built once; only the database's
    // names depend on the argument.
    static const QStringList fixed {QStringLiteral(".quorvel.lock"), sliceLogName, slurmOutputName, workersFolderName};
    static const FilePatterns patterns({QStringLiteral("tmp_*.bat"), QStringLiteral("update_pres*.sql")});
    return fixed.contains(name) || isDatabaseFile(name, databaseName) || patterns.matches(name);
}

// Narrower than isRunOwnFile: files such as tmp_*.bat do not count here, so a worker's copy gets
// them.
bool isWorkerOwnFile(const QString& name, const QString& databaseName)
{
    return name == QLatin1String(".quorvel.lock") || name == workersFolderName || isDatabaseFile(name, databaseName);
}

FileStamp stampOf(const struct stat& st)
{
    // Seconds and nanoseconds become one number: 5 s and 20 ns give 5000000020.
    return {qint64(st.st_size), qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Describes a link itself, not what it leads to. A file that cannot be examined gives a default
// FileStamp instead of an error.
FileStamp fileStamp(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return stampOf(st);
}

int openToRead(const QString& path)
{
    // Fails on a symbolic link at the last name. The caller gets the bare descriptor, or -1 with
    // errno set, and has to close it.
    return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

void keepFileTimes(int fd, const struct stat& source)
{
    // futimens expects the access time first, then the modification time. Its result is ignored,
    // so a copy whose times cannot be set still counts as made.
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    ::futimens(fd, times);
}

bool copyFileData(int in, int out, qint64 offset)
{
    // Both loops share this position: copy_file_range moves it on, so the fallback goes on where
    // the kernel copy stopped instead of starting again. The offset of `in` itself stays
    // untouched, while `out` is written at its own current offset.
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
        // These errors mean that this pair of files cannot be copied this way, and the plain loop
        // takes over. Others, such as a full disk, are real failures and leave errno for the
        // caller.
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
        // write may take less than it was given: of 65536 bytes it may accept 40000, and the next
        // round hands it the other 25536.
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

namespace {

// Copies the regular file `from` to the new file `to`; nothing when `from` is
// gone and `missingIsFine`.
std::optional<FileStamp> copyFile(const QString& from, const QString& to, bool missingIsFine)
{
    // Takes the error by value, because building the message makes calls that may change errno.
    const auto fail = [&](int error) {
        throw Error(QStringLiteral("cannot copy %1 to %2: %3")
                        .arg(QDir::toNativeSeparators(from), QDir::toNativeSeparators(to), systemReason(error)),
                    Error::Kind::FileWrite, systemReason(error));
    };
    // Not blocked by a FIFO that took the file's place.
    const Fd in(::open(QFile::encodeName(from).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    // Only a file or parent folder that has vanished is excused; a refused permission still
    // throws.
    if (in.get() < 0 && missingIsFine && (errno == ENOENT || errno == ENOTDIR))
        return std::nullopt;
    struct stat st {};
    // Asks the open descriptor, not the path, so the type, mode and stamp belong to the very file
    // whose data is read.
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0)
        fail(errno);
    if (!S_ISREG(st.st_mode))
        throw Error(QStringLiteral("cannot copy %1: it is no longer a regular file").arg(QDir::toNativeSeparators(from)),
                    Error::Kind::FileWrite);
    // O_EXCL makes this fail when anything already has the name, so nothing is overwritten. The
    // file starts out private to its owner; fchmod then gives it the source's permission bits,
    // whatever the umask.
    Fd out(::open(QFile::encodeName(to).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0)
        fail(errno);
    ::fchmod(out.get(), st.st_mode & 0777);
    if (!copyFileData(in.get(), out.get(), 0))
        fail(errno);
    // Has to follow the data, since each write sets the modification time anew.
    keepFileTimes(out.get(), st);
    // Some file systems report a failed write only on closing, so the destructor's silent close
    // would not do here.
    if (!out.close())
        fail(errno);
    return stampOf(st);
}

} // namespace

FileStamp copyNewFile(const QString& from, const QString& to)
{
    // With `false` a missing source throws, so there is a stamp to dereference.
    return *copyFile(from, to, false);
}

void makeNewFolder(const QString& path)
{
    // Fails when the folder exists or its parent does not, so parents must be made first.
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
    // SkipEmptyParts leaves pieces of blanks, which are empty only after trimming: "*.out; ;x"
    // gives "*.out" and "x".
    list.removeAll(QString());
    return list;
}

// FilePatterns accepts an invalid pattern silently and then matches nothing with it, so the user's
// text is checked here, where the key can be named.
QStringList checkedPatterns(const QString& key, const QString& text)
{
    const QStringList patterns = splitPatterns(text);
    for (const QString& p : patterns) {
        const QRegularExpression re(QRegularExpression::wildcardToRegularExpression(p));
        if (!re.isValid())
            throw Error(QStringLiteral("%1=%2: \"%3\" is no wildcard pattern (%4); nothing was run")
                            .arg(key, text, p, re.errorString()),
                        Error::Kind::Usage);
    }
    return patterns;
}

FolderPlan planFolderCopy(const QString& folder, const QString& databaseName, const FileRules& rules, CopyFor copyFor)
{
    const auto isOwn = copyFor == CopyFor::Slice ? isRunOwnFile : isWorkerOwnFile;
    const FilePatterns leave(rules.leave);
    const FilePatterns link(rules.link);
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    // copyLinkTarget compares resolved paths with this root, so links in the folder's own path
    // must be resolved too.
    const QString root = canonical.isEmpty() ? QDir(folder).absolutePath() : canonical;
    const auto kept = [&](const QString& relative) { return rules.keep.contains(relative); };
    const auto onWayToKept = [&](const QString& relative) {
        return std::any_of(rules.keep.cbegin(), rules.keep.cend(),
                           [&](const QString& k) { return k.startsWith(relative + QLatin1Char('/')); });
    };
    // How a folder's entries go: as they are, all linked, or all left out; a
    // folder linked or left out is made all the same on the way to a kept file.
    enum class Way {
        Copy,
        Link,
        Leave
    };
    FolderPlan plan;
    const QDir top(folder);
    // A queue of folders still to list, each with the way its entries inherit. Folders join
    // plan.folders before their contents are listed, so parents stand before children there.
    QList<std::pair<QString, Way>> pending {{QString(), Way::Copy}};
    while (!pending.isEmpty()) {
        const auto [sub, inherited] = pending.takeFirst();
        const QDir dir(sub.isEmpty() ? folder : top.filePath(sub));
        const QFileInfoList entries = dir.entryInfoList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        for (const QFileInfo& info : entries) {
            const QString relative = sub.isEmpty() ? info.fileName() : sub + QLatin1Char('/') + info.fileName();
            // Own files and ".slices" folders are skipped at the top level only, and without an
            // entry in the plan; the same names deeper down are treated like others.
            if (sub.isEmpty()
                && (isOwn(info.fileName(), databaseName)
                    || (info.isDir() && info.fileName().endsWith(QLatin1String(".slices")))))
                continue;
            FolderEntry entry;
            // isSymLink comes first because isDir follows a link, and a link to a folder would
            // otherwise be walked as a folder.
            entry.kind = info.isSymLink() ? FolderEntry::Kind::Link
                : info.isDir()            ? FolderEntry::Kind::Folder
                                          : FolderEntry::Kind::File;
            if (entry.kind == FolderEntry::Kind::File)
                entry.stamp = fileStamp(info.filePath());
            Way way = inherited;
            // The patterns are asked only while the way is still Copy: below a linked or left-out
            // folder its way holds for the contents. A name matching both lists is left out.
            if (way == Way::Copy)
                way = leave.matches(relative) ? Way::Leave : link.matches(relative) ? Way::Link : Way::Copy;
            const bool realFolder = entry.kind == FolderEntry::Kind::Folder;
            const bool onWay = realFolder && onWayToKept(relative);
            // A kept file or link overrides both the patterns and the inherited way.
            if (!realFolder && kept(relative))
                way = Way::Copy;
            // A FIFO or device is none of the three kinds and is not copied, though it still gets
            // an entry.
            entry.copied = (info.isSymLink() || info.isDir() || info.isFile()) && (way != Way::Leave || onWay);
            const QString linkText = info.isSymLink() ? readLinkText(info.filePath()) : QString();
            if (info.isSymLink() && linkText.isEmpty())
                entry.copied = false; // gone since it was listed
            if (entry.copied) {
                // With "big" to be linked and "big/a.txt" kept, "big" becomes a real folder; a.txt
                // is copied into it and its neighbours are linked one by one. Without the kept
                // file, "big" is a single link and is not walked.
                if (way == Way::Link && !onWay) {
                    plan.links.insert(relative, top.absoluteFilePath(relative));
                    entry.kind = FolderEntry::Kind::Link;
                } else if (info.isSymLink())
                    plan.links.insert(relative, copyLinkTarget(root, relative, linkText));
                else if (realFolder) {
                    plan.folders << relative;
                    pending.append({relative, way});
                } else
                    plan.copies << relative;
            }
            // Entries that are left out are recorded as well, with `copied` false.
            plan.entries.insert(relative, entry);
        }
    }
    return plan;
}

QMap<QString, FileStamp> copyFolder(const QString& fromFolder, const QString& toFolder, const FolderPlan& plan)
{
    const QDir from(fromFolder), to(toFolder);
    QMap<QString, FileStamp> copied;
    // Folders come first, as files and links are put into them. The plan's order has parents
    // before children, which makeNewFolder needs.
    for (const QString& f : plan.folders)
        makeNewFolder(to.filePath(f));
    for (const QString& f : plan.copies) {
        // A file that vanished after planning is passed over and gets no stamp, so the result
        // names only files really copied.
        if (const std::optional<FileStamp> stamp = copyFile(from.filePath(f), to.filePath(f), true))
            copied.insert(f, *stamp);
    }
    for (auto it = plan.links.cbegin(); it != plan.links.cend(); ++it)
        makeLink(it.value(), to.filePath(it.key()));
    return copied;
}

} // namespace common
