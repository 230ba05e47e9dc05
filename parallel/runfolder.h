#pragma once

#include "parallel/options.h"
#include "parallel/slicing.h"
#include "common/folderfiles.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace parallel {

// One slice of a run: its folder name and its rows, in run order.
struct SliceInfo {
    QString folder;   // "slice-007"
    QList<RunRow> rows;
};

// What a parallel run leaves in its folder `<db>.slices/<run id>/run.json`:
// enough to follow, merge or resume it later from another process.
struct RunFolder {
    QString runId;
    QString folder;        // absolute path of <db>.slices/<run id>
    QString database;      // absolute path of the project
    QString masterTable, controlField, runFile, postFile, prs, timeLimit;
    Engine engine = Engine::Local;
    QString jobId;         // the Slurm job, once submitted
    bool merged = false;   // completely merged, kept with KEEP=YES
    int workers = 1;       // WORKERS= of each slice's quorvel
    QStringList leave, link;   // the file rules, which the slices' workers follow too
    QList<SliceInfo> slices;

    QString slicePath(int slice) const;
    // The slice's copy of the project, under the project's own file name.
    QString copyPath(int slice) const;
    int stepCount() const;

    // Written whole or not at all.
    void save() const;
    // Throws db::DbError when the file is missing or unreadable.
    static RunFolder load(const QString& folder);
};

// "<project path>.slices"
QString slicesRoot(const QString& database);

// The run folders under slicesRoot(database) that hold a run.json, oldest first.
QStringList runFolders(const QString& database);

// A slice takes the project's folder as common::planFolderCopy() plans it.
using FileRules = common::FileRules;

// Makes the run folder with one folder per slice: a consistent copy of the
// project (backup API, taken once, so all slices start from the same state)
// in which every master row outside the slice is marked skipped, and copies
// of the folder's files. Returns the saved run description.
RunFolder prepareRun(const Options& options, const QString& database, const QString& runId,
                     const QList<RunRow>& rows, const FileRules& rules);

} // namespace parallel
