#include "workers.h"

#include "common/safefile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <unistd.h>

namespace optimizer {

namespace {

const QString lockSuffix = QStringLiteral(".lock");

QString workersRoot(const QString& workingFolder)
{
    return QDir(workingFolder).absoluteFilePath(common::workersFolderName);
}

// The folder that holds the sets: made when missing, refused when something
// else (a link planted in its place) stands there.
QString ensureRoot(const QString& workingFolder)
{
    const QString root = workersRoot(workingFolder);
    const QFileInfo info(root);
    if (info.isSymLink() || (info.exists() && !info.isDir()))
        throw ProjectError(QStringLiteral("%1 is not a folder of its own; remove it to use WORKERS").arg(root));
    if (!info.exists() && !QDir().mkdir(root) && !QFileInfo(root).isDir())
        throw ProjectError(QStringLiteral("cannot create the folder %1").arg(root));
    return root;
}

// Removes a folder; links inside are removed, never followed.
void removeFolder(const QString& path)
{
    const QFileInfo info(path);
    if (info.isSymLink())
        QFile::remove(path);
    else if (info.isDir())
        QDir(path).removeRecursively();
}

} // namespace

int WorkerFolders::clearAbandoned(const QString& workingFolder)
{
    const QDir root(workersRoot(workingFolder));
    if (!QFileInfo(root.path()).isDir() || QFileInfo(root.path()).isSymLink())
        return 0;
    int cleared = 0;
    const QStringList entries = root.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : entries) {
        if (!name.endsWith(lockSuffix))
            continue;
        const QString lockPath = root.filePath(name);
        int fd = -1;
        try {
            fd = common::openNoFollow(lockPath, 0600);
        } catch (const common::FileWriteError&) {
            continue;
        }
        // Held: its process still runs. Free: it ended, and its set goes.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            removeFolder(root.filePath(name.chopped(lockSuffix.size())));
            QFile::remove(lockPath);
            ++cleared;
        }
        ::close(fd);
    }
    // A set's lock is made before its folder and removed after it: a folder
    // without one is a leftover.
    for (const QString& name : entries) {
        if (!name.endsWith(lockSuffix) && !entries.contains(name + lockSuffix)) {
            removeFolder(root.filePath(name));
            ++cleared;
        }
    }
    return cleared;
}

WorkerFolders::WorkerFolders(const QString& workingFolder, const QString& database, int count,
                             const common::FileRules& rules)
    : m_workingFolder(QDir(workingFolder).absolutePath()), m_databaseName(QFileInfo(database).fileName())
{
    clearAbandoned(workingFolder);
    const QString root = ensureRoot(workingFolder);
    const QString name = QStringLiteral("%1-%2").arg(QCoreApplication::applicationPid())
                             .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
    // The lock is taken under a name no clearing start looks at, then put in place.
    const QString taking = root + QLatin1Char('/') + name + QStringLiteral(".taking");
    const QString lockPath = root + QLatin1Char('/') + name + lockSuffix;
    try {
        m_lock = common::openNoFollow(taking, 0600);
    } catch (const common::FileWriteError& e) {
        throw ProjectError(e.message());
    }
    if (::flock(m_lock, LOCK_EX | LOCK_NB) != 0 || ::rename(QFile::encodeName(taking).constData(),
                                                            QFile::encodeName(lockPath).constData()) != 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        ::close(m_lock);
        QFile::remove(taking);
        m_lock = -1;
        throw ProjectError(QStringLiteral("cannot lock %1: %2").arg(lockPath, reason));
    }
    m_set = root + QLatin1Char('/') + name;
    try {
        if (!QDir().mkdir(m_set))
            throw ProjectError(QStringLiteral("cannot create the folder %1").arg(m_set));
        const common::FolderPlan plan = common::planFolderCopy(QDir(workingFolder).absolutePath(), m_databaseName, rules);
        for (int w = 0; w < count; ++w) {
            const QString folder = m_set + QStringLiteral("/w%1").arg(w + 1);
            if (!QDir().mkdir(folder))
                throw ProjectError(QStringLiteral("cannot create the folder %1").arg(folder));
            m_folders << folder;
            // One snapshot of the project for all workers.
            if (w == 0)
                backupDatabase(database, this->database(0));
            else if (!QFile::copy(this->database(0), this->database(w)))
                throw ProjectError(QStringLiteral("cannot copy %1 to %2").arg(this->database(0), this->database(w)));
            common::copyFolder(QDir(workingFolder).absolutePath(), folder, plan);
        }
    } catch (const common::FileWriteError& e) {
        remove();
        throw ProjectError(e.message());
    } catch (...) {
        remove();
        throw;
    }
}

