// Faults at process level: the window closed while the optimizer runs, and the
// program killed in the middle of a write-back. Neither may lose or corrupt data.
#include "app/mainwindow.h"
#include "app/uiseams.h"
#include "tests/support/closedoutput.h"
#include "tests/support/files.h"
#include "tests/support/programs.h"
#include "tests/support/sqlscript.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cerrno>
#include <optional>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace {

const QString kSites[] = {QStringLiteral("S01"), QStringLiteral("S02"), QStringLiteral("S03")};

// The optimizer the batch interpreter finds first, in the working directory.
// This one leaves its results in parm_int at once (error = the number in
// round.txt, so a later run's values can be told apart) and records its calls
// and its process group.
const char* const kWritingOptimizer = R"(#!/bin/sh
db=""
for a in "$@"; do case "$a" in DB=*) db="${a#DB=}";; esac; done
for a in "$@"; do printf '%s|' "$a"; done >> calls.txt
echo >> calls.txt
cut -d' ' -f5 /proc/$$/stat >> groups.txt
sqlite3 -cmd ".timeout 10000" "$db" "UPDATE parm_int SET AVAL = IVAL * 10, error = $(cat round.txt);"
)";

// Leaves its results, then never ends on its own: a background child and a
// foreground one, every pid recorded.
const char* const kEndlessOptimizer = R"(#!/bin/sh
db=""
for a in "$@"; do case "$a" in DB=*) db="${a#DB=}";; esac; done
sqlite3 -cmd ".timeout 10000" "$db" "UPDATE parm_int SET AVAL = IVAL * 10, error = 1;"
sleep 300 &
echo $! >> pids.txt
echo $$ >> pids.txt
sh -c 'echo $$ >> pids.txt; exec sleep 300'
)";

// Leaves its results and a daemon with a clean environment in a session of its
// own that holds the output open; records which daemons of earlier steps still run.
const char* const kDaemonOptimizer = R"sh(#!/bin/sh
db=""
for a in "$@"; do case "$a" in DB=*) db="${a#DB=}";; esac; done
for p in $(cat daemons.txt 2>/dev/null); do kill -0 "$p" 2>/dev/null && echo "$p" >> alive.txt; done
sqlite3 -cmd ".timeout 10000" "$db" "UPDATE parm_int SET AVAL = IVAL * 10, error = 1;"
env -i setsid sh -c 'echo $$ >> daemons.txt; exec sleep 1000' &
while [ "$(wc -l < daemons.txt 2>/dev/null)" = "$(cat count.txt 2>/dev/null)" ]; do sleep 0.01; done
wc -l < daemons.txt > count.txt
)sh";

using fixture::readAll;
using fixture::writeFile;

using fixture::sqlRows;

QString sqlScalar(const QString& path, const QString& sql)
{
    QString error;
    const auto rows = sqlRows(path, sql, &error);
    if (!error.isEmpty())
        return QStringLiteral("error: ") + error;
    return rows.isEmpty() ? QStringLiteral("no row") : rows.first().value(0).toString();
}

QString num(double v)
{
    return QString::number(v, 'g', 6);
}

// Processes of the group that still run.
QList<pid_t> liveMembers(pid_t pgid)
{
    QList<pid_t> live;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& e : entries) {
        bool ok = false;
        const pid_t pid = e.toInt(&ok);
        if (ok && ::getpgid(pid) == pgid && !fixture::processGone(pid))
            live << pid;
    }
    return live;
}

QList<pid_t> pidsIn(const QString& path)
{
    QList<pid_t> pids;
    for (const QByteArray& line : readAll(path).split('\n')) {
        bool ok = false;
        const int pid = line.trimmed().toInt(&ok);
        if (ok && pid > 0)
            pids << pid_t(pid);
    }
    return pids;
}

// A project of three steps, S01 to S03, each with three parameters p0..p2
// (IVAL = step number + p/10) and the results of an earlier calibration
// (aVAL 5, error 0.7).
struct Project {
    QTemporaryDir dir;
    QString folder; // with its final separator
    QString db;

