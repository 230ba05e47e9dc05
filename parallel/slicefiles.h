#pragma once

#include <QString>
#include <QStringList>

namespace parallel {

struct RunFolder;

// Where a slice's program writes its output, in the slice's folder; what
// Slurm itself prints for the task.
inline const QString sliceLogName = QStringLiteral("quorvel.log");
inline const QString slurmOutputName = QStringLiteral("slurm.out");

// A file's size and modification time (nanoseconds since the epoch): a copy
// keeps both, so a slice's file that still has them was not written.
struct FileStamp {
    qint64 size = 0;
    qint64 modified = 0;
    bool operator==(const FileStamp&) const = default;
};

// The files a run writes for itself in its folder, by name at the top of it:
// the project (`databaseName`) and its journals, the lock files, the batch
// files, the write-back's record and the slice's own logs. No slice gets the
// project folder's ones, and none comes back from a slice: they are not what
// the models wrote.
bool isRunOwnFile(const QString& name, const QString& databaseName);

// Copies the regular file `from` to `to`, which must not exist yet (nothing
// is written through a link there), with its permissions and modification
// time. Returns the source's stamp; throws common::Error naming the file and the
// system's reason ("No space left on device").
FileStamp copyNewFile(const QString& from, const QString& to);

// What came back from the slices into the project folder.
struct FileReturn {
    QStringList returned;   // paths relative to the project folder
    QStringList problems;   // one line per file that stays in the slices, and why
    bool keepSlices() const { return !problems.isEmpty(); }
};

// Brings into the project folder what the steps wrote in the run's slice
// folders, once the run is merged: a file that one slice created or changed
// replaces the project's; the additions of slices that only appended to a
// file of the project are appended to it in slice order. A file that slices
// wrote differently, that changed in the project folder meanwhile, or whose
// place there is a link or no regular file stays in the slices and is named.
FileReturn returnSliceFiles(const RunFolder& run);

} // namespace parallel
