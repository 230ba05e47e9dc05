#include "run/rundriver.h"

#include "db/connection.h"
#include "db/dberror.h"
#include "db/query.h"
#include "launcher/tvekappexec.h"
#include "runfixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <cerrno>
#include <stdexcept>

namespace {

// The optimizer the batch interpreter finds first: a script in the working
// directory named optimizer.exe. It records its arguments and, like the real
// one, leaves AVAL and error in parm_int.
const char* const writingOptimizer = R"(#!/bin/sh
db=""
for a in "$@"; do case "$a" in DB=*) db="${a#DB=}";; esac; done
for a in "$@"; do printf '%s|' "$a"; done >> calls.txt
echo >> calls.txt
sqlite3 "$db" "UPDATE parm_int SET AVAL = IVAL * 10, error = IVAL / 100.0;"
)";

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct Run {
    QTemporaryDir dir;
    QString work;
    std::unique_ptr<FixtureDb> fx;
    FakeHost host;
    db::Connection connection;
    db::Query master{connection, "master"};
    db::Query interf{connection, "interf"};
    db::Query hQry1{connection, "hQry1"};
    TvekAppExec optrun;
    run::RunDriver driver{host, connection, master, interf, hQry1, optrun};

    Run(const QList<int>& ids, const QList<int>& states, const char* optimizer = writingOptimizer)
    {
        work = dir.path() + '/';
        const QString path = work + "project.sqlite";
        fx = std::make_unique<FixtureDb>(path);
        fx->createProject(ids, states);
        // Results of an earlier run, to see what a step keeps.
        fx->exec("UPDATE master_int SET aVAL = 5, error = 0.7");
        setOptimizer(optimizer);
        host.databasePath = path;
        host.workDir = work;
        host.listBox1 = {"model.exe -id $P"};
        connection.setDatabasePath(path);
        connection.open();
        master.setSql("select * from \"runs\"");
    }

    void setOptimizer(const char* script)
    {
        QFile f(work + "optimizer.exe");
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(script);
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QList<int> states() { return fx->column("SELECT state FROM runs ORDER BY rowid"); }
    // aVAL*1000 and error*1000 of a step's parameters, in PNAME order.
    QList<int> values(int id)
    {
        return fx->column(QStringLiteral("SELECT round(aVAL * 1000) FROM master_int WHERE site_id = %1 ORDER BY PNAME").arg(id));
    }
    QList<int> errors(int id)
    {
        return fx->column(QStringLiteral("SELECT round(error * 1000) FROM master_int WHERE site_id = %1 ORDER BY PNAME").arg(id));
    }
    QStringList calls() { return QString::fromUtf8(readAll(work + "calls.txt")).split('\n', Qt::SkipEmptyParts); }
};

} // namespace

class TstRunDriver : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void threeRowsOneSkipped();
    void allSkipped();
    void failingOptimizerKeepsEarlierResults();
    void killedOptimizerGoesOn_data();
    void killedOptimizerGoesOn();
    void lockedDatabaseStopsTheRun_data();
    void lockedDatabaseStopsTheRun();
    void databaseGoneStopsTheRun_data();
    void databaseGoneStopsTheRun();
    void editDuringWaitKeepsTheStepsResults();
    void optimizerCannotBeStarted();
    void missingFieldEndsBeforeAnyFile();
    void unwritableWorkingDirectory_data();
    void unwritableWorkingDirectory();
    void missingParmInt();
    void waitDoesNotSpin();
    void abortEndsTheOptimizer();

private:
    QString m_oldCurrent;
    std::unique_ptr<QTemporaryDir> m_current;
};

void TstRunDriver::initTestCase()
{
    QVERIFY2(QFile::exists(TvekAppExec::batchInterpreter()), qPrintable(TvekAppExec::batchInterpreter()));
}

void TstRunDriver::init()
{
    // The statement records go to the process's current directory.
    m_oldCurrent = QDir::currentPath();
    m_current = std::make_unique<QTemporaryDir>();
    QDir::setCurrent(m_current->path());
}

void TstRunDriver::cleanup()
{
    TvekAppExec::setBatchInterpreter(QString());
    QDir::setCurrent(m_oldCurrent);
    m_current.reset();
}

