/*
 * Creates, describes and finds the run folders of a project. prepareRun splits the rows into
 * slices, gives each slice its own copy of the project and its files, and writes the description
 * as its last step; load rebuilds the same structure from that description in another process. A
 * slice is known by its index in the slices list, from which its folder, its project copy and its
 * command line are derived. Functions that list, make or clear run folders first check the common
 * root folder, so a link or a foreign folder there stops them with an error.
 */
#include "parallel/runfolder.h"

#include "commandline/keys.h"

#include "common/error.h"
#include "common/safefile.h"
#include "common/sqlidentifier.h"
#include "project/names.h"
#include "common/error.h"
#include "project/database.h"
#include "run/runsettings.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace parallel {

namespace {

// The presence of this file is what marks a folder as a complete run: prepareRun writes it last,
// runFolders lists only folders that have it, and removeUnfinishedSetups deletes those that don't.
const QString manifestName = QStringLiteral("run.json");

// Numbers are padded to the width of the highest index, at least three digits, so that name order
// is slice order. With 12 slices, slice 7 is slice-007; with 1001 slices the highest index is
// 1000, and it becomes slice-0007.
QString sliceFolderName(int slice, int count)
{
    const int width = std::max(3, int(QString::number(count - 1).size()));
    return QStringLiteral("slice-%1").arg(slice, width, 10, QLatin1Char('0'));
}

// load compares with the same word SLURM and takes anything else as the local engine, so the two
// must change together.
QString engineName(Engine e)
{
    return e == Engine::Slurm ? QStringLiteral("SLURM") : QStringLiteral("LOCAL");
}

// Every row a sequential run of the copy would walk, except the slice's, is
// marked skipped.
void keepOnlySlice(const QString& copy, const QString& masterTable, const SliceInfo& slice)
{
    project::Database db(copy, project::Database::Mode::ReadWrite);
    project::Transaction t(db);
    // The slice's row ids go through a temporary table, so the update below is one statement of
    // fixed length however many rows the slice has. The table belongs to this connection and is
    // not stored in the slice's copy.
    db.exec(QStringLiteral("CREATE TEMP TABLE quorvel_slice_rows (r INTEGER PRIMARY KEY)"));
    {
        project::Statement insert(db, QStringLiteral("INSERT INTO temp.quorvel_slice_rows VALUES (?1)"));
        for (const RunRow& row : slice.rows) {
            insert.bind(1, row.rowid);
            insert.step();
            insert.reset();
        }
    }
    // Only states above the skipped value are overwritten; rows at or below it keep their state.
    // The slice's own rows are left as they are, so this can never bring a row back that was
    // already skipped.
    db.exec(QStringLiteral("UPDATE %1 SET %2 = %3 WHERE %2 > %3 AND rowid NOT IN (SELECT r FROM temp.quorvel_slice_rows)")
                .arg(common::quoteIdentifier(masterTable), common::quoteIdentifier(project::names::state),
                     QString::number(project::names::stateSkipped)));
    t.commit();
    db.exec(QStringLiteral("DROP TABLE temp.quorvel_slice_rows"));
}

// These words are part of the run.json format. entriesFromJson reads them back and treats a word
// it doesn't know as a file.
const char* kindName(ProjectEntry::Kind kind)
{
    switch (kind) {
    case ProjectEntry::Kind::Folder:
        return "folder";
    case ProjectEntry::Kind::Link:
        return "link";
    case ProjectEntry::Kind::File:
        break;
    }
    return "file";
}

// Times in nanoseconds go as text: a JSON number keeps only 53 bits.
QJsonObject entriesToJson(const QMap<QString, ProjectEntry>& entries)
{
    QJsonObject o;
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        o.insert(it.key(),
                 QJsonObject {{QStringLiteral("kind"), QLatin1String(kindName(it->kind))},
                              {QStringLiteral("size"), QString::number(it->stamp.size)},
                              {QStringLiteral("modified"), QString::number(it->stamp.modified)},
                              {QStringLiteral("copied"), it->copied}});
    }
    return o;
}

QMap<QString, ProjectEntry> entriesFromJson(const QJsonObject& o)
{
    QMap<QString, ProjectEntry> entries;
    for (auto it = o.begin(); it != o.end(); ++it) {
        const QJsonObject e = it.value().toObject();
        ProjectEntry entry;
        const QString kind = e.value(QStringLiteral("kind")).toString();
        entry.kind = kind == QLatin1String("folder") ? ProjectEntry::Kind::Folder
            : kind == QLatin1String("link")          ? ProjectEntry::Kind::Link
                                                     : ProjectEntry::Kind::File;
        // Missing or malformed numbers become 0 here instead of raising an error, since toLongLong
        // returns 0 when it fails.
        entry.stamp = {e.value(QStringLiteral("size")).toString().toLongLong(),
                       e.value(QStringLiteral("modified")).toString().toLongLong()};
        entry.copied = e.value(QStringLiteral("copied")).toBool();
        entries.insert(it.key(), entry);
    }
    return entries;
}