WorkerFolders::~WorkerFolders()
{
    remove();
}

void WorkerFolders::remove()
{
    if (m_lock < 0)
        return;
    removeFolder(m_set);
    QFile::remove(m_set + lockSuffix);
    ::close(m_lock);
    m_lock = -1;
}

QString WorkerFolders::database(int worker) const
{
    return m_folders.at(worker) + QLatin1Char('/') + m_databaseName;
}

WorkerPool::WorkerPool(const WorkerFolders& folders, const ModelCall& model, const std::vector<Parameter>& parameters,
                       const Arguments& args)
    : m_folders(folders), m_parameters(parameters), m_args(args)
{
    for (int w = 0; w < folders.count(); ++w)
        m_models.push_back(model.inCopy(folders.workingFolder(), folders.folder(w)));
}

namespace {

// What tells that the project changed: SQLite's data version as a connection
// held across the runs sees it, and the file's size and time.
struct ProjectState {
    qint64 version = -1;
    qint64 size = -1;
    QDateTime modified;
    bool operator==(const ProjectState&) const = default;
};

ProjectState stateOf(sqlite3* db, const QString& path)
{
    const QFileInfo info(path);
    return {dataVersion(db), info.size(), info.lastModified()};
}

} // namespace

std::vector<WorkerPool::Outcome> WorkerPool::run(const std::vector<Vector>& points) const
{
    std::vector<Outcome> outcomes(points.size());
    if (points.empty())
        return outcomes;
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> watch(openDatabase(m_args.database, true), sqlite3_close);
    const ProjectState before = stateOf(watch.get(), m_args.database);

    std::vector<std::unique_ptr<QProcess>> running(size_t(m_folders.count()));
    std::vector<std::unique_ptr<QProcess>> ended;   // deleted once out of their signals
    std::vector<size_t> pointOf(running.size());
    // Each worker's copy as a connection held over its model's run sees it.
    std::vector<std::unique_ptr<sqlite3, int (*)(sqlite3*)>> copies;
    std::vector<qint64> copyVersion(running.size(), -1);
    for (int w = 0; w < m_folders.count(); ++w)
        copies.emplace_back(openDatabase(m_folders.database(w), true), sqlite3_close);
    bool escaped = false;
    size_t next = 0;
    int busy = 0;
    QEventLoop loop;
    // Reads back a worker's result once its model has ended.
    auto collect = [&](size_t w) {
        Outcome& o = outcomes[pointOf[w]];
        o.error = m_models[w].outcome(*running[w]);
        // Its rows were emptied before the run: a model that ran well and left
        // the copy as it was wrote its values somewhere else.
        if (o.error.isEmpty() && dataVersion(copies[w].get()) == copyVersion[w]) {
            escaped = true;
            o.error = QStringLiteral("the model left its worker copy of the project unchanged");
        }
        if (o.error.isEmpty()) {
            try {
                o.observations = Project(m_folders.database(int(w))).readObservations(m_args);
                o.ok = true;
            } catch (const ProjectError& e) {
                o.error = e.message();
            }
        }
    };
    // Gives worker w the next point; false when none is left.
    std::function<void(size_t)> startNext = [&](size_t w) {
        while (next < points.size()) {
            const size_t i = next++;
            Outcome& o = outcomes[i];
            try {
                const Project copy(m_folders.database(int(w)));
                copy.writeTrialValues(m_parameters, points[i], false);
                copy.emptyModelValues(m_args);
                copyVersion[w] = dataVersion(copies[w].get());
            } catch (const ProjectError& e) {
                o.error = e.message();
                continue;
            }
            auto process = std::make_unique<QProcess>();
            if (!m_models[w].start(*process, m_folders.folder(int(w)), &o.error))
                continue;
            pointOf[w] = i;
            running[w] = std::move(process);
            ++busy;
            QObject::connect(running[w].get(), &QProcess::finished, &loop, [&, w] {
                collect(w);
                ended.push_back(std::move(running[w]));
                --busy;
                startNext(w);
                if (busy == 0)
                    loop.quit();
            });
            return;
        }
    };
    for (size_t w = 0; w < running.size(); ++w)
        startNext(w);
    if (busy > 0)
        loop.exec();

    if (escaped || !(stateOf(watch.get(), m_args.database) == before))
        throw ModelEscaped(
            QStringLiteral("the model does not work on the project in its own folder: %1 changed, or a worker's "
                           "copy did not, while only worker copies were being run. A model that writes the project by "
                           "its full path (or a database outside its folder) would write one project from all workers. WORKERS needs a model that works in its current folder, "
                           "on the project there; run this step without WORKERS, or change the model")
                .arg(m_args.database));
    return outcomes;
}

} // namespace optimizer