void TstRunDriver::threeRowsOneSkipped()
{
    Run r({11, 12, 13}, {0, -99, 0});
    r.host.edit4 = "post.bat";
    r.host.listBox3 = {"sh post.sh $P"};
    QFile post(r.work + "post.sh");
    QVERIFY(post.open(QIODevice::WriteOnly));
    post.write("echo \"post $1\" >> posts.txt\n");
    post.close();

    r.driver.run();
    QVERIFY(!r.driver.isRunning());

    const QList<LogLine> expected{
        {"parm_int cleared", false},
        {"3 new parameter records inserted", false},
        {" step 11 finished; 3 parameter records saved", true},
        {" step 11 finished; 3 parameter errors saved", true},
        {"parm_int cleared", false},
        {"3 new parameter records inserted", false},
        {" step 13 finished; 3 parameter records saved", true},
        {" step 13 finished; 3 parameter errors saved", true},
        {"list finished", true},
    };
    QCOMPARE(r.host.log, expected);
    QCOMPARE(r.states(), (QList<int>{0, -99, 0}));
    QCOMPARE(r.host.edit1, QStringLiteral("13"));
    QCOMPARE(r.values(11), (QList<int>{110000, 111000, 112000}));
    QCOMPARE(r.errors(11), (QList<int>{110, 111, 112}));
    QCOMPARE(r.values(12), (QList<int>{5000, 5000, 5000}));
    QCOMPARE(r.values(13), (QList<int>{130000, 131000, 132000}));

    // The optimizer got the call line, words split the Windows way.
    const QStringList calls = r.calls();
    QCOMPARE(calls.size(), 2);
    QCOMPARE(calls.at(0), QStringLiteral("DB=%1project.sqlite|RT=res|CD=id=11|OB=obs|OV=var|MO=mod|IX=idx|EF=sse|"
                                         "NX=100|KR=0.0001|RS_trt0|RF=%1tmp_modcall.bat|GO|").arg(r.work));
    QVERIFY(calls.at(1).contains("CD=id=13|"));
    // tmp_opti.bat called the post-call after the optimizer, each step.
    QCOMPARE(readAll(r.work + "posts.txt"), QByteArray("post 11\npost 13\n"));
    QCOMPARE(readAll(r.work + "tmp_modcall.bat"), QByteArray("model.exe -id 13\r\n"));

    const QByteArray record1 = readAll(m_current->filePath("update_pres1.sql"));
    QCOMPARE(record1.count("\r\n"), 2);
    QVERIFY(record1.endsWith("master_int.\"site_id\" = '13'\r\n"));
    QVERIFY(readAll(m_current->filePath("update_pres2.sql")).contains("SET error = p.error"));
}

void TstRunDriver::allSkipped()
{
    Run r({11, 12}, {-99, -99});
    r.driver.run();
    QCOMPARE(r.host.log, (QList<LogLine>{{"list finished", true}}));
    QVERIFY(!QFile::exists(r.work + "tmp_opti.bat"));
    QCOMPARE(r.states(), (QList<int>{-99, -99}));
}

void TstRunDriver::failingOptimizerKeepsEarlierResults()
{
    // Leaves one value and nulls elsewhere, then fails.
    Run r({11}, {0}, "#!/bin/sh\n"
                     "for a in \"$@\"; do case \"$a\" in DB=*) db=\"${a#DB=}\";; esac; done\n"
                     "sqlite3 \"$db\" \"UPDATE parm_int SET AVAL = 42 WHERE PNAME = 'p1';\"\n"
                     "exit 3\n");
    r.driver.run();
    QCOMPARE(r.host.logTexts(), (QStringList{"parm_int cleared", "3 new parameter records inserted",
                                             "tmp_opti.bat ended with status 3",
                                             " step 11 finished; 1 parameter records saved",
                                             " step 11 finished; 0 parameter errors saved", "list finished"}));
    QVERIFY(r.host.log.at(2).selected);
    QCOMPARE(r.values(11), (QList<int>{5000, 42000, 5000}));
    QCOMPARE(r.errors(11), (QList<int>{700, 700, 700}));
    QCOMPARE(r.states(), (QList<int>{0}));
}

void TstRunDriver::killedOptimizerGoesOn_data()
{
    QTest::addColumn<QString>("victim");
    QTest::addColumn<QString>("line");

    // The interpreter reports a command ended by a signal as status 128 + signal,
    // so the batch file itself ends normally, with that status.
    QTest::newRow("optimizer killed") << "$$" << "tmp_opti.bat ended with status 137";
    // Only a batch process that was itself ended by the signal is logged as such.
    QTest::newRow("interpreter killed") << "$PPID" << "tmp_opti.bat was ended by signal 9";
}

