#pragma once

#include "common/folderfiles.h"

#include <QString>
#include <QStringList>

namespace parallel {

struct RunFolder;

using common::FileStamp;
using common::isRunOwnFile;
using common::sliceLogName;
using common::slurmOutputName;

// What came back from the slices into the project folder.
struct FileReturn {
    QStringList returned; // paths relative to the project folder
    QStringList problems; // one line per file that stays in the slices, and why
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
