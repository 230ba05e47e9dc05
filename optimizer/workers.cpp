#include "optimizer/workers.h"

#include "optimizer/endsignal.h"

#include "common/error.h"
#include "common/safefile.h"
#include "common/sqlidentifier.h"
#include "project/database.h"
#include "project/names.h"
#include "project/resultquery.h"
#include "process/process.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTimer>

#include <cerrno>
#include <deque>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <algorithm>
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
        throw common::Error(QStringLiteral("%1 is not a folder of its own; remove it to use WORKERS").arg(root));
    if (!info.exists() && !QDir().mkdir(root) && !QFileInfo(root).isDir())
        throw common::Error(QStringLiteral("cannot create the folder %1").arg(root));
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

// The file's bytes into the new file `to`, by the kernel where it can.
void copyBytes(const QString& from, const QString& to)
{
    const int in = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        throw common::Error(QStringLiteral("cannot read %1: %2").arg(from, QString::fromLocal8Bit(std::strerror(errno))));
    int out = -1;
    try {
        out = common::openNoFollow(to, 0644);
    } catch (...) {
        ::close(in);
        throw;
    }
    bool kernel = true;
    QByteArray buffer;
    int error = ::ftruncate(out, 0) == 0 ? 0 : errno;
    while (error == 0) {
        ssize_t n = kernel ? ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0) : 0;
        if (kernel && n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
            kernel = false;
            buffer.resize(1 << 20);
        }
        if (!kernel) {
            n = ::read(in, buffer.data(), size_t(buffer.size()));
            for (ssize_t done = 0; n > 0 && done < n;) {
                const ssize_t w = ::write(out, buffer.constData() + done, size_t(n - done));
                if (w < 0 && errno != EINTR) {
                    n = -1;
                    break;
                }
                done += std::max<ssize_t>(w, 0);
            }
        }
        if (n == 0)
            break;
        if (n < 0 && errno != EINTR)
            error = errno;
    }
    ::close(in);
    if (::close(out) != 0 && error == 0)
        error = errno;
    if (error != 0)
        throw common::Error(
            QStringLiteral("cannot copy %1 to %2: %3").arg(from, to, QString::fromLocal8Bit(std::strerror(error))));
}

// A consistent copy of the project: its file copied while a read transaction
// keeps writers from committing; in WAL mode, where the file alone is not the
// database, by the backup API.
void snapshotDatabase(const QString& from, const QString& to)
{
    auto db = std::make_unique<project::Database>(from, project::Database::Mode::ReadOnly, project::Database::Use::Step);
    QString mode;
    try {
        project::Statement journal(*db, QStringLiteral("PRAGMA journal_mode"));
        if (journal.step())
            mode = journal.text(0);
    } catch (const common::Error&) {
    }
    if (mode.compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0) {
        db.reset();
        project::backupDatabase(from, to);
        return;
    }
    try {
        db->exec(QStringLiteral("BEGIN; SELECT count(*) FROM sqlite_master"));
    } catch (const common::Error& e) {
        throw common::Error(QStringLiteral("cannot read %1: %2").arg(from, e.reason()));
    }
    copyBytes(from, to);
    db.reset(); // ends the read transaction
}

// Removes a set, its lock file after it, and the folder of sets when that is
// left empty (never a link, nor a folder holding anything else). The set is
// first moved aside, so that a copy still under way cannot put anything back
// under its name; what a model still running there writes meanwhile is tried
// again, and a leftover is cleared by a later start.
void removeSet(const QString& set, const QString& lockPath, const QString& root)
{
    const QString aside = set + QStringLiteral(".gone");
    const bool moved = ::rename(QFile::encodeName(set).constData(), QFile::encodeName(aside).constData()) == 0;
    const QString target = moved ? aside : set;
    for (int attempt = 0; attempt < 20; ++attempt) {
        removeFolder(target);
        if (!QFileInfo(target).exists() && !QFileInfo(target).isSymLink())
            break;
        ::usleep(50000);
    }
    QFile::remove(lockPath);
    ::rmdir(QFile::encodeName(root).constData());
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
        } catch (const common::Error&) {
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
    ::rmdir(QFile::encodeName(root.path()).constData()); // only when nothing is left in it
    return cleared;
}