void TstRunDriver::killedOptimizerGoesOn()
{
    QFETCH(QString, victim);
    QFETCH(QString, line);

    // In the first step, SIGKILL once one value is written; the second step runs normally.
    const QString script = QStringLiteral(
        "#!/bin/sh\n"
        "for a in \"$@\"; do case \"$a\" in DB=*) db=\"${a#DB=}\";; esac; done\n"
        "echo call >> calls.txt\n"
        "if [ ! -f killed ]; then\n"
        "  sqlite3 \"$db\" \"UPDATE parm_int SET AVAL = 42 WHERE PNAME = 'p1';\"\n"
        "  touch killed\n"
        "  kill -9 %1\n"
        "  exit 0\n"
        "fi\n"
        "sqlite3 \"$db\" \"UPDATE parm_int SET AVAL = IVAL * 10, error = IVAL / 100.0;\"\n").arg(victim);
    Run r({11, 12}, {0, 0});
    r.setOptimizer(script.toUtf8().constData());

    r.driver.run();
    QCOMPARE(r.host.logTexts(), (QStringList{"parm_int cleared", "3 new parameter records inserted", line,
                                             " step 11 finished; 1 parameter records saved",
                                             " step 11 finished; 0 parameter errors saved",
                                             "parm_int cleared", "3 new parameter records inserted",
                                             " step 12 finished; 3 parameter records saved",
                                             " step 12 finished; 3 parameter errors saved", "list finished"}));
    QVERIFY(r.host.log.at(2).selected);
    QCOMPARE(r.calls().size(), 2);
    QCOMPARE(r.values(11), (QList<int>{5000, 42000, 5000}));
    QCOMPARE(r.errors(11), (QList<int>{700, 700, 700}));
    QCOMPARE(r.values(12), (QList<int>{120000, 121000, 122000}));
    QCOMPARE(r.states(), (QList<int>{0, 0}));
}

void TstRunDriver::lockedDatabaseStopsTheRun_data()
{
    QTest::addColumn<QString>("lock");

    // Keeps even readers out: the reopening fails.
    QTest::newRow("exclusive") << "BEGIN EXCLUSIVE";
    // Readers pass: the write-back fails.
    QTest::newRow("immediate") << "BEGIN IMMEDIATE";
}

void TstRunDriver::lockedDatabaseStopsTheRun()
{
    QFETCH(QString, lock);

    // Writes its results, then waits until the test holds the lock and ends.
    Run r({11, 12}, {0, 0}, "#!/bin/sh\n"
                            "for a in \"$@\"; do case \"$a\" in DB=*) db=\"${a#DB=}\";; esac; done\n"
                            "echo call >> calls.txt\n"
                            "sqlite3 \"$db\" \"UPDATE parm_int SET AVAL = IVAL * 10, error = IVAL / 100.0;\"\n"
                            "touch written\n"
                            "i=0\n"
                            "while [ ! -f locked ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done\n");
    r.connection.setBusyTimeout(300);
    // Another process's write lock, taken on a second connection while the optimizer runs.
    bool tried = false;
    bool locked = false;
    QTimer other;
    other.setInterval(20);
    QObject::connect(&other, &QTimer::timeout, [&] {
        if (tried || !QFile::exists(r.work + "written"))
            return;
        tried = true;
        locked = r.fx->exec(lock);
        QFile marker(r.work + "locked");
        marker.open(QIODevice::WriteOnly);
    });
    other.start();

    const QString expected = QStringLiteral("The project database \"%1\" is locked by another process"
                                            " (database is locked)").arg(r.host.databasePath);
    try {
        r.driver.run();
        r.fx->exec("ROLLBACK");
        QFAIL("the run went on past a locked database");
    } catch (const db::DbError& e) {
        r.fx->exec("ROLLBACK");
        QCOMPARE(e.message(), expected);
    }
    QVERIFY(locked);
    QVERIFY(!r.driver.isRunning());
    QVERIFY(!r.host.logTexts().contains("list finished"));
    QCOMPARE(r.calls().size(), 1);
    QCOMPARE(r.states(), (QList<int>{-1, 0}));
    QCOMPARE(r.values(11), (QList<int>{5000, 5000, 5000}));
}

void TstRunDriver::databaseGoneStopsTheRun_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QString>("reason");

    QTest::newRow("deleted") << "rm -f \"$db\"" << false << "the file does not exist.";
    QTest::newRow("replaced by text")
        << "printf 'no database\\n' > \"$db\"" << true
        << "it is not a SQLite database (the file does not start with the SQLite header).";
}

