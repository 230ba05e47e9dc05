#include "parallel/runfolder.h"

#include "db/connection.h"
#include "db/names.h"
#include "parallel/sqlitefile.h"
#include "common/safefile.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace parallel {

namespace {

const QString manifestName = QStringLiteral("run.json");

QString sliceFolderName(int slice, int count)
{
    const int width = std::max(3, int(QString::number(count - 1).size()));
    return QStringLiteral("slice-%1").arg(slice, width, 10, QLatin1Char('0'));
}

QString engineName(Engine e)
{
    return e == Engine::Slurm ? QStringLiteral("SLURM") : QStringLiteral("LOCAL");
}

// Every row a sequential run of the copy would walk, except the slice's, is
// marked skipped.
void keepOnlySlice(const QString& copy, const QString& masterTable, const SliceInfo& slice)
{
    SqliteFile db(copy, SqliteFile::Mode::ReadWrite);
    Transaction t(db);
    db.exec(QStringLiteral("CREATE TEMP TABLE quorvel_slice_rows (r INTEGER PRIMARY KEY)"));
    {
        Statement insert(db, QStringLiteral("INSERT INTO temp.quorvel_slice_rows VALUES (?1)"));
        for (const RunRow& row : slice.rows) {
            insert.bind(1, row.rowid);
            insert.step();
            insert.reset();
        }
    }
    db.exec(QStringLiteral("UPDATE %1 SET %2 = %3 WHERE %2 > %3 AND rowid NOT IN (SELECT r FROM temp.quorvel_slice_rows)")
                .arg(db::quoteIdentifier(masterTable), db::quoteIdentifier(db::names::state))
                .arg(db::names::stateSkipped));
    t.commit();
    db.exec(QStringLiteral("DROP TABLE temp.quorvel_slice_rows"));
}

} // namespace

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
        QJsonArray rowids, ids;
        for (const RunRow& r : s.rows) {
            rowids.append(double(r.rowid));
            ids.append(r.id);
        }
        sliceArray.append(QJsonObject{{QStringLiteral("folder"), s.folder}, {QStringLiteral("rowids"), rowids},
                                      {QStringLiteral("ids"), ids}});
    }
    const QJsonObject o{
        {QStringLiteral("run"), runId},
        {QStringLiteral("database"), database},
        {QStringLiteral("masterTable"), masterTable},
        {QStringLiteral("controlField"), controlField},
        {QStringLiteral("runFile"), runFile},
        {QStringLiteral("postFile"), postFile},
        {QStringLiteral("prs"), prs},
        {QStringLiteral("timeLimit"), timeLimit},
        {QStringLiteral("engine"), engineName(engine)},
        {QStringLiteral("jobId"), jobId},
        {QStringLiteral("merged"), merged},
        {QStringLiteral("workers"), workers},
        {QStringLiteral("leave"), QJsonArray::fromStringList(leave)},
        {QStringLiteral("link"), QJsonArray::fromStringList(link)},
        {QStringLiteral("slices"), sliceArray},
    };
    QSaveFile file(folder + QLatin1Char('/') + manifestName);
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(o).toJson()) < 0 || !file.commit())
        throw db::DbError(QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString()));
}