WorkerFolders::WorkerFolders(const QString& workingFolder, const QString& database, int count,
                             const common::FileRules& rules)
    : m_workingFolder(QDir(workingFolder).absolutePath()),
      m_databaseName(QFileInfo(database).fileName())
{
    clearAbandoned(workingFolder);
    const QString name = QStringLiteral("%1-%2")
                             .arg(QCoreApplication::applicationPid())
                             .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
    // The lock is taken under a name no clearing start looks at, then put in place.
    QString root, taking, lockPath;
    for (int attempt = 0;; ++attempt) {
        root = ensureRoot(workingFolder);
        taking = root + QLatin1Char('/') + name + QStringLiteral(".taking");
        lockPath = root + QLatin1Char('/') + name + lockSuffix;
        try {
            m_lock = common::openNoFollow(taking, 0600);
            break;
        } catch (const common::Error&) {
            // Another process's last set may have taken the empty folder away meanwhile.
            if (attempt == 2 || QFileInfo(root).isDir())
                throw;
        }
    }
    if (::flock(m_lock, LOCK_EX | LOCK_NB) != 0
        || ::rename(QFile::encodeName(taking).constData(), QFile::encodeName(lockPath).constData()) != 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        ::close(m_lock);
        QFile::remove(taking);
        ::rmdir(QFile::encodeName(root).constData());
        m_lock = -1;
        throw common::Error(QStringLiteral("cannot lock %1: %2").arg(lockPath, reason));
    }
    m_set = root + QLatin1Char('/') + name;
    endsignal::onEnd([set = m_set, lockPath, root] { removeSet(set, lockPath, root); });
    for (int w = 0; w < count; ++w)
        m_folders << m_set + QStringLiteral("/w%1").arg(w + 1);
    QElapsedTimer clock;
    clock.start();
    // The others are copied from the first, which nothing changes meanwhile:
    // the start point runs in the working folder while they are made.
    const auto makeWorker = [this](int w, const QString& project, const common::FolderPlan& plan) {
        common::makeNewFolder(m_folders[w]);
        if (w == 0)
            snapshotDatabase(project, this->database(0));
        else
            copyBytes(this->database(0), this->database(w));
        common::copyFolder(w == 0 ? m_workingFolder : m_folders[0], m_folders[w], plan);
    };
    const common::FolderPlan plan = common::planFolderCopy(m_workingFolder, m_databaseName, rules);
    try {
        common::makeNewFolder(m_set);
        // One snapshot of the project for all workers; the others copy the first.
        makeWorker(0, database, plan);
    } catch (...) {
        remove();
        throw;
    }
    m_waitedSeconds = m_copySeconds = double(clock.nsecsElapsed()) * 1e-9;
    m_copying = std::thread([this, makeWorker, plan] {
        QElapsedTimer clock;
        clock.start();
        try {
            for (int w = 1; w < this->count(); ++w)
                makeWorker(w, QString(), plan);
        } catch (const common::Error& e) {
            m_copyError = std::make_exception_ptr(common::Error(
                QStringLiteral("the worker folders could not be made: %1").arg(e.message()), e.kind(), e.reason()));
        } catch (...) {
            m_copyError = std::current_exception();
        }
        m_copySeconds += double(clock.nsecsElapsed()) * 1e-9;
    });
}

WorkerFolders::~WorkerFolders()
{
    join();
    remove();
}

void WorkerFolders::join() const
{
    if (m_copying.joinable())
        m_copying.join();
}

void WorkerFolders::ready() const
{
    if (m_copying.joinable()) {
        QElapsedTimer clock;
        clock.start();
        join();
        m_waitedSeconds += double(clock.nsecsElapsed()) * 1e-9;
    }
    if (m_copyError)
        std::rethrow_exception(m_copyError);
}

void WorkerFolders::remove()
{
    if (m_lock < 0)
        return;
    endsignal::runNow();
    ::close(m_lock);
    m_lock = -1;
}

QString WorkerFolders::database(int worker) const
{
    return m_folders.at(worker) + QLatin1Char('/') + m_databaseName;
}