// The folder of a project's runs, checked: a link there could send the slices'
// copies anywhere, and another account's folder could hold links of theirs.
// false when it does not exist.
bool checkSlicesRoot(const QString& root)
{
    // lstat describes the link itself; stat would follow it and the link test below could never be
    // true.
    struct stat st {};
    if (::lstat(QFile::encodeName(root).constData(), &st) != 0)
        return false;
    const QString name = QDir::toNativeSeparators(root);
    if (S_ISLNK(st.st_mode))
        throw common::Error(QStringLiteral("%1 is a symbolic link; no run is made or read through it").arg(name));
    if (!S_ISDIR(st.st_mode))
        throw common::Error(QStringLiteral("%1 is no folder; no run is made or read there").arg(name));
    if (st.st_uid != ::geteuid())
        throw common::Error(QStringLiteral("%1 belongs to another account; no run is made or read there").arg(name));
    return true;
}

// run.json keeps "?" for a key not given, as every version wrote it.
using commandline::notGiven;

// A missing key and a value that is not a string both read as not given. An empty string is
// different: it counts as given and stays empty.
std::optional<QString> givenValue(const QJsonValue& v)
{
    const QString text = v.toString(QString(notGiven));
    if (text == notGiven)
        return std::nullopt;
    return text;
}

} // namespace

// The index must be within 0 and slices.size() - 1; at() does not handle one outside that range.
QString RunFolder::slicePath(int slice) const
{
    return folder + QLatin1Char('/') + slices.at(slice).folder;
}

QString RunFolder::copyPath(int slice) const
{
    return slicePath(slice) + QLatin1Char('/') + QFileInfo(database).fileName();
}

int RunFolder::stepCount() const
{
    int n = 0;
    for (const SliceInfo& s : slices)
        n += s.rows.size();
    return n;
}

void RunFolder::save() const
{
    QJsonArray sliceArray;
    for (const SliceInfo& s : slices) {
        // The two arrays run in parallel: position i in both describes one row, and load pairs
        // them up again by position.
        QJsonArray rowids, ids;
        for (const RunRow& r : s.rows) {
            rowids.append(double(r.rowid));
            ids.append(r.id);
        }
        sliceArray.append(QJsonObject {
            {QStringLiteral("folder"), s.folder}, {QStringLiteral("rowids"), rowids}, {QStringLiteral("ids"), ids}});
    }
    QJsonObject o {
        {QStringLiteral("run"), runId},
        {QStringLiteral("database"), database},
        {QStringLiteral("masterTable"), masterTable},
        {QStringLiteral("controlField"), controlField},
        {QStringLiteral("engine"), engineName(engine)},
        {QStringLiteral("jobId"), jobId},
        {QStringLiteral("merged"), merged},
        {QStringLiteral("workers"), workers},
        {QStringLiteral("leave"), QJsonArray::fromStringList(leave)},
        {QStringLiteral("link"), QJsonArray::fromStringList(link)},
        {QStringLiteral("slices"), sliceArray},
        {QStringLiteral("files"), entriesToJson(entries)},
    };
    // load walks the same fields() table, so a key added there is both saved and read back with no
    // change in either function.
    for (const Field& f : fields())
        o.insert(f.saved, (this->*f.held).value_or(notGiven));
    common::writeFileReplacing(folder + QLatin1Char('/') + manifestName, QJsonDocument(o).toJson(), true);
}