RunFolder RunFolder::load(const QString& folder)
{
    QFile file(folder + QLatin1Char('/') + manifestName);
    if (!file.open(QIODevice::ReadOnly))
        throw db::DbError(QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString()));
    QJsonParseError error;
    const QJsonObject o = QJsonDocument::fromJson(file.readAll(), &error).object();
    if (error.error != QJsonParseError::NoError || o.value(QStringLiteral("run")).toString().isEmpty())
        throw db::DbError(QStringLiteral("%1 is damaged").arg(file.fileName()));
    RunFolder r;
    r.folder = QFileInfo(folder).absoluteFilePath();
    r.runId = o.value(QStringLiteral("run")).toString();
    r.database = o.value(QStringLiteral("database")).toString();
    r.masterTable = o.value(QStringLiteral("masterTable")).toString();
    r.controlField = o.value(QStringLiteral("controlField")).toString();
    r.runFile = o.value(QStringLiteral("runFile")).toString();
    r.postFile = o.value(QStringLiteral("postFile")).toString();
    r.prs = o.value(QStringLiteral("prs")).toString();
    r.timeLimit = o.value(QStringLiteral("timeLimit")).toString();
    r.engine = o.value(QStringLiteral("engine")).toString() == QLatin1String("SLURM") ? Engine::Slurm : Engine::Local;
    r.jobId = o.value(QStringLiteral("jobId")).toString();
    r.merged = o.value(QStringLiteral("merged")).toBool();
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
        for (qsizetype i = 0; i < std::min(rowids.size(), ids.size()); ++i)
            info.rows.append({qint64(rowids.at(i).toDouble()), ids.at(i).toString()});
        r.slices.append(info);
    }
    return r;
}

QString slicesRoot(const QString& database)
{
    return QFileInfo(database).absoluteFilePath() + QStringLiteral(".slices");
}

QStringList runFolders(const QString& database)
{
    const QDir root(slicesRoot(database));
    QStringList found;
    for (const QString& name : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (QFileInfo::exists(root.filePath(name) + QLatin1Char('/') + manifestName))
            found << root.filePath(name);
    }
    return found;
}

RunFolder prepareRun(const Options& options, const QString& database, const QString& runId,
                     const QList<RunRow>& rows, const FileRules& rules)
{
    RunFolder run;
    run.runId = runId;
    run.database = QFileInfo(database).absoluteFilePath();
    run.folder = slicesRoot(run.database) + QLatin1Char('/') + runId;
    run.masterTable = options.masterTable;
    run.controlField = options.controlField;
    run.runFile = options.runFile;
    run.postFile = options.postFile;
    run.prs = options.prs;
    run.timeLimit = options.timeLimit;
    run.engine = options.engine;
    run.workers = options.workers;
    run.leave = rules.leave;
    run.link = rules.link;

    const QList<QList<int>> parts = sliceRows(int(rows.size()), options.sliceCount(int(rows.size())));
    for (int s = 0; s < parts.size(); ++s) {
        SliceInfo info;
        info.folder = sliceFolderName(s, int(parts.size()));
        for (int i : parts[s])
            info.rows.append(rows[i]);
        run.slices.append(info);
    }
    if (QFileInfo::exists(run.folder))
        throw db::DbError(QStringLiteral("the run folder %1 exists already").arg(run.folder));
    if (!QDir().mkpath(run.folder))
        throw db::DbError(QStringLiteral("cannot create the folder %1").arg(run.folder));

    const QString projectFolder = QFileInfo(run.database).absolutePath();
    const common::FolderPlan plan = common::planFolderCopy(projectFolder, QFileInfo(run.database).fileName(), rules);
    // One snapshot for all slices; the copies are made from it before any is changed.
    for (int s = 0; s < run.slices.size(); ++s) {
        if (!QDir().mkpath(run.slicePath(s)))
            throw db::DbError(QStringLiteral("cannot create the folder %1").arg(run.slicePath(s)));
        if (s == 0)
            backupDatabase(run.database, run.copyPath(0));
        else if (!QFile::copy(run.copyPath(0), run.copyPath(s)))
            throw db::DbError(QStringLiteral("cannot copy %1 to %2").arg(run.copyPath(0), run.copyPath(s)));
    }
    for (int s = 0; s < run.slices.size(); ++s) {
        keepOnlySlice(run.copyPath(s), run.masterTable, run.slices[s]);
        try {
            common::copyFolder(projectFolder, run.slicePath(s), plan);
        } catch (const common::FileWriteError& e) {
            throw db::DbError(e.message());
        }
    }
    run.save();
    return run;
}

} // namespace parallel
