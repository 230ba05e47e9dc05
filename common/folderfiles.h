#pragma once

#include <QList>
#include <QMap>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <sys/stat.h>

// Which files of a project's folder go into a copy of it (a slice of a
// parallel run, a worker folder of one fit), and making such a copy. One rule
// for both, so a folder left out of one is left out of the other.
namespace common {

// The folder inside a working folder that holds optimizer.exe's worker folders.
inline const QString workersFolderName = QStringLiteral(".quorvel-workers");
// Where a slice's program writes its output, in the slice's folder; what
// Slurm itself prints for the task.
inline const QString sliceLogName = QStringLiteral("quorvel.log");
inline const QString slurmOutputName = QStringLiteral("slurm.out");
// The log optimizer.exe appends to in its working folder.
inline const QString optimizerLogName = QStringLiteral("optimizer.log");

// The files a run writes for itself in its folder, by name at the top of it:
// the project (`databaseName`) and its journals, the lock files, the batch
// files, the write-back's record and the slice's own logs. No slice gets the
// project folder's ones, and none comes back from a slice: they are not what
// the models wrote.
bool isRunOwnFile(const QString& name, const QString& databaseName);
// What a worker folder leaves out at the top: the project and its journals,
// the lock files and the worker folders. The batch files go along: the model
// call runs from them.
bool isWorkerOwnFile(const QString& name, const QString& databaseName);

// A file's size and modification time (nanoseconds since the epoch): a copy
// keeps both, so a copy's file that still has them was not written.
struct FileStamp {
    qint64 size = 0;
    qint64 modified = 0;
    bool operator==(const FileStamp&) const = default;
};
// The stamp of `path` itself (a link's own); empty when it cannot be read.
FileStamp fileStamp(const QString& path);

// LEAVE= and LINK= patterns: wildcards matched against the path relative to the
// folder and against the file name.
struct FileRules {
    QStringList leave; // not copied
    QStringList link;  // a symbolic link to the original instead of a copy
    // Paths relative to the folder that a copy always gets as files of its own,
    // whatever `leave` and `link` say: what the programs run or read there (the
    // model call). The folders on their way are made.
    QStringList keep;
};

// The LEAVE= or LINK= value `text` as patterns (splitPatterns); throws
// common::Error (kind Usage) naming `key` and a pattern that is no wildcard.
QStringList checkedPatterns(const QString& key, const QString& text);

// Compiled LEAVE= or LINK= patterns.
class FilePatterns {
public:
    explicit FilePatterns(const QStringList& patterns);
    // Whether the path relative to the folder, or its file name, matches one.
    bool matches(const QString& relative) const;

private:
    QList<QRegularExpression> m_patterns;
};

// A file, folder or link of the folder as the plan found it.
struct FolderEntry {
    enum class Kind {
        File,
        Folder,
        Link
    };
    Kind kind = Kind::File;
    FileStamp stamp;     // a file's
    bool copied = false; // the copy gets it (a copy, the folder, a link)
};

struct FolderPlan {
    QStringList folders; // relative, parents first
    QStringList copies;  // relative
    // Relative path -> what the copy's symbolic link there holds: the original's
    // path for what `link` matches; for a link of the folder, the same place
    // inside the copy when it leads into the folder, else where the original
    // leads (its own absolute target, or the absolute path of its relative one).
    QMap<QString, QString> links;
    QMap<QString, FolderEntry> entries; // by relative path: what was found, copied or not
};

// Whose copy a plan is for: which of the folder's own files it leaves out.
enum class CopyFor {
    Worker,
    Slice
};

// Everything in `folder` except, at the top, its own files (isWorkerOwnFile or
// isRunOwnFile, by `copyFor`) and any *.slices folder, and what matches
// `rules.leave`; `rules.keep` always, as copies.
FolderPlan planFolderCopy(const QString& folder, const QString& databaseName, const FileRules& rules,
                          CopyFor copyFor = CopyFor::Worker);

// Makes the plan's folders, copies and links in `to`, a new folder of ours:
// every file and folder in it is made new, so nothing is written through a
// link into another place. `from` is the planned folder or an earlier copy of
// it. A file that is gone since the plan is left out. Returns the stamps of
// the files copied, as they were when copied. Throws common::Error naming what
// could not be made and the system's reason.
QMap<QString, FileStamp> copyFolder(const QString& from, const QString& to, const FolderPlan& plan);

// A new folder (never one that was there, nor a link); throws common::Error.
void makeNewFolder(const QString& path);

// Copies the regular file `from` to `to`, which must not exist yet (nothing
// is written through a link there), with its permissions and modification
// time. Returns the source's stamp; throws common::Error naming the file and
// the system's reason ("No space left on device").
FileStamp copyNewFile(const QString& from, const QString& to);

// Copies `in` from `offset` to its end onto `out`, by the kernel where it
// can; false with errno set.
bool copyFileData(int in, int out, qint64 offset);
// The descriptor of `path` opened for reading, never through a link; -1 with errno.
int openToRead(const QString& path);
// Gives `fd` the access and modification times of `source`.
void keepFileTimes(int fd, const struct stat& source);
FileStamp stampOf(const struct stat& st);

// An open descriptor, closed when it goes.
class Fd {
public:
    explicit Fd(int fd = -1)
        : m_fd(fd)
    {
    }
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    // Closes it; false with errno set when the close reports a failed write.
    bool close();

private:
    int m_fd;
};

// "a;b;;c" as patterns, empty parts dropped.
QStringList splitPatterns(const QString& text);

} // namespace common
