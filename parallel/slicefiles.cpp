/*
 * Carries what the steps wrote in a run's slice folders back into the project folder.
 * returnSliceFiles first walks the slice folders with scanSlice, which compares what it finds with
 * the entries recorded in the RunFolder and gathers the differences in one SliceChanges. Missing
 * folders are then made, and returnFile decides file by file whether to replace, to append or to
 * leave the file in the slices. All scanning ends before the first write. Trouble with one file
 * becomes a line in FileReturn::problems and does not hold up the others.
 */
#include "parallel/slicefiles.h"

#include "common/error.h"
#include "common/folderfiles.h"

#include "common/safefile.h"
#include "parallel/runfolder.h"

#include <QDir>
#include <QFile>
#include <QMap>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace parallel {

namespace {

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

using common::Fd;
using common::openToRead;
using common::stampOf;

// Whether the first `length` bytes of two files are the same.
bool samePrefix(const QString& a, const QString& b, qint64 length)
{
    const Fd fa(openToRead(a)), fb(openToRead(b));
    if (fa.get() < 0 || fb.get() < 0)
        return false;
    std::vector<char> ba(size_t(1) << 16), bb(size_t(1) << 16);
    // Blocks of at most 64 KiB, read at explicit offsets. A length of 100000 is read as 65536 and
    // then 34464 bytes; a length of 0 reads nothing and counts as the same.
    for (qint64 at = 0; at < length;) {
        const size_t want = size_t(std::min<qint64>(qint64(ba.size()), length - at));
        const ssize_t na = ::pread(fa.get(), ba.data(), want, at);
        const ssize_t nb = ::pread(fb.get(), bb.data(), want, at);
        // A read error, an end before `length` and unequal counts all mean "not the same", so a
        // file that shrank since its stamp was taken never passes as equal.
        if (na <= 0 || na != nb || std::memcmp(ba.data(), bb.data(), size_t(na)) != 0)
            return false;
        at += na;
    }
    return true;
}

bool sameContents(const QString& a, qint64 sizeA, const QString& b, qint64 sizeB)
{
    // The sizes settle most differences without opening either file.
    return sizeA == sizeB && samePrefix(a, b, sizeA);
}

// Replaces `to` with a copy of `from`: a new file beside it, renamed over it,
// so that a link planted there is replaced and never written through.
void replaceWithCopy(const QString& from, const QString& to)
{
    // Throws, so no code after a call to it runs. The error number comes in as an argument because
    // later calls may overwrite errno.
    const auto fail = [&](int error) {
        throw common::Error(QStringLiteral("Cannot write file \"%1\": %2").arg(native(to), systemReason(error)),
                            common::Error::Kind::FileWrite, systemReason(error));
    };
    common::refuseUnsafeTarget(to);
    const Fd in(openToRead(from));
    struct stat st {};
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0)
        fail(errno);
    const QFileInfo info(to);
    // The temporary file sits in the target's own folder because rename cannot cross file systems.
    // For "out/a.txt" the template is "out/.a.txt.XXXXXX"; mkostemp fills in the X's in place, so
    // `temp` then holds the real name for the rename or the unlink.
    QByteArray temp = QFile::encodeName(info.absolutePath() + QStringLiteral("/.") + info.fileName()
                                        + QStringLiteral(".XXXXXX"));
    // mkostemp creates the file with mode 0600; the fchmod below gives it the permission bits of
    // the source.
    Fd out(::mkostemp(temp.data(), O_CLOEXEC));
    if (out.get() < 0)
        fail(errno);
    ::fchmod(out.get(), st.st_mode & 0777);
    bool written = common::copyFileData(in.get(), out.get(), 0);
    if (written) {
        // Set after the data, since writing would move the modification time again.
        common::keepFileTimes(out.get(), st); // as the step left it
        // The close counts as part of the writing: if it fails there is no rename and the target
        // keeps its old contents.
        written = out.close() && ::rename(temp.constData(), QFile::encodeName(to).constData()) == 0;
    }
    if (!written) {
        // Kept before unlink can change errno.
        const int error = errno;
        ::unlink(temp.constData());
        fail(error);
    }
}

// One slice's version of a file.
struct SliceWrite {
    // Index into run.slices.
    int slice = 0;
    QString path;
    // As the scan saw it; its size later serves as the length to compare.
    FileStamp stamp;
};

// What the slices hold that set-up did not put there.
struct SliceChanges {
    QMap<QString, QList<SliceWrite>> files; // by relative path, in slice order
    QStringList folders;                    // made by a step, relative
    QMap<QString, QList<int>> links;        // links a step made: not brought back
};

