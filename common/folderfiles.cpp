#include "common/folderfiles.h"

#include "common/safefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace common {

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

FolderPlan planFolderCopy(const QString& folder, const QString& databaseName, const FileRules& rules)
{
    const QStringList own{databaseName, databaseName + QStringLiteral("-journal"), databaseName + QStringLiteral("-wal"),
                          databaseName + QStringLiteral("-shm"), databaseName + QStringLiteral(".lock"),
                          QStringLiteral(".quorvel.lock"), workersFolderName};
    const FilePatterns leave(rules.leave);
    const FilePatterns link(rules.link);
    FolderPlan plan;
    const QDir root(folder);
    QStringList pending{QString()};
    while (!pending.isEmpty()) {
        const QString sub = pending.takeFirst();
        const QDir dir(sub.isEmpty() ? folder : root.filePath(sub));
        const QFileInfoList entries =
            dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        for (const QFileInfo& info : entries) {
            const QString relative = sub.isEmpty() ? info.fileName() : sub + QLatin1Char('/') + info.fileName();
            if (sub.isEmpty() && (own.contains(info.fileName())
                                  || (info.isDir() && info.fileName().endsWith(QLatin1String(".slices")))))
                continue;
            if (leave.matches(relative))
                continue;
            if (link.matches(relative))
                plan.links << relative;
            else if (info.isSymLink())
                plan.symlinks << relative;
            else if (info.isDir()) {
                plan.folders << relative;
                pending << relative;
            } else if (info.isFile())
                plan.copies << relative;
        }
    }
    return plan;
}

void copyFolder(const QString& fromFolder, const QString& toFolder, const FolderPlan& plan)
{
    const QDir from(fromFolder), to(toFolder);
    const auto fail = [](const QString& what, const QString& path) {
        throw FileWriteError(QStringLiteral("cannot %1 %2").arg(what, QDir::toNativeSeparators(path)));
    };
    for (const QString& f : plan.folders) {
        if (!to.mkpath(f))
            fail(QStringLiteral("create the folder"), to.filePath(f));
    }
    for (const QString& f : plan.copies) {
        if (!QFile::copy(from.filePath(f), to.filePath(f)))
            fail(QStringLiteral("copy"), from.filePath(f));
    }
    for (const QString& f : plan.links) {
        if (!QFile::link(from.absoluteFilePath(f), to.filePath(f)))
            fail(QStringLiteral("link"), from.filePath(f));
    }
    for (const QString& f : plan.symlinks) {
        if (!QFile::link(QFileInfo(from.filePath(f)).symLinkTarget(), to.filePath(f)))
            fail(QStringLiteral("link"), from.filePath(f));
    }
}

} // namespace common