WorkerPool::WorkerPool(const WorkerFolders& folders, const ModelCall& model, const std::vector<Parameter>& parameters,
                       const Arguments& args)
    : m_folders(folders),
      m_model(model),
      m_parameters(parameters),
      m_args(args)
{
}

namespace {

// What a model writing the working folder's project would change: the step's
// rows of its result table, parm_int, and the condition in the step's master
// row (found through the run's record when a run started the fit). Other
// writes, a treatment marked from the window among them, are the user's.
QByteArray stepFingerprint(const QString& path, const Arguments& args)
{
    using common::quoteIdentifier;
    using project::Statement;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const auto add = [&hash](project::Database& db, const QString& sql, const QStringList& values) {
        try {
            Statement s(db, sql);
            for (int i = 0; i < values.size(); ++i)
                s.bind(i + 1, values[i]);
            while (s.step()) {
                hash.addData("\n");
                for (int c = 0; c < s.columnCount(); ++c)
                    hash.addData(s.exact(c));
            }
        } catch (const common::Error& e) {
            hash.addData(QByteArray("failed: ") + e.reason().toUtf8());
        }
    };
    try {
        project::Database db(path, project::Database::Mode::ReadOnly, project::Database::Use::Step);
        db.exec(QStringLiteral("BEGIN")); // one state of the file for all three
        add(db,
            QStringLiteral("SELECT * FROM %1").arg(quoteIdentifier(args.resultTable))
                + project::conditionClause(args.condition),
            {});
        add(db, QStringLiteral("SELECT * FROM %1").arg(quoteIdentifier(project::names::parmInt)), {});
        const StepHistory step = StepHistory::fromEnvironment();
        if (!step.runId.isEmpty()) {
            QString table, field;
            try {
                Statement run(db,
                              QStringLiteral("SELECT master_table, control_field FROM %1 WHERE run_id = ?")
                                  .arg(quoteIdentifier(project::names::runsTable)));
                run.bind(1, step.runId);
                if (run.step()) {
                    table = run.text(0);
                    field = run.text(1);
                }
            } catch (const common::Error&) {
            }
            if (!table.isEmpty())
                add(db,
                    QStringLiteral("SELECT %1 FROM %2 WHERE CAST(%3 AS TEXT) = ?")
                        .arg(quoteIdentifier(project::names::condition), quoteIdentifier(table), quoteIdentifier(field)),
                    {step.stepId});
        }
    } catch (const common::Error& e) {
        hash.addData(QByteArray("unreadable: ") + e.reason().toUtf8());
    }
    return hash.result();
}

} // namespace

