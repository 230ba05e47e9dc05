#pragma once

#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

// Which files of a project's folder go into a copy of it (a slice of a
// parallel run, a worker folder of one fit), and making such a copy. One rule
// for both, so a folder left out of one is left out of the other.
namespace common {

// The folder inside a working folder that holds optimizer.exe's worker folders.
inline const QString workersFolderName = QStringLiteral(".quorvel-workers");

// LEAVE= and LINK= patterns: wildcards matched against the path relative to the
// folder and against the file name.
struct FileRules {
    QStringList leave;   // not copied
    QStringList link;    // a symbolic link to the original instead of a copy
};

// Compiled LEAVE= or LINK= patterns.
class FilePatterns {
public:
    explicit FilePatterns(const QStringList& patterns);
    // Whether the path relative to the folder, or its file name, matches one.
    bool matches(const QString& relative) const;

private:
    QList<QRegularExpression> m_patterns;
};

struct FolderPlan {
    QStringList folders;   // relative, parents first
    QStringList copies;    // relative
    QStringList links;     // relative: linked to the original
    QStringList symlinks;  // relative: symbolic links of the folder, made again
};

// Everything in `folder` except the project database `databaseName` (and its
// journal and lock files), the folder's run lock, any *.slices folder and the
// worker folder at the top, and what matches `rules.leave`.
FolderPlan planFolderCopy(const QString& folder, const QString& databaseName, const FileRules& rules);

// Makes the plan's folders, copies and links in `to` (which exists). Throws
// FileWriteError (common/safefile.h) naming what could not be made.
void copyFolder(const QString& from, const QString& to, const FolderPlan& plan);

// "a;b;;c" as patterns, empty parts dropped.
QStringList splitPatterns(const QString& text);

} // namespace common