    bool create(const char* optimizer)
    {
        if (!dir.isValid())
            return false;
        folder = dir.path() + QLatin1Char('/');
        db = folder + QStringLiteral("project.sqlite");
        QStringList sql = fixture::siteProjectTables();
        for (int i = 0; i < 3; ++i) {
            sql << QStringLiteral("INSERT INTO sites VALUES ('%1', 0, %2, 'trt%2', 'results', 'site_id=''$P''',"
                                  " 'obs', 'var', 'sim', 'day', 'SSE')")
                       .arg(kSites[i])
                       .arg(i + 1);
            for (int p = 0; p < 3; ++p)
                sql << QStringLiteral("INSERT INTO master_int VALUES ('%1', 'crop.par', 'p%2', 0, 100, %3, 0.1, 1,"
                                      " 'a%2', 5, 0.7)")
                           .arg(kSites[i])
                           .arg(p)
                           .arg(i + 1 + p / 10.0);
        }
        for (const QString& s : sql) {
            QString error;
            sqlRows(db, s, &error);
            if (!error.isEmpty()) {
                qWarning("fixture: %s", qPrintable(error));
                return false;
            }
        }
        return writeFile(folder + QStringLiteral("optimizer.exe"), optimizer, true) && setRound(1);
    }

    bool setRound(int round) { return writeFile(folder + QStringLiteral("round.txt"), QByteArray::number(round)); }

    // "PNAME aVAL error" of a step's parameters.
    QStringList values(const QString& site) const
    {
        QStringList out;
        const auto rows = sqlRows(db,
                                  QStringLiteral("SELECT PNAME, aVAL, error FROM master_int WHERE site_id = '%1'"
                                                 " ORDER BY PNAME")
                                      .arg(site));
        for (const QVariantList& r : rows)
            out << r.value(0).toString() + u' ' + num(r.value(1).toDouble()) + u' ' + num(r.value(2).toDouble());
        return out;
    }

    // What a step holds once the optimizer of round `round` was written back.
    static QStringList fresh(const QString& site, int round)
    {
        const int step = site.right(1).toInt();
        QStringList out;
        for (int p = 0; p < 3; ++p)
            out << QStringLiteral("p%1 ").arg(p) + num((step + p / 10.0) * 10) + u' ' + num(round);
        return out;
    }

    // What a step held before any run.
    static QStringList before() { return {"p0 5 0.7", "p1 5 0.7", "p2 5 0.7"}; }

    QStringList states() const
    {
        QStringList out;
        for (const QVariantList& r : sqlRows(db, QStringLiteral("SELECT site_id, state FROM sites ORDER BY rowid")))
            out << r.value(0).toString() + u'=' + r.value(1).toString();
        return out;
    }

    // The steps the optimizer was called for, in order.
    QStringList calledSteps() const
    {
        QStringList steps;
        for (const QString& line : QString::fromUtf8(readAll(folder + QStringLiteral("calls.txt"))).split(u'\n')) {
            for (const QString& site : kSites) {
                if (line.contains(QStringLiteral("CD=site_id='%1'|").arg(site)))
                    steps << site;
            }
        }
        return steps;
    }
};

// The real program, unattended, started in the project's folder (the
// statement records land in its current directory).
class Quorvel {
public:
    // `runId`, when given, is put into QUORVEL_RUN_ID.
    Quorvel(const Project& project, const QStringList& keys, const QString& pause = QString(),
            const std::optional<QString>& runId = std::nullopt)
    {
        fixture::Program program {
            .program = QCoreApplication::applicationDirPath() + QStringLiteral("/quorvel"),
            .arguments = QStringList {QStringLiteral("DB=") + project.db, QStringLiteral("MT=sites"),
                                      QStringLiteral("MF=site_id")}
                + keys,
            .folder = project.folder,
            .environment = {QStringLiteral("QT_QPA_PLATFORM=offscreen")},
            .unset = {QStringLiteral("QUORVEL_FAULT_PAUSE_WRITEBACK"), QStringLiteral("QUORVEL_RUN_ID")}};
        if (runId)
            program.environment << QStringLiteral("QUORVEL_RUN_ID=") + *runId;
        if (!pause.isEmpty())
            program.environment << QStringLiteral("QUORVEL_FAULT_PAUSE_WRITEBACK=") + pause;
        fixture::prepareProgram(m_process, program);
        m_started = m_process.start();
    }
    ~Quorvel()
    {
        // Never left running by a test that failed half-way.
        if (m_process.isRunning()) {
            m_process.kill();
            m_process.waitForFinished(30000);
        }
    }