RunFolder RunFolder::load(const QString& folder)
{
    QFile file(folder + QLatin1Char('/') + manifestName);
    if (!file.open(QIODevice::ReadOnly))
        throw common::Error(QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString()));
    QJsonParseError error;
    // Valid JSON whose top level is not an object also gives an empty object here without a parse
    // error. The test for an empty run id catches that case.
    const QJsonObject o = QJsonDocument::fromJson(file.readAll(), &error).object();
    if (error.error != QJsonParseError::NoError || o.value(QStringLiteral("run")).toString().isEmpty())
        throw common::Error(QStringLiteral("%1 is damaged").arg(file.fileName()));
    RunFolder r;
    // The folder is not stored in run.json but taken from where the file was found, so slice paths
    // follow the folder if it is moved. The project's path does come from the file.
    r.folder = QFileInfo(folder).absoluteFilePath();
    r.runId = o.value(QStringLiteral("run")).toString();
    r.database = o.value(QStringLiteral("database")).toString();
    r.masterTable = o.value(QStringLiteral("masterTable")).toString();
    r.controlField = o.value(QStringLiteral("controlField")).toString();
    for (const Field& f : fields())
        r.*f.held = givenValue(o.value(f.saved));
    r.engine = o.value(QStringLiteral("engine")).toString() == QLatin1String("SLURM") ? Engine::Slurm : Engine::Local;
    r.jobId = o.value(QStringLiteral("jobId")).toString();
    r.merged = o.value(QStringLiteral("merged")).toBool();
    // A missing, zero or negative count becomes 1, so sliceArguments can rely on at least one
    // worker.
    r.workers = std::max(1, o.value(QStringLiteral("workers")).toInt(1));
    for (const QJsonValue& v : o.value(QStringLiteral("leave")).toArray())
        r.leave << v.toString();
    for (const QJsonValue& v : o.value(QStringLiteral("link")).toArray())
        r.link << v.toString();
    for (const QJsonValue& v : o.value(QStringLiteral("slices")).toArray()) {
        const QJsonObject s = v.toObject();
        SliceInfo info;
        info.folder = s.value(QStringLiteral("folder")).toString();
        const QJsonArray rowids = s.value(QStringLiteral("rowids")).toArray();
        const QJsonArray ids = s.value(QStringLiteral("ids")).toArray();
        // Pairing stops at the shorter array: five row ids with four step ids give four rows.
        for (qsizetype i = 0; i < std::min(rowids.size(), ids.size()); ++i)
            info.rows.append({qint64(rowids.at(i).toDouble()), ids.at(i).toString()});
        r.slices.append(info);
    }
    r.entries = entriesFromJson(o.value(QStringLiteral("files")).toObject());
    return r;
}

// The path is made absolute, but links in it are not resolved, so a project opened through a link
// has its runs beside the link.
QString slicesRoot(const QString& database)
{
    return QFileInfo(database).absoluteFilePath() + QStringLiteral(".slices");
}

QStringList runFolders(const QString& database)
{
    if (!checkSlicesRoot(slicesRoot(database)))
        return {};
    const QDir root(slicesRoot(database));
    QStringList found;
    // The order is by folder name, which is the run id, so oldest first depends on run ids that
    // sort by time. Hidden folders are not listed.
    for (const QString& name : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (QFileInfo::exists(root.filePath(name) + QLatin1Char('/') + manifestName))
            found << root.filePath(name);
    }
    return found;
}

QStringList RunFolder::sliceArguments(int slice) const
{
    commandline::Values keys;
    keys.database = copyPath(slice);
    keys.masterTable = masterTable;
    keys.controlField = controlField;
    giveTo(keys);
    // The file rules are passed on only when the slice itself has several workers. For the slice's
    // own folder, prepareRun has applied them already. Patterns are joined with semicolons:
    // "*.tmp" and "old" become "*.tmp;old".
    if (workers > 1) {
        keys.workers = QString::number(workers);
        keys.leave = leave.join(QLatin1Char(';'));
        keys.link = link.join(QLatin1Char(';'));
    }
    keys.go = true;
    keys.quit = true;
    return commandline::write(keys, commandline::Program::Quorvel);
}

