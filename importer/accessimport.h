#pragma once

#include "common/error.h"

#include <QList>
#include <QString>

#include <functional>

// Conversion of an Access project database (.mdb, .accdb) into a SQLite
// project database. The Access file is only read, never changed.
//
// A converted project is marked by SQLite's header field application_id set to
// `quorvelApplicationId` (user_version holds `quorvelImportFormat`). The mark
// adds no table to the user's list; it is how a later conversion knows that a
// target file may be replaced.
namespace importer {

inline constexpr int quorvelApplicationId = 0x5152564C; // "QRVL"
inline constexpr int quorvelImportFormat = 1;

struct ImportOptions {
    // Replace an existing target, but only one that isQuorvelMadeProject()
    // recognises; any other file is never replaced.
    bool force = false;
};

struct ImportedTable {
    QString name;
    qint64 rows = 0;
};

struct SkippedObject {
    QString name;
    QString reason;
};

struct ImportResult {
    QString source;
    QString target;
    QList<ImportedTable> tables;  // in the Access catalogue's order
    QList<SkippedObject> skipped; // saved queries and linked tables not converted
};

// True for a file that starts like a Jet or ACE database, or is named .mdb/.accdb.
bool isAccessFile(const QString& path);

// Same folder, same base name, ".sqlite".
QString defaultTargetFor(const QString& accessPath);

// True when the file is a SQLite database carrying this importer's mark.
bool isQuorvelMadeProject(const QString& sqlitePath);

// The command line that converts the file outside the window, for messages.
QString importCommandFor(const QString& accessPath);

// Converts `source` into `target` (empty: defaultTargetFor(source)). Every user
// table becomes a table with the same columns in the same order and every row.
// The data is written into a temporary file next to the target in one
// transaction and renamed over the target only when complete, so a failure or
// cancellation leaves the target as it was. `progress` is called with rows
// done and rows in total; returning false cancels. Throws common::Error, whose kind()
// tells the import's failures apart (NotAccessFile, Unreadable, TargetExists,
// TargetForeign, Cancelled, Damaged; FileWrite when the SQLite file could not
// be written).
ImportResult importAccess(const QString& source, const QString& target, const ImportOptions& opts = {},
                          const std::function<bool(int done, int total)>& progress = {});

} // namespace importer