// Adds one slice's differences to `changes`, calling itself for subfolders; `relativeFolder` is
// empty at the top. Slices must be scanned in ascending order, as that alone gives the lists their
// slice order. Only what exists in the slice is seen, so a file a step deleted there is not
// deleted in the project.
void scanSlice(const RunFolder& run, int slice, const QString& relativeFolder, SliceChanges& changes)
{
    const QString databaseName = QFileInfo(run.database).fileName();
    const QString base = run.slicePath(slice);
    const QString folder = relativeFolder.isEmpty() ? base : base + QLatin1Char('/') + relativeFolder;
    // System is needed to have broken symbolic links listed as well.
    const QStringList names = QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : names) {
        // Only at the top of the slice: a file of the same name in a subfolder is treated like any
        // other.
        if (relativeFolder.isEmpty() && isRunOwnFile(name, databaseName))
            continue;
        const QString relative = relativeFolder.isEmpty() ? name : relativeFolder + QLatin1Char('/') + name;
        const QString path = base + QLatin1Char('/') + relative;
        struct stat st {};
        // lstat describes a link itself, not what it points to. An entry that vanished since the
        // listing is skipped.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            continue;
        const auto known = run.entries.constFind(relative);
        // An entry may be recorded without having been copied into the slices; whatever stands
        // under its name there counts as made by a step.
        const bool placed = known != run.entries.cend() && known->copied;
        if (S_ISLNK(st.st_mode)) {
            if (!placed || known->kind != ProjectEntry::Kind::Link)
                changes.links[relative] << slice;
        } else if (S_ISDIR(st.st_mode)) {
            // Listed even when empty, so that empty folders come back too. Several slices may make
            // the same folder; it is listed once.
            if (!placed || known->kind != ProjectEntry::Kind::Folder) {
                if (!changes.folders.contains(relative))
                    changes.folders << relative;
            }
            // Folders from set-up are entered as well, since a step may have written inside them.
            scanSlice(run, slice, relative, changes);
        } else if (S_ISREG(st.st_mode)) {
            const FileStamp stamp = stampOf(st);
            // Equal stamps are taken as unchanged, without reading the contents.
            if (placed && known->kind == ProjectEntry::Kind::File && known->stamp == stamp)
                continue; // as set-up copied it
            changes.files[relative].append({slice, path, stamp});
        }
    }
}

// The folders of `relative` in the project folder made where missing; an
// error text when one is a link or no folder.
QString makeFolders(const QString& projectFolder, const QString& relative)
{
    QString path = projectFolder;
    // Goes down one part at a time, so that each level is checked before anything below it is
    // touched: "a/b" checks "a", then "a/b". An empty `relative` has no parts and gives the empty
    // text of success.
    for (const QString& part : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        path += QLatin1Char('/') + part;
        const QByteArray name = QFile::encodeName(path);
        struct stat st {};
        if (::lstat(name.constData(), &st) != 0) {
            // EEXIST means something appeared there since the lstat; the second lstat and the
            // checks below then judge what it is.
            if (::mkdir(name.constData(), 0777) != 0 && errno != EEXIST)
                return QStringLiteral("cannot create the folder %1: %2").arg(native(path), systemReason(errno));
            if (::lstat(name.constData(), &st) != 0)
                return QStringLiteral("cannot create the folder %1: %2").arg(native(path), systemReason(errno));
        }
        if (S_ISLNK(st.st_mode))
            return QStringLiteral("%1 is a symbolic link; nothing was written through it").arg(native(path));
        if (!S_ISDIR(st.st_mode))
            return QStringLiteral("%1 is no folder").arg(native(path));
    }
    return QString();
}

QString sliceList(const RunFolder& run, const QList<int>& slices)
{
    QStringList names;
    for (int s : slices)
        names << native(run.slicePath(s));
    return names.join(QStringLiteral(", "));
}