void TstRunDriver::databaseGoneStopsTheRun()
{
    QFETCH(QString, action);
    QFETCH(bool, exists);
    QFETCH(QString, reason);

    const QString script = QStringLiteral(
        "#!/bin/sh\n"
        "for a in \"$@\"; do case \"$a\" in DB=*) db=\"${a#DB=}\";; esac; done\n"
        "echo call >> calls.txt\n"
        "%1\n").arg(action);
    Run r({11, 12}, {0, 0});
    r.setOptimizer(script.toUtf8().constData());
    const QString path = r.host.databasePath;
    try {
        r.driver.run();
        QFAIL("the run went on without its database");
    } catch (const db::DbError& e) {
        QCOMPARE(e.message(), QStringLiteral("Cannot open the database \"%1\": %2").arg(path, reason));
    }
    QVERIFY(!r.driver.isRunning());
    QVERIFY(!r.connection.isOpen());
    QVERIFY(!r.host.logTexts().contains("list finished"));
    QCOMPARE(r.calls().size(), 1);
    // Nothing was created or written in its place.
    QCOMPARE(QFile::exists(path), exists);
    if (exists)
        QCOMPARE(readAll(path), QByteArray("no database\n"));
}

void TstRunDriver::editDuringWaitKeepsTheStepsResults()
{
    Run r({11, 12, 13}, {0, 0, 0});
    // The user types 12 into Edit1 while step 11's optimizer runs.
    r.host.onEvents = [&] {
        if (r.optrun.working() && r.host.edit1 == "11")
            r.host.edit1 = "12";
    };
    r.driver.run();
    QCOMPARE(r.host.logTexts(), (QStringList{"parm_int cleared", "3 new parameter records inserted",
                                             " step 11 finished; 3 parameter records saved",
                                             " step 11 finished; 3 parameter errors saved",
                                             "parm_int cleared", "3 new parameter records inserted",
                                             " step 13 finished; 3 parameter records saved",
                                             " step 13 finished; 3 parameter errors saved", "list finished"}));
    QCOMPARE(r.values(11), (QList<int>{110000, 111000, 112000}));
    QCOMPARE(r.values(12), (QList<int>{5000, 5000, 5000}));
    QCOMPARE(r.values(13), (QList<int>{130000, 131000, 132000}));
    // The next step started after the row typed in; 11 was never passed by a step advance.
    QCOMPARE(r.states(), (QList<int>{-1, 0, 0}));
}

void TstRunDriver::optimizerCannotBeStarted()
{
    Run r({11, 12}, {0, 0});
    TvekAppExec::setBatchInterpreter(r.work + "no-such-interpreter");
    const QString expected = QStringLiteral("optimizer could not be started: No such file or directory");
    try {
        r.driver.run();
        QFAIL("the run went on without its optimizer");
    } catch (const std::runtime_error& e) {
        QCOMPARE(QString::fromStdString(e.what()), expected);
    }
    QVERIFY(!r.driver.isRunning());
    QCOMPARE(r.host.log.last(), (LogLine{expected, true}));
    QCOMPARE(r.host.log.size(), 3);
    QVERIFY(r.connection.isOpen());
    QCOMPARE(r.states(), (QList<int>{-1, 0}));
    QCOMPARE(r.values(11), (QList<int>{5000, 5000, 5000}));
}

void TstRunDriver::missingFieldEndsBeforeAnyFile()
{
    Run r({11}, {0});
    QVERIFY(r.fx->exec("ALTER TABLE runs DROP COLUMN obs_field"));
    QVERIFY_THROWS_EXCEPTION(db::DbError, r.driver.run());
    QVERIFY(!QFile::exists(r.work + "tmp_opti.bat"));
    QVERIFY(!QFile::exists(r.work + "tmp_modcall.bat"));
    QCOMPARE(r.states(), (QList<int>{-1}));
    QVERIFY(!r.host.logTexts().contains("list finished"));
}

namespace {

// A folder that even root cannot write into: chmod alone does not hold for
// root, the immutable flag does where the file system offers it. Undone when
// it goes, so the temporary folder can be removed.
struct ReadOnlyFolder {
    QString path;
    bool immutable = false;

    static bool writable(const QString& dir)
    {
        QFile probe(dir + ".probe");
        if (!probe.open(QIODevice::WriteOnly))
            return false;
        probe.remove();
        return true;
    }
    bool make(const QString& dir)
    {
        path = dir;
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::ExeOwner);
        if (writable(dir))
            immutable = QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), dir}) == 0;
        return !writable(dir);
    }
    ~ReadOnlyFolder()
    {
        if (immutable)
            QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), path});
        if (!path.isEmpty())
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
};

} // namespace

void TstRunDriver::unwritableWorkingDirectory_data()
{
    QTest::addColumn<bool>("readOnly");

    QTest::newRow("missing folder") << false;
    QTest::newRow("read-only folder") << true;
}