    bool running() const { return m_process.isRunning(); }
    pid_t pid() const { return pid_t(m_process.processId()); }
    bool started() const { return m_started; }
    void killHard() { ::kill(pid_t(m_process.processId()), SIGKILL); }
    bool waitEnd() { return m_process.waitForFinished(120000); }
    bool crashed() const { return m_process.exitStatus() == process::Process::ExitStatus::CrashExit; }
    int exitCode() const { return m_process.exitCode(); }
    QStringList log() { return QString::fromLocal8Bit(out()).split(u'\n', Qt::SkipEmptyParts); }
    // What it wrote so far.
    const QByteArray& out() { return m_out += m_process.readAllStandardOutput(); }
    const QByteArray& err() { return m_err += m_process.readAllStandardError(); }

private:
    process::Process m_process;
    bool m_started = false;
    QByteArray m_out;
    QByteArray m_err;
};

} // namespace

class TstFaults : public QObject {
    Q_OBJECT

private:
    QString m_startDir;
    QStringList m_questions;
    QStringList m_errors;
    // Processes a test started through the window, ended in cleanup if the
    // test failed before they were.
    pid_t m_group = 0;
    QList<pid_t> m_pids;

    // Runs the three steps with the write-back of S02 paused and kills the
    // program there.
    void killDuringSecondWriteBack(Project& project)
    {
        Quorvel q(project, {QStringLiteral("GO"), QStringLiteral("QUIT")}, QStringLiteral("600:S02"));
        QVERIFY(q.started());
        const QByteArray marker = "writeback paused at step S02";
        QTRY_VERIFY_WITH_TIMEOUT(q.err().contains(marker) || !q.running(), 60000);
        QVERIFY2(q.err().contains(marker), q.err().constData());
        q.killHard();
        QVERIFY(q.waitEnd());
        QVERIFY(q.crashed());
        // Step 1 was written back and logged, step 2 not.
        QCOMPARE(q.log(),
                 (QStringList {"parm_int cleared", "3 new parameter records inserted",
                               " step S01 finished; 3 parameter records saved",
                               " step S01 finished; 3 parameter errors saved", "parm_int cleared",
                               "3 new parameter records inserted"}));
        QVERIFY2(!q.err().contains("Error"), q.err().constData());
    }

private Q_SLOTS:
    void initTestCase()
    {
        QApplication::setQuitOnLastWindowClosed(false);
        m_startDir = QDir::currentPath();
        const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/quorvel");
        QVERIFY2(QFileInfo::exists(program), qPrintable(program));
        QVERIFY(QFileInfo::exists(launcher::StepProcess::batchInterpreter()));
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("sqlite3")).isEmpty(),
                 "the fixtures need the sqlite3 shell");
    }

    void init()
    {
        m_questions.clear();
        m_errors.clear();
        m_group = 0;
        m_pids.clear();
        ui::Seams& s = ui::seams();
        s.confirm = [this](QWidget*, const QString& question) {
            m_questions << question;
            return true;
        };
        s.showError = [this](QWidget*, const QString& m) { m_errors << m; };
        s.programStop = [this](QWidget*, const QString& m) { m_errors << m; };
        s.notice = [this](QWidget*, const QString& m) { m_errors << m; };
        s.openFile = [](QWidget*, const ui::FileDialogSettings&) { return QString(); };
    }

    void cleanup()
    {
        for (pid_t pid : std::as_const(m_pids)) {
            if (m_group > 0 && !fixture::processGone(pid) && ::getpgid(pid) == m_group)
                ::kill(pid, SIGKILL);
        }
        ui::resetSeams();
        QDir::setCurrent(m_startDir);
    }

    // The optimizer never ends on its own; closing the window ends its whole
    // process group and skips the step's write-back.
    void closingDuringTheWaitEndsTheOptimizer()
    {
        Project project;
        QVERIFY(project.create(kEndlessOptimizer));
        QDir::setCurrent(project.folder);
        const QString pidFile = project.folder + QStringLiteral("pids.txt");

        app::MainWindow window(QStringList {QStringLiteral("DB=") + project.db, QStringLiteral("MT=sites"),
                                            QStringLiteral("MF=site_id"), QStringLiteral("GO")});
        window.show();
        // The user closes the window once the optimizer and its children run
        // (or, if they never show up, after a minute, which fails the test
        // below instead of waiting for the sleeps to end).
        QTimer user;
        user.setInterval(20);
        QElapsedTimer patience;
        patience.start();
        connect(&user, &QTimer::timeout, this, [&] {
            const bool ready = window.running() && window.run().stepProcess().isWorking() && pidsIn(pidFile).size() == 3;
            if (!ready && !patience.hasExpired(60000))
                return;
            user.stop();
            if (ready) {
                m_group = pid_t(window.run().stepProcess().processId());
                m_pids = pidsIn(pidFile) << m_group;
            }
            window.close();
        });
        user.start();
        window.activate(); // start-up with GO: the run begins
        QTRY_VERIFY_WITH_TIMEOUT(!window.running(), 90000);

        QCOMPARE(m_pids.size(), 4);
        QCOMPARE(m_questions, QStringList {"A run is in progress. End the optimizer and close Quorvel?"});
        QCOMPARE(m_errors, QStringList {});
        QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 10000);

        // A killed process is gone a moment after the signal, not at once.
        for (pid_t pid : std::as_const(m_pids))
            QTRY_VERIFY2_WITH_TIMEOUT(fixture::processGone(pid),
                                      qPrintable(QStringLiteral("pid %1 still runs").arg(pid)), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(liveMembers(m_group), QList<pid_t> {}, 10000);

        // The optimizer had left its values, yet none reached master_int.
        QCOMPARE(sqlScalar(project.db, QStringLiteral("SELECT count(AVAL) FROM parm_int")), QStringLiteral("3"));
        for (const QString& site : kSites)
            QCOMPARE(project.values(site), Project::before());
        QCOMPARE(project.states(), (QStringList {"S01=-1", "S02=0", "S03=0"}));
        QCOMPARE(window.controls().lastStepEdit->text(), QStringLiteral("S01"));
        QStringList log;
        for (int i = 0; i < window.controls().messageList->count(); ++i)
            log << window.controls().messageList->item(i)->text();
        QCOMPARE(log, (QStringList {"parm_int cleared", "3 new parameter records inserted"}));
        QVERIFY(!QFile::exists(project.folder + QStringLiteral("update_pres1.sql")));
    }

    // SIGKILL while the write-back of step 2 has run its first statement.
    void killDuringTheWriteBackLeavesItAbsent()
    {
        Project project;
        QVERIFY(project.create(kWritingOptimizer));
        killDuringSecondWriteBack(project);
        if (QTest::currentTestFailed())
            return;

        QCOMPARE(sqlScalar(project.db, QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
        QCOMPARE(project.values(QStringLiteral("S01")), Project::fresh(QStringLiteral("S01"), 1));
        // The optimizer of step 2 had left its values in parm_int; the half
        // of its write-back that had run is gone with the transaction.
        QCOMPARE(sqlScalar(project.db, QStringLiteral("SELECT count(AVAL) FROM parm_int")), QStringLiteral("3"));
        QCOMPARE(project.values(QStringLiteral("S02")), Project::before());
        QCOMPARE(project.values(QStringLiteral("S03")), Project::before());
        QCOMPARE(project.states(), (QStringList {"S01=0", "S02=-1", "S03=0"}));
        // The kill fell between the two statements: the first one's record
        // names step 2, the second one's still step 1.
        QVERIFY(readAll(project.folder + QStringLiteral("update_pres1.sql")).contains("'S02'"));
        QVERIFY(readAll(project.folder + QStringLiteral("update_pres2.sql")).contains("'S01'"));
        QCOMPARE(project.calledSteps(), (QStringList {"S01", "S02"}));
        // No optimizer outlived the program.
        const QList<pid_t> groups = pidsIn(project.folder + QStringLiteral("groups.txt"));
        QCOMPARE(groups.size(), 2);
        for (pid_t group : groups)
            QTRY_COMPARE_WITH_TIMEOUT(liveMembers(group), QList<pid_t> {}, 10000);
    }

    // After such a kill, a start with ID= the last finished step runs the rest.
    void resumeAfterTheKill()
    {
        Project project;
        QVERIFY(project.create(kWritingOptimizer));
        killDuringSecondWriteBack(project);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(QFile::remove(project.folder + QStringLiteral("calls.txt")));
        QVERIFY(project.setRound(2));

        Quorvel q(project, {QStringLiteral("ID=S01"), QStringLiteral("GO"), QStringLiteral("QUIT")});
        QVERIFY(q.started());
        QVERIFY(q.waitEnd());
        QVERIFY(!q.crashed());
        QVERIFY2(q.exitCode() == 0, q.err().constData());
        QCOMPARE(q.log(),
                 (QStringList {"parm_int cleared", "3 new parameter records inserted",
                               " step S02 finished; 3 parameter records saved",
                               " step S02 finished; 3 parameter errors saved", "parm_int cleared",
                               "3 new parameter records inserted", " step S03 finished; 3 parameter records saved",
                               " step S03 finished; 3 parameter errors saved", "list finished"}));
        QCOMPARE(project.calledSteps(), (QStringList {"S02", "S03"}));
        QCOMPARE(sqlScalar(project.db, QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
        // Step 1 keeps the first run's results; 2 and 3 hold the second run's.
        QCOMPARE(project.values(QStringLiteral("S01")), Project::fresh(QStringLiteral("S01"), 1));
        QCOMPARE(project.values(QStringLiteral("S02")), Project::fresh(QStringLiteral("S02"), 2));
        QCOMPARE(project.values(QStringLiteral("S03")), Project::fresh(QStringLiteral("S03"), 2));
        QCOMPARE(project.states(), (QStringList {"S01=0", "S02=0", "S03=0"}));
    }

    // A signal to an unattended run ends every process of the step, leaves the
    // step unsaved and in work, and gives the exit status 128 + the signal.
    void signalEndsTheRun_data()
    {
        QTest::addColumn<int>("sig");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }
    void signalEndsTheRun()
    {
        QFETCH(int, sig);
        Project project;
        QVERIFY(project.create(kEndlessOptimizer));
        const QString pidFile = project.folder + QStringLiteral("pids.txt");
        Quorvel q(project, {QStringLiteral("GO"), QStringLiteral("QUIT")});
        QVERIFY(q.started());
        QTRY_VERIFY_WITH_TIMEOUT(pidsIn(pidFile).size() == 3 || !q.running(), 60000);
        const QList<pid_t> pids = pidsIn(pidFile);
        QCOMPARE(pids.size(), 3);
        ::kill(q.pid(), sig);
        QVERIFY(q.waitEnd());
        QVERIFY(!q.crashed());
        QCOMPARE(q.exitCode(), 128 + sig);
        // Gone by the time the program ended, not a moment later.
        for (pid_t pid : pids)
            QVERIFY2(fixture::processGone(pid), qPrintable(QStringLiteral("pid %1 still runs").arg(pid)));
        QCOMPARE(q.log(), (QStringList {"parm_int cleared", "3 new parameter records inserted"}));
        QVERIFY2(q.err().contains("ended by signal"), q.err().constData());
        for (const QString& site : kSites)
            QCOMPARE(project.values(site), Project::before());
        QCOMPARE(project.states(), (QStringList {"S01=-1", "S02=0", "S03=0"}));
        QCOMPARE(sqlScalar(project.db, QStringLiteral("SELECT reason FROM quorvel_steps")), QStringLiteral("cancelled"));
        QCOMPARE(sqlScalar(project.db, QStringLiteral("SELECT outcome FROM quorvel_runs")), QStringLiteral("cancelled"));
    }

    // A second unattended run on a project in use is refused at once, changing nothing.
    void secondRunIsRefused()
    {
        Project project;
        QVERIFY(project.create(kEndlessOptimizer));
        const QString pidFile = project.folder + QStringLiteral("pids.txt");
        Quorvel first(project, {QStringLiteral("GO"), QStringLiteral("QUIT")});
        QVERIFY(first.started());
        QTRY_VERIFY_WITH_TIMEOUT(pidsIn(pidFile).size() == 3 || !first.running(), 60000);
        QCOMPARE(pidsIn(pidFile).size(), 3);
        const QString states = project.states().join(u' ');

        Quorvel second(project, {QStringLiteral("GO"), QStringLiteral("QUIT")});
        QVERIFY(second.started());
        QVERIFY(second.waitEnd());
        QCOMPARE(second.exitCode(), 1);
        QVERIFY2(second.err().contains(QStringLiteral("The project \"%1\" is in use by another run (process %2 on ")
                                           .arg(project.db)
                                           .arg(first.pid())
                                           .toLocal8Bit()),
                 second.err().constData());
        QCOMPARE(second.log(), QStringList {});
        QCOMPARE(project.states().join(u' '), states);
        QVERIFY(first.running());
        ::kill(first.pid(), SIGTERM);
        QVERIFY(first.waitEnd());
        QCOMPARE(first.exitCode(), 128 + SIGTERM);
    }

    // Whatever a step's model left running ends with the step: here a daemon
    // that cleared its environment, left the session and kept the output open.
    void daemonEndsWithItsStep()
    {
        Project project;
        QVERIFY(project.create(kDaemonOptimizer));
        const QString daemons = project.folder + QStringLiteral("daemons.txt");
        struct Reap {
            QString file;
            ~Reap()
            {
                for (pid_t pid : pidsIn(file))
                    if (!fixture::processGone(pid))
                        ::kill(pid, SIGKILL);
            }
        } reap {daemons};
        Quorvel q(project, {QStringLiteral("GO"), QStringLiteral("QUIT")});
        QVERIFY(q.started());
        QVERIFY(q.waitEnd());
        QCOMPARE(q.exitCode(), 0);
        QCOMPARE(pidsIn(daemons).size(), 3);
        for (pid_t pid : pidsIn(daemons))
            QVERIFY2(fixture::processGone(pid), qPrintable(QStringLiteral("daemon %1 still runs").arg(pid)));
        // Each was gone before the next step's optimizer started.
        QCOMPARE(readAll(project.folder + QStringLiteral("alive.txt")), QByteArray());
        for (const QString& site : kSites)
            QCOMPARE(project.values(site), Project::fresh(site, 1));
    }

    // A lock file removed or replaced during step S01 (by hand, or by a second
    // run that then locks a new one): the run stops before it saves the step,
    // and runs no further step.
    void lostLockStopsTheRun_data()
    {
        QTest::addColumn<QString>("lockFile");
        QTest::addColumn<QByteArray>("steal"); // run by the optimizer of S01, in the folder

        QTest::newRow("project lock removed") << "project.sqlite.lock" << QByteArray("rm -f project.sqlite.lock\n");
        QTest::newRow("folder lock removed") << ".quorvel.lock" << QByteArray("rm -f .quorvel.lock\n");
        QTest::newRow("project lock replaced")
            << "project.sqlite.lock" << QByteArray("rm -f project.sqlite.lock; echo 1 other > project.sqlite.lock\n");
        // The step's processes end at once: the optimizer never wakes up.
        QTest::newRow("removed while the optimizer runs")
            << ".quorvel.lock" << QByteArray("rm -f .quorvel.lock; sleep 20; echo woke > woke.txt\n");
    }
    void lostLockStopsTheRun()
    {
        QFETCH(QString, lockFile);
        QFETCH(QByteArray, steal);
        Project project;
        QVERIFY(project.create(kWritingOptimizer));
        QVERIFY(writeFile(project.folder + QStringLiteral("optimizer.exe"),
                          QByteArray(kWritingOptimizer) + "if [ -f steal.sh ]; then rm steal.sh; . ./steal.sh.run; fi\n",
                          true));
        QVERIFY(writeFile(project.folder + QStringLiteral("steal.sh"), ""));
        QVERIFY(writeFile(project.folder + QStringLiteral("steal.sh.run"), steal));

        Quorvel q(project, {QStringLiteral("GO"), QStringLiteral("QUIT")});
        QVERIFY(q.started());
        QVERIFY(q.waitEnd());
        QCOMPARE(q.exitCode(), 1);
        const QString lost = QStringLiteral("The lock file \"%1\" was removed or replaced during the run")
                                 .arg(project.folder + lockFile);
        QVERIFY2(q.err().contains(lost.toLocal8Bit()), q.err().constData());
        QVERIFY(!QFile::exists(project.folder + QStringLiteral("woke.txt")));
        // S01's values were in parm_int; none reached master_int, no step followed.
        QCOMPARE(sqlScalar(project.db, QStringLiteral("SELECT count(AVAL) FROM parm_int")), QStringLiteral("3"));
        QCOMPARE(q.log(), (QStringList {"parm_int cleared", "3 new parameter records inserted"}));
        QCOMPARE(project.calledSteps(), QStringList {"S01"});
        for (const QString& site : kSites)
            QCOMPARE(project.values(site), Project::before());
        QCOMPARE(project.states(), (QStringList {"S01=-1", "S02=0", "S03=0"}));
        QVERIFY(sqlScalar(project.db, QStringLiteral("SELECT outcome FROM quorvel_runs")).startsWith("stopped: " + lost));
    }

    // A run id names folders: one that is no plain name stops the run before
    // anything is written, the lock files included.
    void badRunIdIsRefused_data()
    {
        QTest::addColumn<QString>("runId");
        QTest::newRow("empty") << "";
        QTest::newRow(".") << ".";
        QTest::newRow("..") << "..";
        QTest::newRow("../../x") << "../../x";
        QTest::newRow("a/b") << "a/b";
        QTest::newRow("backslash") << "a\\b";
        QTest::newRow("tab") << "run\t1";
        QTest::newRow("line break") << "run\n1";
        QTest::newRow("escape") << "run\x1b[2J";
    }
    void badRunIdIsRefused()
    {
        QFETCH(QString, runId);
        Project project;
        QVERIFY(project.create(kWritingOptimizer));
        Quorvel q(project, {QStringLiteral("GO"), QStringLiteral("QUIT")}, QString(), runId);
        QVERIFY(q.started());
        QVERIFY(q.waitEnd());
        QCOMPARE(q.exitCode(), 1);
        QVERIFY2(q.err().contains("QUORVEL_RUN_ID=\"") && q.err().contains("cannot name a run"), q.err().constData());
        QCOMPARE(q.log(), QStringList {});
        QCOMPARE(project.states(), (QStringList {"S01=0", "S02=0", "S03=0"}));
        QVERIFY(!QFile::exists(project.db + QStringLiteral(".lock")));
        QVERIFY(!QFile::exists(project.folder + QStringLiteral(".quorvel.lock")));
        QCOMPARE(sqlScalar(project.db, QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name = 'quorvel_runs'")),
                 QStringLiteral("0"));
        QCOMPARE(project.calledSteps(), QStringList {});
    }

    // `quorvel … | head -1` (or `2>&1 | head -1`): the output closed early
    // ends neither the run nor a step whose programs write into it; the run
    // saves every step and records its end.
    void closedOutputEndsNothing_data()
    {
        QTest::addColumn<int>("closedFd");
        QTest::newRow("standard output") << 1;
        QTest::newRow("standard error") << 2;
    }
    void closedOutputEndsNothing()
    {
        QFETCH(int, closedFd);
        Project project;
        QVERIFY(project.create(kWritingOptimizer));
        // The step's optimizer writes to both streams after it left its values.
        QVERIFY(writeFile(project.folder + QStringLiteral("optimizer.exe"),
                          QByteArray(kWritingOptimizer)
                              + "i=0; while [ $i -lt 300 ]; do echo out $i; echo err $i >&2; i=$((i+1)); done\n",
                          true));
        const fixture::ClosedOutputEnd end = fixture::runWithClosedOutput(
            {.program = QCoreApplication::applicationDirPath() + QStringLiteral("/quorvel"),
             .arguments = {QStringLiteral("DB=") + project.db, QStringLiteral("MT=sites"), QStringLiteral("MF=site_id"),
                           QStringLiteral("GO"), QStringLiteral("QUIT")},
             .folder = project.folder,
             .environment = {QStringLiteral("QT_QPA_PLATFORM=offscreen")},
             .unset = {QStringLiteral("QUORVEL_FAULT_PAUSE_WRITEBACK"), QStringLiteral("QUORVEL_RUN_ID")}},
            closedFd);
        QVERIFY2(end.exited && end.status == 0,
                 qPrintable(QStringLiteral("%1 %2\n%3")
                                .arg(end.exited ? "exit" : "signal")
                                .arg(end.status)
                                .arg(QString::fromLocal8Bit(end.kept.right(2000)))));
        for (const QString& site : kSites)
            QCOMPARE(project.values(site), Project::fresh(site, 1));
        QCOMPARE(project.states(), (QStringList {"S01=0", "S02=0", "S03=0"}));
        QCOMPARE(sqlScalar(project.db, QStringLiteral("SELECT outcome FROM quorvel_runs")), QStringLiteral("finished"));
        QCOMPARE(sqlScalar(project.db, QStringLiteral("SELECT sum(saved) FROM quorvel_steps")), QStringLiteral("3"));
        // What went to the stream still open is all there.
        const QByteArray last = closedFd == 1 ? "err 299\n" : "list finished\n";
        QVERIFY2(end.kept.contains(last), end.kept.right(2000).constData());
    }

    // Failed steps: the run goes on, counts them in its last line and exits with 3.
    void failedStepsGiveStatusThree()
    {
        Project project;
        QVERIFY(project.create(kWritingOptimizer));
        // S02's optimizer leaves values, then fails.
        QVERIFY(writeFile(project.folder + QStringLiteral("optimizer.exe"),
                          QByteArray(kWritingOptimizer) + "case \"$*\" in *S02*) exit 4;; esac\n", true));
        Quorvel q(project, {QStringLiteral("GO"), QStringLiteral("QUIT")});
        QVERIFY(q.started());
        QVERIFY(q.waitEnd());
        QCOMPARE(q.exitCode(), 3);
        QCOMPARE(
            q.log().mid(7),
            (QStringList {"parm_int cleared", "3 new parameter records inserted",
                          " step S03 finished; 3 parameter records saved",
                          " step S03 finished; 3 parameter errors saved", "list finished; 1 of 3 steps failed: S02"}));
        QCOMPARE(q.log().at(6), QStringLiteral(" step S02 failed: optimizer status 4; nothing saved"));
        QCOMPARE(project.values(QStringLiteral("S02")), Project::before());
        QCOMPARE(project.states(), (QStringList {"S01=0", "S02=-1", "S03=0"}));
    }
};

QTEST_MAIN(TstFaults)
#include "tst_faults.moc"