// Brings one file back; an empty text when done, else why it stays in the slices.
QString returnFile(const RunFolder& run, const QString& relative, const QList<SliceWrite>& writes)
{
    const QString projectFolder = QFileInfo(run.database).absolutePath();
    const QString target = projectFolder + QLatin1Char('/') + relative;
    // "a/b/c.txt" gives "a/b"; "c.txt" gives an empty parent, for which makeFolders has nothing to
    // do.
    const QString parent = relative.contains(QLatin1Char('/')) ? relative.section(QLatin1Char('/'), 0, -2) : QString();
    const QString folderProblem = makeFolders(projectFolder, parent);
    if (!folderProblem.isEmpty())
        return folderProblem;

    struct stat st {};
    const bool present = ::lstat(QFile::encodeName(target).constData(), &st) == 0;
    if (present && S_ISLNK(st.st_mode))
        return QStringLiteral("%1 is a symbolic link; nothing was written through it").arg(native(target));
    if (present && !S_ISREG(st.st_mode))
        return QStringLiteral("%1 is no regular file").arg(native(target));

    const auto known = run.entries.constFind(relative);
    const bool wasFile = known != run.entries.cend() && known->kind == ProjectEntry::Kind::File;
    // True when the project still has what was recorded: the file with the same stamp, or still no
    // file where none was. A recorded file that is now missing counts as changed.
    const bool asBefore = present ? wasFile && known->stamp == stampOf(st) : !wasFile;
    bool alike = true; // every slice wrote the same bytes
    // Comparing each with the first is enough; a single writer is alike by definition.
    for (qsizetype i = 1; alike && i < writes.size(); ++i)
        alike = sameContents(writes[i].path, writes[i].stamp.size, writes.first().path, writes.first().stamp.size);

    if (!asBefore) {
        // Already brought back by a merge that was cut short.
        if (alike && present && sameContents(writes.first().path, writes.first().stamp.size, target, qint64(st.st_size)))
            return QString();
        return QStringLiteral("%1 changed in the project folder during the run").arg(native(target));
    }
    if (writes.size() == 1) {
        replaceWithCopy(writes.first().path, target);
        return QString();
    }
    // Several slices only appended when each one's file begins with what the
    // slices were given (nothing, for a file that was not there).
    const qint64 given = wasFile ? known->stamp.size : 0;
    bool appended = !wasFile || known->copied;
    // The target can stand in for what the slices were given because `asBefore` held and nothing
    // has been written to it yet.
    for (const SliceWrite& w : writes)
        appended = appended && w.stamp.size >= given && (given == 0 || samePrefix(w.path, target, given));
    if (appended) {
        // Each slice's additions, one slice after another.
        const int out = common::openForAppend(target);
        const Fd guard(out);
        for (const SliceWrite& w : writes) {
            const Fd in(openToRead(w.path));
            if (in.get() < 0 || !common::copyFileData(in.get(), out, off_t(given))) {
                const QString reason = systemReason(errno);
                throw common::Error(QStringLiteral("Cannot write file \"%1\": %2").arg(native(target), reason),
                                    common::Error::Kind::FileWrite, reason);
            }
        }
        return QString();
    }
    // Reached only for a file the project already had and that some slice did more to than append.
    // Identical rewrites still count as one version.
    if (!alike)
        return QStringLiteral("%1 was written differently in several slices").arg(native(target));
    replaceWithCopy(writes.first().path, target);
    return QString();
}

} // namespace

FileReturn returnSliceFiles(const RunFolder& run)
{
    SliceChanges changes;
    for (int s = 0; s < run.slices.size(); ++s) {
        // A slice without a folder adds nothing.
        if (QFileInfo(run.slicePath(s)).isDir())
            scanSlice(run, s, QString(), changes);
    }
    FileReturn result;
    const QString projectFolder = QFileInfo(run.database).absolutePath();
    for (const QString& folder : std::as_const(changes.folders)) {
        const QString problem = makeFolders(projectFolder, folder);
        if (!problem.isEmpty())
            result.problems << problem;
    }
    for (auto it = changes.files.cbegin(); it != changes.files.cend(); ++it) {
        QList<int> slices;
        for (const SliceWrite& w : it.value())
            slices << w.slice;
        QString problem;
        // A failed write throws; it is turned into a problem line here so that the remaining files
        // are still brought back.
        try {
            problem = returnFile(run, it.key(), it.value());
        } catch (const std::exception& e) {
            problem = QString::fromLocal8Bit(e.what());
        }
        if (problem.isEmpty())
            result.returned << it.key();
        else
            result.problems << QStringLiteral("%1; the file stays in %2").arg(problem, sliceList(run, slices));
    }
    // Each such link is a problem line, which makes FileReturn::keepSlices() true.
    for (auto it = changes.links.cbegin(); it != changes.links.cend(); ++it)
        result.problems << QStringLiteral("%1 is a symbolic link a step made; it is not brought back and stays in %2")
                               .arg(it.key(), sliceList(run, it.value()));
    return result;
}

} // namespace parallel