// The description is filled in first, without touching the disk. Then the root folder is checked
// or made, the run folder is made, each slice gets its database copy, the copies are cut down to
// their rows and the files are added, and run.json is saved last.
RunFolder prepareRun(const Options& options, const QString& database, const QString& runId, const QList<RunRow>& rows,
                     const FileRules& rules)
{
    RunFolder run;
    run.runId = runId;
    run.database = QFileInfo(database).absoluteFilePath();
    run.folder = slicesRoot(run.database) + QLatin1Char('/') + runId;
    run.masterTable = options.masterTable;
    run.controlField = options.controlField;
    // Assigns only the SliceKeys part of the run; the members set above and below are not
    // affected.
    static_cast<SliceKeys&>(run) = options;
    run.engine = options.engine;
    run.workers = options.workers;
    run.leave = rules.leave;
    run.link = rules.link;

    // sliceRows returns positions in the rows list, not database row ids; the inner loop looks the
    // rows up by them.
    const QList<QList<int>> parts = sliceRows(int(rows.size()), options.sliceCount(int(rows.size())));
    for (int s = 0; s < parts.size(); ++s) {
        SliceInfo info;
        info.folder = sliceFolderName(s, int(parts.size()));
        for (int i : parts[s])
            info.rows.append(rows[i]);
        run.slices.append(info);
    }
    const QString root = slicesRoot(run.database);
    if (!checkSlicesRoot(root))
        common::makeNewFolder(root);
    // exists() follows links and is false for a link whose target is gone, so links are asked for
    // separately.
    if (QFileInfo::exists(run.folder) || QFileInfo(run.folder).isSymLink())
        throw common::Error(QStringLiteral("the run folder %1 exists already").arg(run.folder));
    // Stays false when making the run folder fails, so the cleanup never deletes a folder that
    // this call did not create.
    bool made = false;
    try {
        common::makeNewFolder(run.folder);
        made = true;
        const QString projectFolder = QFileInfo(run.database).absolutePath();
        // The templates a slice's quorvel reads are its own, whatever LEAVE=
        // and LINK= say: without them it would run another model call. So is
        // the log its optimizer appends to, which is never written through a link.
        FileRules sliceRules = rules;
        sliceRules.keep << common::optimizerLogName;
        const run::RunSettings defaults;
        for (const QString& file : QStringList {options.runFile.value_or(defaults.modelFile),
                                                options.postFile.value_or(defaults.postCallFile)}) {
            // Cleaning comes first so that the prefix test sees the real direction: "sub/../../x"
            // becomes "../x" and is left out, "./a/../b" becomes "b" and is kept. Paths outside
            // the project's folder are not part of the folder copy.
            const QString relative = QDir::cleanPath(file.trimmed());
            if (relative != QLatin1String("?") && !relative.startsWith(QLatin1String("../"))
                && !QDir::isAbsolutePath(relative))
                sliceRules.keep << relative;
        }
        common::FolderPlan plan = common::planFolderCopy(projectFolder, QFileInfo(run.database).fileName(), sliceRules,
                                                         common::CopyFor::Slice);
        // One snapshot for all slices; the copies are made from it before any is changed.
        for (int s = 0; s < run.slices.size(); ++s) {
            common::makeNewFolder(run.slicePath(s));
            if (s == 0)
                project::backupDatabase(run.database, run.copyPath(0));
            else
                common::copyNewFile(run.copyPath(0), run.copyPath(s));
        }
        // This must stay a second loop. With slices of rows 1, 2 and rows 3, 4, cutting down slice
        // 0 first would mark 3 and 4 skipped in the very copy slice 1 is made from, and
        // keepOnlySlice would not set them back.
        for (int s = 0; s < run.slices.size(); ++s) {
            keepOnlySlice(run.copyPath(s), run.masterTable, run.slices[s]);
            // What the slices got, should a file have changed since it was listed.
            const QMap<QString, FileStamp> stamps = common::copyFolder(projectFolder, run.slicePath(s), plan);
            // Each slice overwrites the stamp with its own, so the last slice that got the file
            // decides. The copied flag is only ever cleared here, so one slice without the file is
            // enough to make it false.
            for (const QString& f : std::as_const(plan.copies)) {
                if (stamps.contains(f))
                    plan.entries[f].stamp = stamps.value(f);
                else
                    plan.entries[f].copied = false; // gone since it was listed
            }
        }
        run.entries = plan.entries;
        run.save();
    } catch (...) {
        // A set-up cut short (a full disk) leaves nothing that no run record names.
        if (made)
            QDir(run.folder).removeRecursively();
        ::rmdir(QFile::encodeName(root).constData()); // only when empty
        // Passes the original exception on unchanged, so the caller still gets the reason of the
        // failure; the outcome of the removal is not checked.
        throw;
    }
    return run;
}

QStringList removeUnfinishedSetups(const QString& database)
{
    QStringList removed;
    if (!checkSlicesRoot(slicesRoot(database)))
        return removed;
    const QDir root(slicesRoot(database));
    // Hidden folders are included here, unlike in runFolders, so leftovers with a leading dot are
    // cleared too.
    for (const QString& name : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name)) {
        const QString folder = root.filePath(name);
        // A set-up still in progress looks just like a killed one, since run.json comes last; that
        // is why the caller must hold the run lock. Links are left alone, and a folder is reported
        // only if it was removed completely.
        if (!QFileInfo(folder).isSymLink() && !QFileInfo::exists(folder + QLatin1Char('/') + manifestName)
            && QDir(folder).removeRecursively())
            removed << folder;
    }
    return removed;
}

} // namespace parallel