void TstRunDriver::unwritableWorkingDirectory()
{
    QFETCH(bool, readOnly);

    Run r({11}, {0});
    // The database stays in a writable folder: only the batch files meet the fault.
    r.host.workDir = r.work + (readOnly ? "ro/" : "gone/");
    const QString started = m_current->filePath("optimizer-started");
    const QByteArray oldOpti("optimizer.exe\r\n");
    ReadOnlyFolder folder;
    if (readOnly) {
        QVERIFY(QDir().mkdir(r.host.workDir));
        QFile optimizer(r.host.workDir + "optimizer.exe");
        QVERIFY(optimizer.open(QIODevice::WriteOnly));
        optimizer.write(QStringLiteral("#!/bin/sh\necho started > '%1'\n").arg(started).toUtf8());
        optimizer.close();
        optimizer.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Left from an earlier run: it must not be started either.
        QFile opti(r.host.workDir + "tmp_opti.bat");
        QVERIFY(opti.open(QIODevice::WriteOnly));
        opti.write(oldOpti);
        opti.close();
        if (!folder.make(r.host.workDir))
            QSKIP("no way to make a folder read-only for this user on this file system");
    }
    try {
        r.driver.run();
        QFAIL("no error for a working directory that cannot be written");
    } catch (const std::runtime_error& e) {
        const QString message = QString::fromStdString(e.what());
        const QString head = QStringLiteral("Cannot create file \"%1tmp_opti.bat\". ").arg(r.host.workDir);
        QVERIFY2(message.startsWith(head) && message.size() > head.size(), e.what());
    }
    QCOMPARE(r.states(), (QList<int>{-1}));
    QVERIFY(!r.host.logTexts().contains("list finished"));
    QVERIFY(r.calls().isEmpty());
    QVERIFY(!QFile::exists(started));
    if (readOnly) {
        QCOMPARE(QDir(r.host.workDir).entryList(QDir::Files | QDir::Hidden | QDir::System),
                 (QStringList{"optimizer.exe", "tmp_opti.bat"}));
        QCOMPARE(readAll(r.host.workDir + "tmp_opti.bat"), oldOpti);
    } else {
        QVERIFY(!QFile::exists(r.host.workDir));
    }
}

void TstRunDriver::missingParmInt()
{
    Run r({11}, {0});
    QVERIFY(r.fx->exec("DROP TABLE parm_int"));
    try {
        r.driver.run();
        QFAIL("no error for a missing parm_int");
    } catch (const db::DbError& e) {
        QVERIFY2(e.message().contains("parm_int"), qPrintable(e.message()));
    }
    QVERIFY(r.host.log.isEmpty());
    QVERIFY(!QFile::exists(r.work + "tmp_opti.bat"));
}

void TstRunDriver::waitDoesNotSpin()
{
    Run r({11}, {0}, "#!/bin/sh\nsleep 1\n");
    r.driver.run();
    QCOMPARE(r.host.log.last().text, QStringLiteral("list finished"));
    // A loop that polled would go round thousands of times in a second.
    QVERIFY2(r.host.waits >= 1 && r.host.waits < 50, qPrintable(QString::number(r.host.waits)));
}

void TstRunDriver::abortEndsTheOptimizer()
{
    Run r({11, 12}, {0, 0}, "#!/bin/sh\necho started > started.txt\nsleep 60\n"
                            "for a in \"$@\"; do case \"$a\" in DB=*) db=\"${a#DB=}\";; esac; done\n"
                            "sqlite3 \"$db\" \"UPDATE parm_int SET AVAL = 1;\"\n");
    qint64 pid = 0;
    // The user closes the window once the optimizer is under way, and confirms:
    // the close arrives as a window event while the run waits.
    QTimer user;
    user.setInterval(20);
    QObject::connect(&user, &QTimer::timeout, [&] {
        if (r.optrun.working() && QFile::exists(r.work + "started.txt")) {
            user.stop();
            pid = r.optrun.processId();
            r.driver.abort();
        }
    });
    user.start();
    r.driver.run();
    QVERIFY(r.driver.wasAborted());
    QVERIFY(!r.driver.isRunning());
    QVERIFY(pid > 0);
    // The whole group goes, the optimizer's sleep included (orphans are reaped
    // by the system a moment later).
    QTRY_VERIFY_WITH_TIMEOUT(::kill(-pid_t(pid), 0) == -1 && errno == ESRCH, 10000);
    QCOMPARE(r.host.logTexts(), (QStringList{"parm_int cleared", "3 new parameter records inserted"}));
    QCOMPARE(r.states(), (QList<int>{-1, 0}));
    QCOMPARE(r.values(11), (QList<int>{5000, 5000, 5000}));
}

QTEST_GUILESS_MAIN(TstRunDriver)
#include "tst_rundriver.moc"