std::vector<WorkerPool::Outcome> WorkerPool::run(const std::vector<Vector>& points) const
{
    std::vector<Outcome> outcomes(points.size());
    if (points.empty())
        return outcomes;
    m_folders.ready();
    // Once the copies are there: a run file in the working folder is taken from each.
    if (m_models.empty())
        for (int w = 0; w < m_folders.count(); ++w)
            m_models.push_back(m_model.inCopy(m_folders.workingFolder(), m_folders.folder(w)));
    const QByteArray before = stepFingerprint(m_args.database, m_args);

    std::vector<std::unique_ptr<process::Process>> running(size_t(m_folders.count()));
    std::vector<std::unique_ptr<process::Process>> ended; // deleted once out of their signals
    std::vector<size_t> pointOf(running.size());
    // Each worker's copy as a connection held over its model's run sees it.
    std::vector<std::unique_ptr<project::Database>> copies;
    std::vector<qint64> copyVersion(running.size(), -1);
    for (int w = 0; w < m_folders.count(); ++w)
        copies.push_back(std::make_unique<project::Database>(m_folders.database(w), project::Database::Mode::ReadOnly,
                                                             project::Database::Use::Step));
    bool escaped = false;
    // Points still to run, in order; a failed one goes back to the front,
    // remembering the worker it failed on.
    std::deque<size_t> pending;
    for (size_t i = 0; i < points.size(); ++i)
        pending.push_back(i);
    std::vector<int> tries(points.size(), 0);
    std::vector<int> failedOn(points.size(), -1);
    std::vector<bool> timedOut(running.size(), false);
    std::vector<std::unique_ptr<QTimer>> timers(running.size());
    const int retries = m_args.fit.retries;
    int busy = 0;
    QEventLoop loop;
    // A failed try goes back for another while RETRY= allows; true when it does.
    auto retry = [&](size_t i, size_t w) {
        Outcome& o = outcomes[i];
        if (escaped || o.ok || tries[i] > retries)
            return false;
        o.retriedErrors << o.error;
        o.error.clear();
        failedOn[i] = int(w);
        pending.push_front(i);
        return true;
    };
    // Reads back a worker's result once its model has ended.
    auto collect = [&](size_t w) {
        Outcome& o = outcomes[pointOf[w]];
        o.error = timedOut[w] ? m_models[w].overTimeLimit() : m_models[w].outcome(*running[w]);
        // Its rows were emptied before the run: a model that ran well and left
        // the copy as it was wrote its values somewhere else.
        if (o.error.isEmpty() && copies[w]->dataVersion() == copyVersion[w]) {
            escaped = true;
            o.error = QStringLiteral("the model left its worker copy of the project unchanged");
        }
        if (o.error.isEmpty()) {
            try {
                o.observations = Project(m_folders.database(int(w))).readObservations(m_args);
                o.ok = true;
            } catch (const common::Error& e) {
                o.error = e.message();
            }
        }
        retry(pointOf[w], w);
    };
    // The next point for worker w: the first not failed on it, else the first.
    auto take = [&](size_t w) {
        auto it = std::find_if(pending.begin(), pending.end(), [&](size_t i) { return failedOn[i] != int(w); });
        if (it == pending.end())
            it = pending.begin();
        const size_t i = *it;
        pending.erase(it);
        return i;
    };
    // Gives worker w the next point; false when none is left.
    std::function<void(size_t)> startNext = [&](size_t w) {
        while (!pending.empty()) {
            endsignal::holdIfEnding();
            const size_t i = take(w);
            ++tries[i];
            Outcome& o = outcomes[i];
            try {
                const Project copy(m_folders.database(int(w)));
                copy.writeTrialValues(m_parameters, points[i], false);
                copy.emptyModelValues(m_args);
                copyVersion[w] = copies[w]->dataVersion();
            } catch (const common::Error& e) {
                o.error = e.message();
                retry(i, w);
                continue;
            }
            auto process = std::make_unique<process::Process>();
            // Ended by a signal, the fit removes the worker folders: their models end with it.
            process->setEndWithParent(true);
            if (!m_models[w].start(*process, m_folders.folder(int(w)), &o.error)) {
                retry(i, w);
                continue;
            }
            pointOf[w] = i;
            running[w] = std::move(process);
            timedOut[w] = false;
            ++busy;
            if (m_models[w].timeLimitMs() >= 0) {
                // Killed, its end comes as any other; collect() then names the limit.
                timers[w] = std::make_unique<QTimer>();
                timers[w]->setSingleShot(true);
                QObject::connect(timers[w].get(), &QTimer::timeout, &loop, [&, w] {
                    if (running[w]) {
                        timedOut[w] = true;
                        running[w]->kill();
                    }
                });
                timers[w]->start(m_models[w].timeLimitMs());
            }
            QObject::connect(running[w].get(), &process::Process::finished, &loop, [&, w] {
                if (timers[w])
                    timers[w]->stop();
                collect(w);
                ended.push_back(std::move(running[w]));
                --busy;
                // A point to run again goes to an idle worker first.
                for (size_t v = 0; v < running.size(); ++v)
                    if (v != w && !running[v] && !pending.empty())
                        startNext(v);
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

    if (escaped || stepFingerprint(m_args.database, m_args) != before)
        throw common::Error(
            QStringLiteral("the model does not work on the project in its own folder: in %1 the step's rows of %2, "
                           "parm_int or the step's condition changed, or a worker's copy did not, while only worker copies "
                           "were being run. A model that writes the project by its full path (or a database outside its "
                           "folder) would write one project from all workers. WORKERS needs a model that works in its "
                           "current folder, on the project there; run this step without WORKERS, or change the model")
                .arg(m_args.database, m_args.resultTable),
            common::Error::Kind::ModelEscaped);
    return outcomes;
}

} // namespace optimizer
