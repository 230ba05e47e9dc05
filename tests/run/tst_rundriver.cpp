#include "run/rundriver.h"

#include "db/connection.h"
#include "db/dberror.h"
#include "db/query.h"
#include "launcher/tvekappexec.h"
#include "runfixture.h"

#include <QDir>
#include <QFile>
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
    void editDuringWaitKeepsTheStepsResults();
    void optimizerCannotBeStarted();
    void missingFieldEndsBeforeAnyFile();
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

void TstRunDriver::unwritableWorkingDirectory()
{
    Run r({11}, {0});
    r.host.workDir = r.work + "gone/";
    try {
        r.driver.run();
        QFAIL("no error for a missing working directory");
    } catch (const std::runtime_error& e) {
        QVERIFY2(QString::fromStdString(e.what()).contains(r.host.workDir + "tmp_opti.bat"), e.what());
    }
    QCOMPARE(r.states(), (QList<int>{-1}));
    QVERIFY(r.calls().isEmpty());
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
