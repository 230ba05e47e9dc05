#pragma once

#include "parallel/options.h"
#include "parallel/slicefiles.h"
#include "parallel/slicing.h"
#include "common/folderfiles.h"

#include <QList>
#include <QMap>
#include <QString>
#include <optional>
#include <QStringList>

namespace parallel {

// One slice of a run: its folder name and its rows, in run order.
struct SliceInfo {
    QString folder; // "slice-007"
    QList<RunRow> rows;
};

// A file, folder or link of the project's folder as the set-up found it;
// `copied`: every slice got it (a copy, the folder, a link).
using ProjectEntry = common::FolderEntry;

// What a parallel run leaves in its folder `<db>.slices/<run id>/run.json`:
// enough to follow, merge or resume it later from another process.
// RF=, PF=, PRS=, TL= (SliceKeys) as given to the run; run.json writes "?"
// for a key not given.
struct RunFolder : SliceKeys {
    QString runId;
    QString folder;   // absolute path of <db>.slices/<run id>
    QString database; // absolute path of the project
    QString masterTable, controlField;
    Engine engine = Engine::Local;
    QString jobId;           // the Slurm job, once submitted
    bool merged = false;     // completely merged, kept with KEEP=YES
    int workers = 1;         // WORKERS= of each slice's quorvel
    QStringList leave, link; // the file rules, which the slices' workers follow too
    QList<SliceInfo> slices;
    QMap<QString, ProjectEntry> entries; // by path relative to the project's folder

    QString slicePath(int slice) const;
    // The slice's copy of the project, under the project's own file name.
    QString copyPath(int slice) const;
    int stepCount() const;
    // The command line of the slice's quorvel: the run's keys, the slice's copy, GO QUIT.
    QStringList sliceArguments(int slice) const;

    // Written whole or not at all.
    void save() const;
    // Throws common::Error when the file is missing or unreadable.
    static RunFolder load(const QString& folder);
};

// "<project path>.slices"
QString slicesRoot(const QString& database);

// The run folders under slicesRoot(database) that hold a run.json, oldest
// first. Throws common::Error when that folder is a link, no folder, or another
// account's: runs are neither made nor read there.
QStringList runFolders(const QString& database);

// Removes the folders under slicesRoot(database) without a run.json: set-ups
// killed before they ended (the caller holds the project's run lock). Returns
// their paths.
QStringList removeUnfinishedSetups(const QString& database);

// Files of the project's folder a slice needs: everything except the run's
// own files (isRunOwnFile), any *.slices folder at the top, and what matches
// `leave`. What matches `link` becomes a symbolic link to the original instead
// of a copy. Patterns are wildcards matched against the path relative to the
// folder and against the file name.
using FileRules = common::FileRules;

// Makes the run folder with one folder per slice: a consistent copy of the
// project (backup API, taken once, so all slices start from the same state)
// in which every master row outside the slice is marked skipped, and copies
// of the folder's files. Returns the saved run description. A set-up that
// fails leaves nothing behind and says why (the system's reason).
RunFolder prepareRun(const Options& options, const QString& database, const QString& runId, const QList<RunRow>& rows,
                     const FileRules& rules);

} // namespace parallel
