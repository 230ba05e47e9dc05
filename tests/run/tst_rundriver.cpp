/*
 * Runs the step driver from end to end on a temporary SQLite project, usually with a shell script
 * in the optimizer's place, and checks what is left in the database, the files and the log. Run
 * builds the project with its host, connection, queries and driver. A test changes data, script or
 * host and calls runToEnd, which throws when the run was stopped. The script works on parm_int
 * through sqlite3, and the driver carries its results into master_int. What happens during a step
 * is played by timers or the host's onEvents hook.
 */
#include "common/fitoptions.h"
#include "run/rundriver.h"

#include "db/connection.h"
#include "common/error.h"
#include "db/query.h"
#include "launcher/stepprocess.h"
#include "exclusion/exclusion.h"
#include "run/run.h"
#include "run/runlock.h"
#include "tests/support/files.h"
#include "tests/support/programs.h"
#include "tests/support/runfixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlQuery>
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
echo "$QUORVEL_RUN_ID|$QUORVEL_STEP_ID" >> ids.txt
sqlite3 "$db" "UPDATE parm_int SET AVAL = IVAL * 10, error = IVAL / 100.0;"
)";

using fixture::readAll;

// One project and the objects that work on it. Members are built in the order written and
// destroyed in reverse: the folder outlives the database connections, and the connection outlives
// the queries and the driver built from it. A new member belongs after those it uses.
struct Run {
    QTemporaryDir dir;
    QString work;
    std::unique_ptr<FixtureDb> fx;
    FakeHost host;
    db::Connection connection;
    db::Query master {connection, "master"};
    db::Query parameterQuery {connection, "parameterQuery"};
    db::Query writeBackQuery {connection, "writeBackQuery"};
    launcher::StepProcess stepProcess;
    run::RunDriver driver {host, connection, master, parameterQuery, writeBackQuery, stepProcess};

    // ids and states go together by position, one master row for each pair. The project is created
    // through fx before the connection under test opens it. A step's start values begin at its ID:
    // step 11 has IVAL 11, 11.1 and 11.2, which the default optimizer turns into AVAL 110, 111 and
    // 112.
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
        host.modelLines = {"model.exe -id $P"};
        connection.setDatabasePath(path);
        connection.open();
        master.setSql("select * from \"runs\"");
        host.listen(driver);
    }

    // Puts the script into the working directory with the execute permission, without which the
    // interpreter could not start it. Truncating lets a test swap the script between two runs of
    // the same project.
    void setOptimizer(const char* script)
    {
        QFile f(work + "optimizer.exe");
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(script);
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // In insertion order, so a position in the result is the position in the list given to the
    // constructor. Ordering by site_id would not do, since some tests change or empty that column.
    QList<int> states() { return fx->column("SELECT state FROM runs ORDER BY rowid"); }
    // aVAL*1000 and error*1000 of a step's parameters, in PNAME order.
    QList<int> values(int id)
    {
        // Rounded thousandths let floating-point results be compared as integers: an aVAL of 111
        // comes back as 111000, the earlier run's 5 as 5000 and, in errors(), its 0.7 as 700.
        return fx->column(
            QStringLiteral("SELECT round(aVAL * 1000) FROM master_int WHERE site_id = %1 ORDER BY PNAME").arg(id));
    }
    QList<int> errors(int id)
    {
        return fx->column(
            QStringLiteral("SELECT round(error * 1000) FROM master_int WHERE site_id = %1 ORDER BY PNAME").arg(id));
    }
    // The scripts that write calls.txt add one line per start. The empty part after the last line
    // break is dropped, so size() is the number of steps whose optimizer ran.
    QStringList calls() { return QString::fromUtf8(readAll(work + "calls.txt")).split('\n', Qt::SkipEmptyParts); }
    // "step|status|saved|reason" of the run's step records, in order.
    QStringList stepRecords()
    {
        // A null status, left where the program gave no exit status, shows as "-". The end time
        // adds text just where it is missing, so an expected "11|0|1|" also proves that the record
        // was closed. rowid settles the order of two steps with the same start time.
        QStringList out;
        for (const QVariantList& r : fx->rows("SELECT step_id, status, saved, reason, ended IS NOT NULL"
                                              " FROM quorvel_steps ORDER BY started, rowid")) {
            out << QStringLiteral("%1|%2|%3|%4%5")
                       .arg(r[0].toString(), r[1].isNull() ? "-" : r[1].toString(), r[2].toString(), r[3].toString(),
                            r[4].toBool() ? "" : "|not ended");
        }
        return out;
    }
    // The query names no run, so its answer is definite while the database holds a single run
    // record. Tests that start a second run read this before they do so.
    QString runOutcome() { return fx->scalar("SELECT outcome FROM quorvel_runs").toString(); }
};

} // namespace

// Qt Test calls the private slots as tests, with init() and cleanup() around each, and repeats a
// test for the rows its _data slot adds. No project is shared between tests. What could pass from
// one to the next belongs to the process: the current directory and the interpreter path, which
// cleanup() puts back.
class TstRunDriver : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void threeRowsOneSkipped();
    void allSkipped();
    void failedStepKeepsEarlierResults_data();
    void failedStepKeepsEarlierResults();
    void timeLimitEndsTheStep();
    void badMasterDataStopsBeforeAnyChange_data();
    void badMasterDataStopsBeforeAnyChange();
    void masterChangedDuringTheRun_data();
    void masterChangedDuringTheRun();
    void nextStepRefusedKeepsTheStepBefore_data();
    void nextStepRefusedKeepsTheStepBefore();
    void stagedRowsChangedFailTheStep_data();
    void stagedRowsChangedFailTheStep();
    void emptyStateIsNamedAndNotRun();
    void secondRunOnTheProjectIsRefused();
    void changedFolderIsLocked();
    void unwritableRecordLosesNothing();
    void lockedDatabaseStopsTheRun_data();
    void lockedDatabaseStopsTheRun();
    void databaseGoneStopsTheRun_data();
    void databaseGoneStopsTheRun();
    void editDuringWaitKeepsTheStepsResults();
    void optimizerCannotBeStarted();
    void missingColumnsAreNamedBeforeAnyChange_data();
    void missingColumnsAreNamedBeforeAnyChange();
    void missingFieldEndsBeforeAnyFile();
    void unwritableWorkingDirectory_data();
    void unwritableWorkingDirectory();
    void missingParmInt();
    void waitDoesNotSpin();
    void abortEndsTheOptimizer();
    void runEndsOnceWithItsOutcome_data();
    void runEndsOnceWithItsOutcome();
    void markClickWaitsForTheTransaction();

private:
    QString m_oldCurrent;
    std::unique_ptr<QTemporaryDir> m_current;
};

void TstRunDriver::initTestCase()
{
    // Without the interpreter no step could start, and the tests would fail one after another for
    // that single reason. A failure here makes Qt Test leave them out.
    QVERIFY2(QFile::exists(launcher::StepProcess::batchInterpreter()),
             qPrintable(launcher::StepProcess::batchInterpreter()));
}

void TstRunDriver::init()
{
    // The statement records go to the process's current directory.
    m_oldCurrent = QDir::currentPath();
    // A new folder for each test and data row, so update_pres1.sql and update_pres2.sql hold what
    // this run wrote and nothing from the one before.
    m_current = std::make_unique<QTemporaryDir>();
    QDir::setCurrent(m_current->path());
}

void TstRunDriver::cleanup()
{
    // The path is set through a static call and outlives the Run of the test that set it. A test
    // that names a missing interpreter would otherwise spoil those after it.
    launcher::StepProcess::setBatchInterpreter(QString());
    // The process leaves the folder before it is deleted, or its current directory would be one
    // that no longer exists.
    QDir::setCurrent(m_oldCurrent);
    m_current.reset();
}

// A good run in full: rows 11 and 13 are stepped, row 12 with state -99 is passed over, and the
// log, results, batch files and step records are checked for both steps.
void TstRunDriver::threeRowsOneSkipped()
{
    Run r({11, 12, 13}, {0, -99, 0});
    r.host.postCall = "post.bat";
    // The step's ID takes the place of $P, so the script gets it as its first argument, and
    // posts.txt shows for which steps, and in what order, the post-call ran.
    r.host.postCallLines = {"sh post.sh $P"};
    QFile post(r.work + "post.sh");
    QVERIFY(post.open(QIODevice::WriteOnly));
    post.write("echo \"post $1\" >> posts.txt\n");
    post.close();

    runToEnd(r.driver, &r.host);
    QVERIFY(!r.driver.isRunning());

    // A saved step logs four lines: two while parm_int is filled, before the optimizer starts, and
    // two when the results are written back. The second value tells whether the line is selected
    // in the log.
    const QList<LogLine> expected {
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
    // lastStepsSet, checked next, pairs an ID shown with the number of log lines present at that
    // moment: 13 comes at 4, when the four lines of step 11 are there.
    QCOMPARE(r.host.logged, expected);
    // The window shows the next ID after the step before was saved.
    QCOMPARE(r.host.lastStepsSet, (QList<std::pair<QString, qsizetype>> {{"11", 0}, {"13", 4}}));
    // A row in work has state -1 and gets 0 back when the run moves past it, so a list finished
    // without failures shows the states it began with.
    QCOMPARE(r.states(), (QList<int> {0, -99, 0}));
    QCOMPARE(r.host.lastStep, QStringLiteral("13"));
    // One value traced: IVAL 11.1 gives AVAL 111 and error 0.111, read back as 111000 and 111. Row
    // 12 keeps its earlier 5, which shows that a step writes to the parameters of its own ID.
    QCOMPARE(r.values(11), (QList<int> {110000, 111000, 112000}));
    QCOMPARE(r.errors(11), (QList<int> {110, 111, 112}));
    QCOMPARE(r.values(12), (QList<int> {5000, 5000, 5000}));
    QCOMPARE(r.values(13), (QList<int> {130000, 131000, 132000}));

    // The optimizer got the call line, words split the Windows way.
    const QStringList calls = r.calls();
    QCOMPARE(calls.size(), 2);
    QCOMPARE(calls.at(0),
             QStringLiteral("DB=%1project.sqlite|RT=res|CD=id=11|OB=obs|OV=var|MO=mod|IX=idx|EF=sse|"
                            "NX=100|KR=0.0001|RS_trt0|RF=%1tmp_modcall.bat|GO|")
                 .arg(r.work));
    QVERIFY(calls.at(1).contains("CD=id=13|"));
    // tmp_opti.bat called the post-call after the optimizer, each step.
    QCOMPARE(readAll(r.work + "posts.txt"), QByteArray("post 11\npost 13\n"));
    // The call file is written anew for each step, so it ends with the last ID in place of $P. The
    // line ends in CR LF, as batch files have it.
    QCOMPARE(readAll(r.work + "tmp_modcall.bat"), QByteArray("model.exe -id 13\r\n"));

    const QByteArray record1 = readAll(m_current->filePath("update_pres1.sql"));
    QCOMPARE(record1.count("\r\n"), 2);
    QVERIFY(record1.endsWith("master_int.\"site_id\" = '13'\r\n"));
    QVERIFY(readAll(m_current->filePath("update_pres2.sql")).contains("SET error = p.error"));

    // The run and its steps are recorded, and the optimizer was told which they are.
    QCOMPARE(r.stepRecords(), (QStringList {"11|0|1|", "13|0|1|"}));
    QCOMPARE(r.runOutcome(), QStringLiteral("finished"));
    QCOMPARE(r.driver.outcome(), run::RunDriver::Outcome::Finished);
    QVERIFY(!r.driver.runId().isEmpty());
    // The same run ID on both lines and a changing step ID show that the optimizer finds both in
    // its environment.
    QCOMPARE(QString::fromUtf8(readAll(r.work + "ids.txt")), QStringLiteral("%1|11\n%1|13\n").arg(r.driver.runId()));
    // The locks are the run's only: nothing is held once it ended.
    QVERIFY(run::RunLock().acquire(r.host.databasePath, r.work));
}

void TstRunDriver::allSkipped()
{
    // With no row to step, the run still ends in the ordinary way but prepares nothing: the log
    // has no line about parm_int, and no batch file appears.
    Run r({11, 12}, {-99, -99});
    runToEnd(r.driver, &r.host);
    QCOMPARE(r.host.logged, (QList<LogLine> {{"list finished", true}}));
    QVERIFY(!QFile::exists(r.work + "tmp_opti.bat"));
    QCOMPARE(r.states(), (QList<int> {-99, -99}));
}

void TstRunDriver::failedStepKeepsEarlierResults_data()
{
    QTest::addColumn<QString>("ending"); // how the optimizer ends step 11, after leaving trial values
    QTest::addColumn<bool>("postCall");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("status");

    for (bool post : {false, true}) {
        // A post-call after it makes the batch file's own status the post-call's; the optimizer's still counts.
        const char* tail = post ? ", then a post-call" : "";
        QTest::addRow("status 3%s", tail) << "exit 3" << post << "optimizer status 3"
                                          << "3";
        // $$ is the optimizer's own process, $PPID the interpreter that started it. Death by a
        // signal leaves no exit status, hence the "-". In the interpreter's row the optimizer
        // itself exits with 0, so the failure can come from the interpreter's end alone.
        QTest::addRow("optimizer killed%s", tail) << "kill -9 $$" << post << "killed by signal 9"
                                                  << "-";
        QTest::addRow("interpreter killed%s", tail) << "kill -9 $PPID; exit 0" << post << "killed by signal 9"
                                                    << "-";
    }
}

void TstRunDriver::failedStepKeepsEarlierResults()
{
    // The file "failed" makes the bad ending happen once: the first call creates it before it
    // ends, and step 12 finds it and goes straight to the normal update. The trial value 42 is
    // written before the ending, so a write-back after the failure would show in master_int.
    QFETCH(QString, ending);
    QFETCH(bool, postCall);
    QFETCH(QString, reason);
    QFETCH(QString, status);

    // Step 11 leaves trial values and an error, then ends badly; step 12 runs normally.
    const QString script = QStringLiteral(
                               "#!/bin/sh\n"
                               "for a in \"$@\"; do case \"$a\" in DB=*) db=\"${a#DB=}\";; esac; done\n"
                               "echo call >> calls.txt\n"
                               "if [ ! -f failed ]; then\n"
                               "  touch failed\n"
                               "  sqlite3 \"$db\" \"UPDATE parm_int SET AVAL = 42, error = 0.5 WHERE PNAME = 'p1';\"\n"
                               "  %1\n"
                               "fi\n"
                               "sqlite3 \"$db\" \"UPDATE parm_int SET AVAL = IVAL * 10, error = IVAL / 100.0;\"\n")
                               .arg(ending);
    Run r({11, 12}, {0, 0});
    r.setOptimizer(script.toUtf8().constData());
    if (postCall) {
        r.host.postCall = "post.bat";
        r.host.postCallLines = {"true"};
    }

    runToEnd(r.driver, &r.host);
    const QString failed = QStringLiteral(" step 11 failed: %1; nothing saved").arg(reason);
    QCOMPARE(r.host.logTexts(),
             (QStringList {"parm_int cleared", "3 new parameter records inserted", failed, "parm_int cleared",
                           "3 new parameter records inserted", " step 12 finished; 3 parameter records saved",
                           " step 12 finished; 3 parameter errors saved", "list finished; 1 of 2 steps failed: 11"}));
    QVERIFY(r.host.logged.at(2).selected);
    QVERIFY(r.host.logged.last().selected);
    // The earlier results stay whole; the row stays in work, for the user and a later run to see.
    QCOMPARE(r.values(11), (QList<int> {5000, 5000, 5000}));
    QCOMPARE(r.errors(11), (QList<int> {700, 700, 700}));
    QCOMPARE(r.values(12), (QList<int> {120000, 121000, 122000}));
    QCOMPARE(r.states(), (QList<int> {-1, 0}));
    // The failed step has a closed record too, with saved at 0 and the same reason the log gives.
    // The order of the two records is the order of the steps.
    QCOMPARE(r.stepRecords(), (QStringList {"11|" + status + "|0|" + reason, "12|0|1|"}));
    QCOMPARE(r.calls().size(), 2);
    QCOMPARE(r.driver.outcome(), run::RunDriver::Outcome::FinishedWithFailures);
    QCOMPARE(r.runOutcome(), QStringLiteral("finished with failures"));

    // A later run walks the failed step again.
    QFile::remove(r.work + "calls.txt");
    r.setOptimizer(writingOptimizer);
    // A run goes on after the ID shown, and the first one left 12 there. With -1 it starts from
    // the top, and row 11 is walked although its state is still -1.
    r.host.lastStep = "-1";
    runToEnd(r.driver, &r.host);
    QCOMPARE(r.host.logged.last().text, QStringLiteral("list finished"));
    QCOMPARE(r.values(11), (QList<int> {110000, 111000, 112000}));
    QCOMPARE(r.states(), (QList<int> {0, 0}));
}

// The script ignores TERM and has a sleep of its own in the background, so a mild signal to one
// process would not clear it away. The limit of half a second runs out in step 11; step 12 finds
// the file "hung" and goes straight to its update.
void TstRunDriver::timeLimitEndsTheStep()
{
    // Step 11 hangs, with a child of its own; step 12 ends at once.
    Run r({11, 12}, {0, 0},
          "#!/bin/sh\n"
          "for a in \"$@\"; do case \"$a\" in DB=*) db=\"${a#DB=}\";; esac; done\n"
          "if [ ! -f hung ]; then\n"
          "  touch hung\n"
          "  sqlite3 \"$db\" \"UPDATE parm_int SET AVAL = 42;\"\n"
          "  sleep 300 &\n"
          "  echo $! > child.pid\n"
          "  trap '' TERM\n"
          "  while :; do sleep 1; done\n"
          "fi\n"
          "sqlite3 \"$db\" \"UPDATE parm_int SET AVAL = IVAL * 10, error = IVAL / 100.0;\"\n");
    r.host.runSettings.timeLimit = 0.5;
    QElapsedTimer t;
    t.start();
    runToEnd(r.driver, &r.host);
    // Far above the half second allowed to the step, to leave room for a slow machine, and far
    // below the 300 seconds the child would sleep.
    QVERIFY2(t.elapsed() < 30000, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(r.host.logTexts(),
             (QStringList {"parm_int cleared", "3 new parameter records inserted",
                           " step 11 failed: time limit; nothing saved", "parm_int cleared",
                           "3 new parameter records inserted", " step 12 finished; 3 parameter records saved",
                           " step 12 finished; 3 parameter errors saved", "list finished; 1 of 2 steps failed: 11"}));
    // $! gave the script the process ID of its background sleep. The child has to go with the
    // step, or it would live on after the run.
    const pid_t child = pid_t(readAll(r.work + "child.pid").trimmed().toInt());
    QVERIFY(child > 0);
    // A process that was killed but not yet collected still answers signal 0. The child therefore
    // also counts as gone when its stat entry cannot be opened or shows the state Z, as in
    // "(sleep) Z".
    QVERIFY(::kill(child, 0) != 0 || QFile(QStringLiteral("/proc/%1/stat").arg(child)).open(QIODevice::ReadOnly) == false
            || readAll(QStringLiteral("/proc/%1/stat").arg(child)).contains(") Z "));
    QCOMPARE(r.values(11), (QList<int> {5000, 5000, 5000}));
    QCOMPARE(r.stepRecords(), (QStringList {"11|-|0|time limit", "12|0|1|"}));
    QCOMPARE(r.states(), (QList<int> {-1, 0}));

    QString problem;
    QCOMPARE(common::parseTimeLimit(" 90 ", &problem), 90.0);
    QCOMPARE(common::parseTimeLimit("0.25", &problem), 0.25);
    // Zero, negative numbers, plain text, the empty string and values that are not finite are
    // refused along with those too large. The message begins with the option's name, so that it
    // points to what was typed.
    for (const char* bad : {"0", "-5", "abc", "", "nan", "inf", "1e12"})
        QVERIFY2(!common::parseTimeLimit(bad, &problem) && problem.startsWith("TL="), bad);
    // The longest limit the step's timer can hold is taken, and a longer one is
    // refused with that maximum rather than cut to it unsaid.
    QCOMPARE(common::parseTimeLimit("2147483", &problem), 2147483.0);
    // In milliseconds a signed 32-bit interval ends at 2147483647: 2147483 seconds make 2147483000
    // and fit, 2147484 seconds make 2147484000 and do not.
    for (const char* tooLong : {"2147484", "31536000", "1e12", "inf"}) {
        problem.clear();
        QVERIFY(!common::parseTimeLimit(tooLong, &problem));
        QVERIFY2(problem.contains("at most 2147483 seconds"), qPrintable(problem));
    }
}

void TstRunDriver::badMasterDataStopsBeforeAnyChange_data()
{
    QTest::addColumn<QString>("change"); // applied to the fixture's rows 11, 12, 13
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("message");

    const QString tail = QStringLiteral(". Nothing was changed.");
    // Two rules have an opening each: this one for IDs that do not tell the rows apart, number
    // further down for IDs that would change what the condition means. After the opening come the
    // count of offending values and the rows that hold each.
    const QString head = QStringLiteral("The control field \"site_id\" must hold a different value in every row to be"
                                        " run, neither empty nor -1; ");
    QTest::newRow("duplicate") << "UPDATE runs SET site_id = 11 WHERE site_id = 13"
                               << "site_id" << head + "1 value offends: 11 (2 rows)" + tail;
    QTest::newRow("-1") << "UPDATE runs SET site_id = -1 WHERE site_id = 12"
                        << "site_id" << head + "1 value offends: -1 (1 row)" + tail;
    // Null and the empty string count as one value, shown as (empty). Two rows therefore make one
    // offence, not two.
    QTest::newRow("null and empty") << "UPDATE runs SET site_id = CASE site_id WHEN 12 THEN NULL WHEN 13 THEN '' ELSE site_id END"
                                    << "site_id" << head + "1 value offends: (empty) (2 rows)" + tail;
    // Six values offend: 11, 12, 13 and 14 stand in two rows each, -1 and null in one. Five are
    // named, and the ellipsis stands for the sixth, 14.
    QTest::newRow("several, the first few named")
        << "INSERT INTO runs (site_id, state) VALUES (11, 0), (12, 0), (13, 0), (-1, 0), (NULL, 0), (14, 0), (14, 0)"
        << "site_id"
        << head + "6 values offend: 11 (2 rows), 12 (2 rows), 13 (2 rows), -1 (1 row), (empty) (1 row), …" + tail;
    // A skipped duplicate is never walked.
    QTest::newRow("skipped duplicate is fine") << "INSERT INTO runs (site_id, state) VALUES (11, -99)"
                                               << "site_id"
                                               << "";

    // The fixture's condition id=$p takes the ID outside a literal: only plain numbers.
    const QString number = QStringLiteral("The control field \"site_id\" must hold a plain decimal number where the"
                                          " condition takes it outside an SQL literal (digits, at most one leading minus"
                                          " sign and one decimal point); ");
    // Put in the place of $p, this ID would turn the condition into id=9 OR 1=1, which holds for
    // every row of the result table.
    QTest::newRow("ID that widens the condition") << "UPDATE runs SET site_id = '9 OR 1=1' WHERE site_id = 12"
                                                  << "site_id" << number + "1 value offends: 9 OR 1=1 (1 row)" + tail;
    QTest::newRow("a name, hexadecimal, arithmetic")
        << "UPDATE runs SET site_id = CASE site_id WHEN 11 THEN 'site_id' WHEN 12 THEN '0x10' ELSE '5-3' END"
        << "site_id" << number + "3 values offend: site_id (1 row), 0x10 (1 row), 5-3 (1 row)" + tail;
    // Offences against both rules come in one message, the one about different values first. The
    // row with x1 also shows that $P counts as the ID's place just as $p does.
    QTest::newRow("both kinds") << "INSERT INTO runs (site_id, state, condition) VALUES (11, 0, 'id=$p'), ('x1', 0, 'x=$P')"
                                << "site_id"
                                << head + "1 value offends: 11 (2 rows). " + number + "1 value offends: x1 (1 row)"
            + tail;
    // The values -3 and 2.5 keep to the plain form, with one leading minus sign and one decimal
    // point, so the three rows are walked.
    QTest::newRow("negative and decimal IDs run")
        << "UPDATE runs SET site_id = CASE site_id WHEN 11 THEN -3 WHEN 12 THEN 2.5 ELSE 7 END"
        << "site_id"
        << "";
    // The doubled quotes make the stored condition id='$p'. Between them this ID is a piece of
    // text, so the OR in it has no effect on what is selected.
    QTest::newRow("inside a literal any ID runs")
        << "UPDATE runs SET condition = 'id=''$p''', site_id = '9 OR 1=1' WHERE site_id = 12"
        << "site_id"
        << "";
    QTest::newRow("no control field chosen")
        << ""
        << "?"
        << "No control field is chosen (MF=); the run needs one to tell its steps apart. Nothing was changed.";
}

void TstRunDriver::badMasterDataStopsBeforeAnyChange()
{
    QFETCH(QString, change);
    QFETCH(QString, control);
    QFETCH(QString, message);

    Run r({11, 12, 13}, {0, 0, 0});
    if (!change.isEmpty())
        QVERIFY(r.fx->exec(change));
    r.host.control = control;
    const QList<int> before = r.states();
    // An empty message marks data the run must accept. In these rows three steps are due: the
    // skipped duplicate adds no fourth.
    if (message.isEmpty()) {
        runToEnd(r.driver, &r.host);
        QCOMPARE(r.host.logged.last().text, QStringLiteral("list finished"));
        QCOMPARE(r.calls().size(), 3);
        return;
    }
    try {
        runToEnd(r.driver, &r.host);
        QFAIL("the run went on with bad master data");
    } catch (const std::runtime_error& e) {
        QCOMPARE(QString::fromUtf8(e.what()), message);
    }
    QCOMPARE(r.driver.outcome(), run::RunDriver::Outcome::Stopped);
    QCOMPARE(r.states(), before);
    QVERIFY(r.host.logged.isEmpty());
    QVERIFY(!QFile::exists(r.work + "tmp_opti.bat"));
    QVERIFY(r.calls().isEmpty());
    // The run's own tables for its records are not there either, so the check of the IDs comes
    // before the first write of any kind.
    QCOMPARE(r.fx->scalar("SELECT count(*) FROM sqlite_master WHERE name LIKE 'quorvel%'").toInt(), 0);
}

void TstRunDriver::masterChangedDuringTheRun_data()
{
    QTest::addColumn<QString>("change");  // made by the optimizer at each step
    QTest::addColumn<QString>("offence"); // what the stop names; empty: the run goes on

    const QString apart = QStringLiteral("The control field \"site_id\" must hold a different value in every row to be"
                                         " run, neither empty nor -1; 1 value offends: ");
    QTest::newRow("ID that widens its condition")
        << "UPDATE runs SET site_id = '13 OR 1=1' WHERE site_id = 13"
        << "The control field \"site_id\" must hold a plain decimal number where the condition takes it outside an SQL"
           " literal (digits, at most one leading minus sign and one decimal point); 1 value offends: 13 OR 1=1 (1 row).";
    QTest::newRow("two rows, one ID") << "UPDATE runs SET site_id = 12 WHERE site_id = 13" << apart + "12 (2 rows).";
    QTest::newRow("-1") << "UPDATE runs SET site_id = -1 WHERE site_id = 13" << apart + "-1 (1 row).";
    QTest::newRow("no ID") << "UPDATE runs SET site_id = NULL WHERE site_id = 13" << apart + "(empty) (1 row).";
    // The insert adds a second row 12, marked as skipped. It does so once, since rowid > 3 finds
    // that row from then on. The update then takes the mark away, so the duplicate arises from a
    // change of state among rows the check at the start had passed.
    QTest::newRow("a skipped row back with a used ID")
        << "INSERT INTO runs (site_id, state, condition) SELECT 12, -99, 'id=$P' WHERE NOT EXISTS"
           " (SELECT 1 FROM runs WHERE site_id = 12 AND rowid > 3); UPDATE runs SET state = 0 WHERE state = -99"
        << apart + "12 (2 rows).";
    QTest::newRow("a decimal ID") << "UPDATE runs SET site_id = 13.5 WHERE site_id = 13"
                                  << "";
    QTest::newRow("a text ID inside a literal")
        << "UPDATE runs SET site_id = 'x13', condition = 'id=''$P''' WHERE site_id = 13"
        << "";
}

// The master table can change while the run goes on: the check is made again
// before each step, and the run stops before its next step when a row to be
// walked has an ID that cannot tell it apart or would widen its condition.
void TstRunDriver::masterChangedDuringTheRun()
{
    QFETCH(QString, change);
    QFETCH(QString, offence);

    Run r({11, 12, 13}, {0, 0, 0});
    // The change is appended to the usual script, which has already set db and written its
    // results. Step 11 thus leaves proper values before the master table changes under the run.
    r.setOptimizer((QByteArray(writingOptimizer) + "sqlite3 \"$db\" \"" + change.toUtf8() + ";\"\n").constData());
    if (offence.isEmpty()) {
        runToEnd(r.driver, &r.host);
        QCOMPARE(r.host.logged.last().text, QStringLiteral("list finished"));
        QCOMPARE(r.calls().size(), 3);
        return;
    }
    try {
        runToEnd(r.driver, &r.host);
        QFAIL("the run went on after the master table changed for the worse");
    } catch (const std::runtime_error& e) {
        QCOMPARE(QString::fromUtf8(e.what()), offence + QStringLiteral(" The run stops before its next step."));
    }
    // One call tells where the stop came: the results of step 11 were saved, and the optimizer was
    // not started for step 12.
    QCOMPARE(r.calls().size(), 1);
    QCOMPARE(r.values(11), (QList<int> {110000, 111000, 112000}));
    QCOMPARE(r.values(12), (QList<int> {5000, 5000, 5000}));
    // Step 11 was saved; nothing of the next step was begun.
    QCOMPARE(r.states().mid(0, 2), (QList<int> {-1, 0}));
    QCOMPARE(r.stepRecords(), QStringList {"11|0|1|"});
    QVERIFY(r.runOutcome().startsWith("stopped"));
    QCOMPARE(r.host.logged.last().text, QStringLiteral(" step 11 finished; 3 parameter errors saved"));
}

void TstRunDriver::nextStepRefusedKeepsTheStepBefore_data()
{
    QTest::addColumn<int>("refused");     // the step whose preparation the database refuses
    QTest::addColumn<QString>("trigger"); // its WHEN and body
    QTest::addColumn<bool>("fullDisk");   // the file may not grow from step 11's commit on
    QTest::addColumn<QString>("message"); // the database's own

    // %1 takes the step and %2 the body, filled by two calls of arg(). The three triggers strike
    // at different parts of preparing a step: the row's state set to -1, a row put into parm_int,
    // and the record of the step.
    const QString state = "BEFORE UPDATE OF state ON runs WHEN NEW.site_id = %1 AND NEW.state = -1 BEGIN %2; END";
    // IVAL tells the steps apart: step 11 stages 11 to 11.2 and step 12 starts at 12, so a bound
    // of 12 lets step 11 through.
    const QString staging = "BEFORE INSERT ON parm_int WHEN NEW.IVAL >= %1 BEGIN %2; END";
    const QString record = "BEFORE INSERT ON quorvel_steps WHEN NEW.step_id = '%1' BEGIN %2; END";
    const QString abort = "SELECT RAISE(ABORT, 'refused')";
    const QString rollback = "SELECT RAISE(ROLLBACK, 'refused')";
    // A blob of 200000 bytes needs more pages than a file capped at its present size has left, so
    // this insert brings up SQLite's own error.
    const QString grow = "INSERT INTO pad VALUES (zeroblob(200000))";
    const QString full = "database or disk is full";
    // ROLLBACK ends the whole transaction, the step's values with it.
    QTest::newRow("state move, abort") << 12 << state.arg(12).arg(abort) << false << "refused";
    QTest::newRow("state move, rollback") << 12 << state.arg(12).arg(rollback) << false << "refused";
    QTest::newRow("state move, full disk") << 12 << state.arg(12).arg(grow) << true << full;
    QTest::newRow("staging, abort") << 12 << staging.arg(12).arg(abort) << false << "refused";
    QTest::newRow("staging, rollback") << 12 << staging.arg(12).arg(rollback) << false << "refused";
    QTest::newRow("staging, full disk") << 12 << staging.arg(12).arg(grow) << true << full;
    QTest::newRow("record, abort") << 12 << record.arg(12).arg(abort) << false << "refused";
    QTest::newRow("record, rollback") << 12 << record.arg(12).arg(rollback) << false << "refused";
    QTest::newRow("record, full disk") << 12 << record.arg(12).arg(grow) << true << full;
    // The first step is prepared in a commit of its own.
    QTest::newRow("first step's state move, rollback") << 11 << state.arg(11).arg(rollback) << false << "refused";
    QTest::newRow("first step's staging, abort") << 11 << staging.arg(11).arg(abort) << false << "refused";
}

// The next step is prepared in the commit that saves the one before. When
// the database refuses the next step's part, or ends the whole transaction
// there, the step before is saved all the same, nothing of the next step is
// left, and the run stops with the database's message; the ID shown is the
// last step that ended, so a resume from it runs the rest.
void TstRunDriver::nextStepRefusedKeepsTheStepBefore()
{
    QFETCH(int, refused);
    QFETCH(QString, trigger);
    QFETCH(bool, fullDisk);
    QFETCH(QString, message);

    Run r({11, 12, 13}, {0, 0, 0});
    // quorvel_steps does not exist until a run has begun, so a trigger on it has to be made from
    // inside the run: the optimizer of step 11 does it. IF NOT EXISTS lets the script be called
    // again. Where step 11 itself is refused, the trigger must stand before the start, and those
    // rows touch tables that are there already.
    const QString create = "CREATE TABLE IF NOT EXISTS pad (b BLOB); CREATE TRIGGER IF NOT EXISTS refuse " + trigger;
    if (refused == 11)
        QVERIFY(r.fx->exec("CREATE TRIGGER refuse " + trigger));
    else
        r.setOptimizer((QByteArray(writingOptimizer) + "sqlite3 \"$db\" \"" + create.toUtf8() + ";\"\n").constData());
    // A full disk, as SQLite meets it: the file cannot grow once the step has run.
    bool capped = fullDisk;
    // The constructor opened the connection before this handler was attached, so step 11 is
    // prepared without a cap; the reopening after its optimizer brings one. The limit belongs to a
    // single connection and is set to the pages in use, with the trigger and the table pad already
    // counted.
    QObject::connect(&r.connection, &db::Connection::afterConnect, [&] {
        if (!capped)
            return;
        QSqlQuery q(r.connection.handle());
        QVERIFY(q.exec("PRAGMA page_count") && q.next());
        const int pages = q.value(0).toInt();
        q.finish();
        QVERIFY(q.exec(QStringLiteral("PRAGMA max_page_count = %1").arg(pages)));
    });
    try {
        runToEnd(r.driver, &r.host);
        QFAIL("the run went on after the database refused the next step");
    } catch (const common::Error& e) {
        // A ROLLBACK takes the savepoint with it, and using that afterwards fails with a message
        // of its own. What reaches the user has to be the database's first message, the one that
        // explains the stop.
        QVERIFY2(e.message().contains(message) && !e.message().contains("savepoint"), e.what());
    }
    capped = false;
    QCOMPARE(r.driver.outcome(), run::RunDriver::Outcome::Stopped);
    QVERIFY(r.runOutcome().startsWith("stopped: "));
    // Nothing of the refused step, not even its record.
    QCOMPARE(r.fx->scalar("SELECT count(*) FROM parm_int WHERE IVAL >= 12").toInt(), 0);
    // With step 11 refused there is no earlier step to save. The results and states are the
    // fixture's, no optimizer ran, and the ID shown is still the -1 of the start.
    if (refused == 11) {
        QVERIFY(r.calls().isEmpty());
        QCOMPARE(r.values(11), (QList<int> {5000, 5000, 5000}));
        QCOMPARE(r.states(), (QList<int> {0, 0, 0}));
        QCOMPARE(r.stepRecords(), QStringList());
        QCOMPARE(r.host.lastStep, QStringLiteral("-1"));
    } else {
        QCOMPARE(r.calls().size(), 1);
        QCOMPARE(r.values(11), (QList<int> {110000, 111000, 112000}));
        QCOMPARE(r.errors(11), (QList<int> {110, 111, 112}));
        // Row 11 is saved and yet at -1: its return to 0 belongs to the move to the next step,
        // which was undone.
        QCOMPARE(r.states(), (QList<int> {-1, 0, 0}));
        QCOMPARE(r.stepRecords(), QStringList {"11|0|1|"});
        // These are the three rows of step 11. Clearing them was part of preparing step 12 and was
        // undone with the rest.
        QCOMPARE(r.fx->scalar("SELECT count(*) FROM parm_int").toInt(), 3);
        QCOMPARE(r.host.logged.last().text, QStringLiteral(" step 11 finished; 3 parameter errors saved"));
        QCOMPARE(r.host.lastStep, QStringLiteral("11"));
    }
    QCOMPARE(r.values(12), (QList<int> {5000, 5000, 5000}));

    // Resumed from the ID shown, the run takes up exactly the steps not saved.
    QVERIFY(r.fx->exec("DROP TRIGGER refuse"));
    r.connection.close(); // and with it the cap
    r.setOptimizer(writingOptimizer);
    // The run takes its ID from this variable, which lets the query below pick out the records of
    // the second run. It is removed again right after, as the environment belongs to the whole
    // process.
    qputenv("QUORVEL_RUN_ID", "resumed");
    runToEnd(r.driver, &r.host);
    qunsetenv("QUORVEL_RUN_ID");
    QCOMPARE(r.host.logged.last().text, QStringLiteral("list finished"));
    QCOMPARE(r.fx->column("SELECT step_id FROM quorvel_steps WHERE run_id = 'resumed' ORDER BY started, rowid"),
             refused == 11 ? (QList<int> {11, 12, 13}) : (QList<int> {12, 13}));
    QCOMPARE(r.values(12), (QList<int> {120000, 121000, 122000}));
}

void TstRunDriver::stagedRowsChangedFailTheStep_data()
{
    QTest::addColumn<bool>("byModel");   // the model under the real optimizer.exe, else a post-call after it
    QTest::addColumn<QString>("change"); // made once, in step 11
    QTest::addColumn<QString>("reason"); // empty: the step is saved

    const QString tail = QStringLiteral(" (FNAME f, SELECTION 1), where the step staged one");
    // The added row has the FNAME, PNAME and SELECTION of a staged one, so nothing tells which of
    // the two p1 values is the step's result.
    const QString extra = QStringLiteral(
        "INSERT INTO parm_int (FNAME, PNAME, SELECTION, AVAL, error) VALUES ('f', 'p1', 1, 99, 9)");
    QTest::newRow("extra row, post-call") << false << extra << "parm_int holds 2 rows for p1" + tail;
    QTest::newRow("extra row, model") << true << extra << "parm_int holds 2 rows for p1" + tail;
    QTest::newRow("removed row") << false << "DELETE FROM parm_int WHERE PNAME = 'p1'"
                                 << "parm_int holds no row for p1" + tail;
    QTest::newRow("renamed row") << false << "UPDATE parm_int SET PNAME = 'q1' WHERE PNAME = 'p1'"
                                 << "parm_int holds no row for p1" + tail;
    // A staged row is known by its FNAME as well as its name: with g in that column, p2 counts as
    // missing although a row called p2 is still there.
    QTest::newRow("another FNAME") << false << "UPDATE parm_int SET FNAME = 'g' WHERE PNAME = 'p2'"
                                   << "parm_int holds no row for p2" + tail;
    // An optimizer that writes by deleting and inserting its rows keeps working.
    QTest::newRow("rows rewritten") << false
                                    << "CREATE TEMP TABLE t AS SELECT * FROM parm_int; DELETE FROM parm_int;"
                                       " INSERT INTO parm_int SELECT * FROM t ORDER BY PNAME DESC"
                                    << "";
}

// Only the rows the step staged are written back: a row the model or the
// post-call added, removed or renamed fails the step and saves nothing.
void TstRunDriver::stagedRowsChangedFailTheStep()
{
    QFETCH(bool, byModel);
    QFETCH(QString, change);
    QFETCH(QString, reason);

    Run r({11, 12}, {0, 0});
    // Acts in step 11 and just once, which the file "changed" records; a model is called many
    // times within one step. The timeout makes sqlite3 wait up to 10 seconds for a lock held by
    // another process before it gives up.
    const QString once = QStringLiteral("if [ \"$1\" = 11 ] && [ ! -f changed ]; then touch changed;"
                                        " sqlite3 -cmd \".timeout 10000\" project.sqlite \"%1\"; fi\n")
                             .arg(change);
    QList<int> fitted11 {110000, 111000, 112000};
    if (byModel) {
        // The real optimizer fits y = p0 + p1 x + p2 x^2 to the step's rows; the
        // model adds the row while it runs.
        QFile::remove(r.work + "optimizer.exe");
        QVERIFY(r.fx->exec("UPDATE master_int SET MINIMUM = -100, MAXIMUM = 100, IVAL = 1, STEP = 0.1"));
        QVERIFY(r.fx->exec("UPDATE runs SET errfunc = 'SSE'"));
        QVERIFY(r.fx->exec("CREATE TABLE res (id INTEGER, idx REAL, obs REAL, var REAL, mod REAL)"));
        // The points lie exactly on y = 2 + 3x + 0.5x², for instance 5.5 at x = 1 and 10 at x = 2.
        // The bounds of -100 and 100 set above leave room for all three coefficients.
        for (int id : {11, 12})
            for (int x = 1; x <= 6; ++x)
                QVERIFY(r.fx->exec("INSERT INTO res VALUES (?, ?, ?, 1, NULL)", {id, x, 2 + 3 * x + 0.5 * x * x}));
        QFile model(r.work + "model.sh");
        QVERIFY(model.open(QIODevice::WriteOnly));
        // A scalar subquery takes the first row it gets. Ordered by rowid that is the staged p1,
        // not the one added later, so the extra row does not disturb the fit itself.
        model.write(("sqlite3 -cmd \".timeout 10000\" project.sqlite \"UPDATE res SET mod ="
                     " (SELECT AVAL FROM parm_int WHERE PNAME = 'p0' ORDER BY rowid)"
                     " + (SELECT AVAL FROM parm_int WHERE PNAME = 'p1' ORDER BY rowid) * idx"
                     " + (SELECT AVAL FROM parm_int WHERE PNAME = 'p2' ORDER BY rowid) * idx * idx WHERE id = $1\"\n"
                     + once)
                        .toUtf8());
        model.close();
        r.host.modelLines = {"sh model.sh $P"};
        fitted11 = {2000, 3000, 500};
    } else {
        QFile post(r.work + "post.sh");
        QVERIFY(post.open(QIODevice::WriteOnly));
        post.write(once.toUtf8());
        post.close();
        r.host.postCall = "post.bat";
        r.host.postCallLines = {"sh post.sh $P"};
    }

    runToEnd(r.driver, &r.host);
    // Proves that the change was really made. Without this, a script that did nothing would leave
    // the row expected to be saved passing for no reason.
    QVERIFY(QFile::exists(r.work + "changed"));
    const QStringList log = r.host.logTexts();
    QVERIFY2(log.size() >= 3, qPrintable(log.join('\n')));
    // Counted from the end, because step 11 logs two lines when it is saved and one when it fails,
    // which shifts the lines after it.
    QCOMPARE(
        log.mid(log.size() - 3, 2),
        (QStringList {" step 12 finished; 3 parameter records saved", " step 12 finished; 3 parameter errors saved"}));
    if (reason.isEmpty()) {
        QCOMPARE(log.last(), QStringLiteral("list finished"));
        QCOMPARE(r.values(11), fitted11);
        QCOMPARE(r.stepRecords(), (QStringList {"11|0|1|", "12|0|1|"}));
        return;
    }
    QCOMPARE(log.at(2), QStringLiteral(" step 11 failed: ") + reason + QStringLiteral("; nothing saved"));
    QVERIFY(r.host.logged.at(2).selected);
    QCOMPARE(log.last(), QStringLiteral("list finished; 1 of 2 steps failed: 11"));
    // Nothing of step 11 was saved, neither values nor errors; its row stays in work.
    QCOMPARE(r.values(11), (QList<int> {5000, 5000, 5000}));
    QCOMPARE(r.errors(11), (QList<int> {700, 700, 700}));
    QCOMPARE(r.states(), (QList<int> {-1, 0}));
    // The status is 0 and saved is 0 as well: the optimizer ended well, and the step still fails
    // on the rows it left behind.
    QCOMPARE(r.stepRecords(), (QStringList {"11|0|0|" + reason, "12|0|1|"}));
    QCOMPARE(r.driver.outcome(), run::RunDriver::Outcome::FinishedWithFailures);
}

void TstRunDriver::emptyStateIsNamedAndNotRun()
{
    Run r({11, 12, 13, 14}, {0, 0, 0, 0});
    // Null is neither 0 nor -99, so it does not say whether the row is to run. The two rows are
    // named once, ahead of the first step, and 11 and 13 are walked.
    QVERIFY(r.fx->exec("UPDATE runs SET state = NULL WHERE site_id IN (12, 14)"));
    runToEnd(r.driver, &r.host);
    QCOMPARE(r.host.logTexts().first(), QStringLiteral("2 rows with an empty state are not run: 12, 14"));
    QCOMPARE(r.host.logged.last().text, QStringLiteral("list finished"));
    QCOMPARE(r.calls().size(), 2);
    QCOMPARE(r.values(12), (QList<int> {5000, 5000, 5000}));
}

void TstRunDriver::secondRunOnTheProjectIsRefused()
{
    Run r({11, 12}, {0, 0});
    // Another run holds the project (from another folder).
    QTemporaryDir elsewhere;
    // The lock is held by this very process, so it must also refuse a second holder within one
    // process. The message then names the test's own process ID.
    run::RunLock other;
    QVERIFY(other.acquire(r.host.databasePath, elsewhere.path()));
    try {
        runToEnd(r.driver, &r.host);
        QFAIL("a second run on the same project went ahead");
    } catch (const std::runtime_error& e) {
        const QString message = QString::fromUtf8(e.what());
        QVERIFY2(message.contains(r.host.databasePath)
                     && message.contains(QStringLiteral("process %1").arg(QCoreApplication::applicationPid())),
                 e.what());
    }
    QCOMPARE(r.states(), (QList<int> {0, 0}));
    QVERIFY(r.host.logged.isEmpty());
    QVERIFY(!QFile::exists(r.work + "tmp_opti.bat"));
    // The project is free again and the folder alone is held, which has to be enough to refuse the
    // run: two runs there would write the same batch files.
    other.release();
    // Another project in the same working folder.
    QVERIFY(other.acquireFolder(r.work));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, runToEnd(r.driver, &r.host));
    QCOMPARE(r.states(), (QList<int> {0, 0}));
}

// The working folder changed during a run: the next step's folder is locked
// from then on, and the one left is given back.
void TstRunDriver::changedFolderIsLocked()
{
    Run r({11, 12}, {0, 0});
    const QString other = r.work + "other/";
    QVERIFY(QDir().mkdir(other));
    // The interpreter looks for the optimizer in the working directory, so the new folder needs a
    // copy. QFile::copy carries the execute permission over.
    QVERIFY(QFile::copy(r.work + "optimizer.exe", other + "optimizer.exe"));
    bool checked = false, newHeld = false, oldFree = false;
    // Called while the run waits. The folder changed during step 11 counts from step 12 on, and in
    // that step a second lock tries both: it must be refused for the new folder and granted for
    // the old one. checked keeps this to one attempt.
    r.host.onEvents = [&] {
        if (!r.stepProcess.isWorking())
            return;
        if (r.host.lastStep == "11") {
            r.host.workDir = other;
        } else if (r.host.lastStep == "12" && !checked) {
            checked = true;
            newHeld = !run::RunLock().acquireFolder(other);
            oldFree = run::RunLock().acquireFolder(r.work);
        }
    };
    runToEnd(r.driver, &r.host);
    QVERIFY(checked);
    QVERIFY(newHeld);
    QVERIFY(oldFree);
    QCOMPARE(r.host.logTexts().last(), QStringLiteral("list finished"));
    QCOMPARE(r.values(12), (QList<int> {120000, 121000, 122000}));
}

void TstRunDriver::unwritableRecordLosesNothing()
{
    Run r({11}, {0});
    // A current folder gone from under the program: no file can be made in it, not even by root.
    QTemporaryDir gone;
    QDir::setCurrent(gone.path());
    QVERIFY(gone.remove());
    runToEnd(r.driver, &r.host);
    QDir::setCurrent(m_current->path());
    const QStringList log = r.host.logTexts();
    // A run of one step logs five lines; the two notices about records that could not be written
    // make seven. They come after staging and before the lines that report the saving.
    QCOMPARE(log.size(), 7);
    QVERIFY2(log.at(2).startsWith("Cannot create file \"") && log.at(2).contains("update_pres1.sql")
                 && log.at(2).endsWith(" The values are saved all the same."),
             qPrintable(log.at(2)));
    QVERIFY(log.at(3).contains("update_pres2.sql"));
    QCOMPARE(log.at(4), QStringLiteral(" step 11 finished; 3 parameter records saved"));
    QCOMPARE(log.last(), QStringLiteral("list finished"));
    QCOMPARE(r.values(11), (QList<int> {110000, 111000, 112000}));
    QCOMPARE(r.states(), (QList<int> {0}));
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
    Run r({11, 12}, {0, 0},
          "#!/bin/sh\n"
          "for a in \"$@\"; do case \"$a\" in DB=*) db=\"${a#DB=}\";; esac; done\n"
          "echo call >> calls.txt\n"
          "sqlite3 \"$db\" \"UPDATE parm_int SET AVAL = IVAL * 10, error = IVAL / 100.0;\"\n"
          "touch written\n"
          "i=0\n"
          "while [ ! -f locked ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done\n");
    // Kept short so that the attempts against the lock give up soon and the test does not sit
    // through a long wait.
    r.connection.setBusyTimeout(300);
    // Another process's write lock, taken on a second connection while the optimizer runs.
    bool tried = false;
    bool locked = false;
    QTimer other;
    other.setInterval(20);
    // Script and test hand over through files. "written" says that the results are in parm_int;
    // the test then takes its lock through fx and creates "locked", which lets the script end. The
    // script waits for 600 rounds of 0.05 seconds at most, about 30 seconds. tried makes sure that
    // the lock is asked for once.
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
                                            " (database is locked)")
                                 .arg(r.host.databasePath);
    try {
        runToEnd(r.driver, &r.host);
        r.fx->exec("ROLLBACK");
        QFAIL("the run went on past a locked database");
    } catch (const common::Error& e) {
        // Released ahead of the comparison, because a failed QCOMPARE returns from the test at
        // once and would leave the lock in place.
        r.fx->exec("ROLLBACK");
        QCOMPARE(e.message(), expected);
    }
    QVERIFY(locked);
    QVERIFY(!r.driver.isRunning());
    QVERIFY(!r.host.logTexts().contains("list finished"));
    QCOMPARE(r.calls().size(), 1);
    // Step 11 stays as it was prepared: its row is in work, and its results stand in parm_int but
    // not in master_int. Step 12 was not begun.
    QCOMPARE(r.states(), (QList<int> {-1, 0}));
    QCOMPARE(r.values(11), (QList<int> {5000, 5000, 5000}));
}

void TstRunDriver::databaseGoneStopsTheRun_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QString>("reason");

    QTest::newRow("deleted") << "rm -f \"$db\"" << false << "the file does not exist.";
    QTest::newRow("replaced by text") << "printf 'no database\\n' > \"$db\"" << true
                                      << "it is not a SQLite database (the file does not start with the SQLite header).";
}

void TstRunDriver::databaseGoneStopsTheRun()
{
    QFETCH(QString, action);
    QFETCH(bool, exists);
    QFETCH(QString, reason);

    const QString script = QStringLiteral("#!/bin/sh\n"
                                          "for a in \"$@\"; do case \"$a\" in DB=*) db=\"${a#DB=}\";; esac; done\n"
                                          "echo call >> calls.txt\n"
                                          "%1\n")
                               .arg(action);
    Run r({11, 12}, {0, 0});
    r.setOptimizer(script.toUtf8().constData());
    const QString path = r.host.databasePath;
    try {
        runToEnd(r.driver, &r.host);
        QFAIL("the run went on without its database");
    } catch (const common::Error& e) {
        QCOMPARE(e.message(), QStringLiteral("Cannot open the database \"%1\": %2").arg(path, reason));
    }
    // By default SQLite creates a database it is asked to open and cannot find. The run has to
    // look at the file first, or a deleted project would come back as an empty one.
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
    // The user types 12 as the last step while step 11's optimizer runs.
    r.host.onEvents = [&] {
        // While step 11 works, its own ID is the one shown. Once 12 has replaced it the condition
        // no longer holds, so the edit is made a single time. The run goes on after the ID it
        // finds there: 12 typed in leads to step 13, and row 12 is not walked.
        if (r.stepProcess.isWorking() && r.host.lastStep == "11")
            r.host.lastStep = "12";
    };
    runToEnd(r.driver, &r.host);
    QCOMPARE(r.host.logTexts(),
             (QStringList {"parm_int cleared", "3 new parameter records inserted",
                           " step 11 finished; 3 parameter records saved",
                           " step 11 finished; 3 parameter errors saved", "parm_int cleared",
                           "3 new parameter records inserted", " step 13 finished; 3 parameter records saved",
                           " step 13 finished; 3 parameter errors saved", "list finished"}));
    QCOMPARE(r.values(11), (QList<int> {110000, 111000, 112000}));
    QCOMPARE(r.values(12), (QList<int> {5000, 5000, 5000}));
    QCOMPARE(r.values(13), (QList<int> {130000, 131000, 132000}));
    // The next step started after the row typed in; 11 was never passed by a step advance.
    QCOMPARE(r.states(), (QList<int> {-1, 0, 0}));
}

void TstRunDriver::optimizerCannotBeStarted()
{
    // Nothing can be started: each step fails, and the run neither waits for an end that will not come nor stops.
    Run r({11, 12}, {0, 0});
    // A path with nothing behind it makes the start itself fail, which is a different case from a
    // program that starts and ends badly: no process ever ends.
    launcher::StepProcess::setBatchInterpreter(r.work + "no-such-interpreter");
    runToEnd(r.driver, &r.host);
    const QString failed = QStringLiteral(
        " step %1 failed: could not be started: No such file or directory; nothing saved");
    QCOMPARE(r.host.logTexts(),
             (QStringList {"parm_int cleared", "3 new parameter records inserted", failed.arg(11), "parm_int cleared",
                           "3 new parameter records inserted", failed.arg(12),
                           "list finished; 2 of 2 steps failed: 11, 12"}));
    // A step that could not start is closed like other failures: its row stays at -1, its earlier
    // results stay in place, and the connection is open for the step after it.
    QVERIFY(r.connection.isOpen());
    QCOMPARE(r.states(), (QList<int> {-1, -1}));
    QCOMPARE(r.values(11), (QList<int> {5000, 5000, 5000}));
}

void TstRunDriver::missingColumnsAreNamedBeforeAnyChange_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("message");

    QTest::newRow("alias in master_int") << "ALTER TABLE master_int DROP COLUMN alias"
                                         << "master_int: column alias missing.";
    QTest::newRow("SELECTION in master_int") << "ALTER TABLE master_int DROP COLUMN SELECTION"
                                             << "master_int: column SELECTION missing.";
    // A renamed column counts as missing, because master_int is searched for the name of the
    // chosen control field.
    QTest::newRow("the control field in master_int") << "ALTER TABLE master_int RENAME COLUMN site_id TO id"
                                                     << "master_int: column site_id missing.";
    QTest::newRow("trtmnt_id in the master table") << "ALTER TABLE runs DROP COLUMN trtmnt_id"
                                                   << "runs: column trtmnt_id missing.";
    QTest::newRow("the result's in parm_int") << "ALTER TABLE parm_int DROP COLUMN error"
                                              << "parm_int: column error missing.";
    // The message goes by table, runs before master_int before parm_int, and not by the order of
    // the changes made here. Naming the whole lot at once spares the user one failed start per
    // column.
    QTest::newRow("all at once, in table order")
        << "ALTER TABLE parm_int DROP COLUMN AVAL; ALTER TABLE runs DROP COLUMN restab;"
           " ALTER TABLE master_int DROP COLUMN aVAL; ALTER TABLE runs DROP COLUMN trtmnt"
        << "runs: column trtmnt missing; runs: column restab missing; master_int: column aVAL missing;"
           " parm_int: column AVAL missing.";
    QTest::newRow("no parm_int") << "DROP TABLE parm_int"
                                 << "parm_int missing in DB.";
}

// A column the run, its staging, its write-back or the optimizer needs is
// named with its table before anything is written: the file stays as it was.
void TstRunDriver::missingColumnsAreNamedBeforeAnyChange()
{
    QFETCH(QString, change);
    QFETCH(QString, message);

    Run r({11, 12}, {0, 0});
    // exec is given one statement at a time, so a row with several changes is split at the
    // semicolons.
    for (const QString& statement : change.split(';'))
        QVERIFY(r.fx->exec(statement));
    // Taken after the change and compared byte for byte, so that a new table or an altered row no
    // query here asks about would be noticed too.
    const QByteArray before = readAll(r.host.databasePath);
    try {
        runToEnd(r.driver, &r.host);
        QFAIL("the run began without a column it needs");
    } catch (const common::Error& e) {
        QCOMPARE(e.message(), message + " Nothing was changed.");
    }
    QCOMPARE(readAll(r.host.databasePath), before);
    QVERIFY(r.host.logged.isEmpty());
    QVERIFY(r.calls().isEmpty());
    QCOMPARE(r.host.lastStep, QStringLiteral("-1"));
}

void TstRunDriver::missingFieldEndsBeforeAnyFile()
{
    // The run's start names a missing column; here it goes while step 11 runs.
    Run r({11, 12}, {0, 0});
    r.setOptimizer(
        (QByteArray(writingOptimizer) + "sqlite3 \"$db\" \"ALTER TABLE runs DROP COLUMN obs_field;\"\n").constData());
    QVERIFY_THROWS_EXCEPTION(common::Error, runToEnd(r.driver, &r.host));
    // No file of step 12 was written.
    QVERIFY(readAll(r.work + "tmp_opti.bat").contains("id=11"));
    QVERIFY(readAll(r.work + "tmp_modcall.bat").contains("-id 11"));
    QCOMPARE(r.calls().size(), 1);
    // The missing field came to light while step 12 was being prepared, after its row had been put
    // in work. Step 11 was passed by then and is back at 0.
    QCOMPARE(r.states(), (QList<int> {0, -1}));
    QVERIFY(!r.host.logTexts().contains("list finished"));
}

namespace {

// A folder that even root cannot write into: chmod alone does not hold for
// root, the immutable flag does where the file system offers it. Undone when
// it goes, so the temporary folder can be removed.
struct ReadOnlyFolder {
    QString path;
    // True when chattr set the flag, so the destructor takes off what this object put on and
    // nothing else.
    bool immutable = false;

    // Tries to create a file and does not read the permission bits, which do not bind root. dir
    // must end with a slash, or the probe would land beside the folder and not in it.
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
        // For an ordinary user the permissions are enough, so chattr is tried when the folder
        // still takes a file. The result comes from a new probe: where the file system has no such
        // flag, the caller gets false and can skip.
        if (writable(dir))
            immutable = fixture::runProgram(
                            {.program = QStringLiteral("chattr"), .arguments = {QStringLiteral("+i"), dir}})
                            .exitedWith(0);
        return !writable(dir);
    }
    ~ReadOnlyFolder()
    {
        // The flag has to go first, since an immutable folder accepts no change of its
        // permissions.
        if (immutable)
            fixture::runProgram({.program = QStringLiteral("chattr"), .arguments = {QStringLiteral("-i"), path}});
        // An empty path means that make() was not called, as in the test's row with the missing
        // folder, and there is nothing to give back.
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
    // Kept outside the working folder, because a script started by mistake could not leave its
    // mark in a folder that is read-only.
    const QString started = m_current->filePath("optimizer-started");
    const QByteArray oldOpti("optimizer.exe\r\n");
    // Declared after r and therefore destroyed before it: the folder is writable again by the time
    // r's temporary folder is removed.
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
        // Comes after the optimizer and the old batch file are in place, since nothing could be
        // put into the folder afterwards.
        if (!folder.make(r.host.workDir))
            QSKIP("no way to make a folder read-only for this user on this file system");
    }
    try {
        runToEnd(r.driver, &r.host);
        QFAIL("no error for a working directory that cannot be written");
    } catch (const std::runtime_error& e) {
        // The run's lock file is the first it cannot make there: refused before any change.
        const QString message = QString::fromStdString(e.what());
        const QString head = QStringLiteral("Cannot lock the working folder \"%1\" for the run: %1.quorvel.lock"
                                            " cannot be created (")
                                 .arg(r.host.workDir);
        QVERIFY2(message.startsWith(head) && message.size() > head.size(), e.what());
    }
    QCOMPARE(r.states(), (QList<int> {0}));
    QVERIFY(!r.host.logTexts().contains("list finished"));
    QVERIFY(r.calls().isEmpty());
    QVERIFY(!QFile::exists(started));
    if (readOnly) {
        // Hidden files are listed as well, because .quorvel.lock would be one. The two files put
        // there by the test are what may be found, so the refused run left nothing behind.
        QCOMPARE(QDir(r.host.workDir).entryList(QDir::Files | QDir::Hidden | QDir::System),
                 (QStringList {"optimizer.exe", "tmp_opti.bat"}));
        QCOMPARE(readAll(r.host.workDir + "tmp_opti.bat"), oldOpti);
    } else {
        QVERIFY(!QFile::exists(r.host.workDir));
    }
}

void TstRunDriver::missingParmInt()
{
    Run r({11}, {0});
    // The other tables are complete, so this shows that parm_int is looked for before the first
    // step is staged: no line is logged and no batch file written.
    QVERIFY(r.fx->exec("DROP TABLE parm_int"));
    try {
        runToEnd(r.driver, &r.host);
        QFAIL("no error for a missing parm_int");
    } catch (const common::Error& e) {
        QVERIFY2(e.message().contains("parm_int"), qPrintable(e.message()));
    }
    QVERIFY(r.host.logged.isEmpty());
    QVERIFY(!QFile::exists(r.work + "tmp_opti.bat"));
}

void TstRunDriver::waitDoesNotSpin()
{
    // This optimizer sleeps and writes nothing to parm_int. An end with status 0 is enough for the
    // step to count as finished.
    Run r({11}, {0}, "#!/bin/sh\nsleep 1\n");
    runToEnd(r.driver, &r.host);
    QCOMPARE(r.host.logged.last().text, QStringLiteral("list finished"));
    // A loop that polled would go round thousands of times in a second.
    QVERIFY2(r.host.waits >= 1 && r.host.waits < 50, qPrintable(QString::number(r.host.waits)));
}

void TstRunDriver::abortEndsTheOptimizer()
{
    Run r({11, 12}, {0, 0},
          "#!/bin/sh\necho started > started.txt\nsleep 60\n"
          "for a in \"$@\"; do case \"$a\" in DB=*) db=\"${a#DB=}\";; esac; done\n"
          "sqlite3 \"$db\" \"UPDATE parm_int SET AVAL = 1;\"\n");
    qint64 pid = 0;
    // The user closes the window once the optimizer is under way, and confirms:
    // the close arrives as a window event while the run waits.
    QTimer user;
    user.setInterval(20);
    QObject::connect(&user, &QTimer::timeout, [&] {
        // The step process works as soon as the interpreter runs; started.txt shows that the
        // optimizer itself is under way. The timer is stopped so that the close happens once, and
        // the process ID is read before abort(), after which it may no longer be known.
        if (r.stepProcess.isWorking() && QFile::exists(r.work + "started.txt")) {
            user.stop();
            pid = r.stepProcess.processId();
            r.driver.abort();
        }
    });
    user.start();
    runToEnd(r.driver, &r.host);
    QVERIFY(r.driver.wasAborted());
    QVERIFY(!r.driver.isRunning());
    // The next check asks about the process group by the negated ID; signal 0 sends nothing, and
    // ESRCH means that no member is left. With pid still at 0 it would ask about the test's own
    // group, so that case is ruled out here.
    QVERIFY(pid > 0);
    // The whole group goes, the optimizer's sleep included (orphans are reaped
    // by the system a moment later).
    QTRY_VERIFY_WITH_TIMEOUT(::kill(-pid_t(pid), 0) == -1 && errno == ESRCH, 10000);
    // A cancelled run adds neither a failure line nor "list finished". It stops where it is, with
    // step 11 still in work and its earlier results in place.
    QCOMPARE(r.host.logTexts(), (QStringList {"parm_int cleared", "3 new parameter records inserted"}));
    QCOMPARE(r.states(), (QList<int> {-1, 0}));
    QCOMPARE(r.values(11), (QList<int> {5000, 5000, 5000}));
    QCOMPARE(r.driver.outcome(), run::RunDriver::Outcome::Cancelled);
    QCOMPARE(r.stepRecords(), QStringList {"11|-|0|cancelled"});
    QCOMPARE(r.runOutcome(), QStringLiteral("cancelled"));
}

void TstRunDriver::runEndsOnceWithItsOutcome_data()
{
    QTest::addColumn<QString>("optimizer");
    QTest::addColumn<bool>("startable"); // false: the batch interpreter is missing
    QTest::addColumn<double>("timeLimit");
    QTest::addColumn<bool>("closeMidStep"); // the user closes once the optimizer is under way
    // Carried as an int, so the enumeration need not be made known to Qt's type system for a test
    // column.
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("lastLine");
    using O = run::RunDriver::Outcome;
    // Thirty seconds outlast the 20 allowed further down, so a row with this script passes when
    // the run itself ended the step and did not wait for the sleep.
    const QString hangs = "#!/bin/sh\necho started > started.txt\nsleep 30\n";
    const QString failed = "list finished; 1 of 1 steps failed: 11";
    QTest::newRow("ends well") << QString(writingOptimizer) << true << 0.0 << false << int(O::Finished) << ""
                               << "list finished";
    QTest::newRow("fails to start") << QString(writingOptimizer) << false << 0.0 << false
                                    << int(O::FinishedWithFailures) << "" << failed;
    QTest::newRow("killed") << "#!/bin/sh\nkill -9 $$\n"
                            << true << 0.0 << false << int(O::FinishedWithFailures) << "" << failed;
    QTest::newRow("over its limit") << hangs << true << 0.3 << false << int(O::FinishedWithFailures) << "" << failed;
    // The script takes the project's lock file away and then stays, so the loss has to be noticed
    // while the step runs. This is the row that ends as Stopped, and the log still closes with the
    // line from staging.
    QTest::newRow("lock lost") << "#!/bin/sh\nrm -f project.sqlite.lock\nsleep 30\n"
                               << true << 0.0 << false << int(O::Stopped) << "this run stops and saves nothing more"
                               << "3 new parameter records inserted";
    QTest::newRow("closed mid-step") << hangs << true << 0.0 << true << int(O::Cancelled) << ""
                                     << "3 new parameter records inserted";
}

// Whatever ends a step, the run goes on from the step process's end and
// tells its own end once, after its last progress.
void TstRunDriver::runEndsOnceWithItsOutcome()
{
    QFETCH(QString, optimizer);
    QFETCH(bool, startable);
    QFETCH(double, timeLimit);
    QFETCH(bool, closeMidStep);
    QFETCH(int, outcome);
    QFETCH(QString, message);
    QFETCH(QString, lastLine);
    const QByteArray script = optimizer.toUtf8();
    Run r({11}, {0}, script.constData());
    if (!startable)
        launcher::StepProcess::setBatchInterpreter(r.work + "no-such-interpreter");
    r.host.runSettings.timeLimit = timeLimit;
    if (closeMidStep) {
        r.host.onEvents = [&] {
            if (r.stepProcess.isWorking() && QFile::exists(r.work + "started.txt"))
                r.driver.abort();
        };
    }
    // Both signals are collected in one list, so the comparison at the end covers their order as
    // well as their number: the last progress first, then a single end with its outcome.
    QStringList heard;
    QObject::connect(&r.driver, &run::RunDriver::progressed, &r.driver,
                     [&](const run::RunProgress&, run::RunProgress::Event event) {
                         if (event == run::RunProgress::Event::Finished)
                             heard << "progress finished";
                     });
    QObject::connect(&r.driver, &run::RunDriver::finished, &r.driver, [&](run::RunDriver::Outcome o, const QString& m) {
        heard << QStringLiteral("finished %1").arg(int(o));
        // A failed check in here returns from the lambda and not from the test, which runs on; Qt
        // Test records the failure all the same.
        QVERIFY2(message.isEmpty() ? m.isEmpty() : m.contains(message), qPrintable(m));
    });
    QElapsedTimer t;
    t.start();
    try {
        runToEnd(r.driver, &r.host);
        // runToEnd throws when the run was stopped and returns otherwise. Coming here with Stopped
        // expected, or into the handler with another outcome expected, is a failure.
        QCOMPARE(outcome == int(run::RunDriver::Outcome::Stopped), false);
    } catch (const common::Error& e) {
        QCOMPARE(outcome, int(run::RunDriver::Outcome::Stopped));
        QVERIFY2(e.message().contains(message), qPrintable(e.message()));
    }
    QVERIFY2(t.elapsed() < 20000, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(heard, (QStringList {"progress finished", QStringLiteral("finished %1").arg(outcome)}));
    QCOMPARE(int(r.driver.outcome()), outcome);
    QCOMPARE(r.host.logTexts().last(), lastLine);
    QVERIFY(!r.stepProcess.isWorking());
    QVERIFY(!r.driver.isRunning());
    // The step keeps its earlier values unless it ended well.
    QCOMPARE(r.values(11).first(), outcome == int(run::RunDriver::Outcome::Finished) ? 110000 : 5000);
}

namespace {

// A list of marks without entries, for a call that wants one in a test that looks at none: count()
// is 0, and what is written to it is dropped.
class PlainMarks : public exclusion::MarkList {
public:
    int count() const override { return 0; }
    bool checked(int) const override { return false; }
    void setChecked(int, bool) override {}
    void clear() override {}
    void append(const QString&, bool) override {}
};

} // namespace

// A treatment marked while a step is prepared is written once the step's
// commit is done, on the connection the run uses, and the run skips it from
// the next step on.
void TstRunDriver::markClickWaitsForTheTransaction()
{
    // The program's own run::Run opens the project and brings its own connection and driver. The
    // local Run supplies the files, the optimizer and the queries for the checks, and its driver
    // is not started.
    Run fixture({11, 12, 13}, {0, 0, 0});
    run::Run run;
    run.openProject(fixture.host.databasePath);
    run.settings().database = fixture.host.databasePath;
    run.settings().workingDirectory = fixture.work;
    run.settings().modelTemplate = {"model.exe -id $P"};
    QStringList fields;
    QCOMPARE(run.chooseMasterTable("runs", &fields), run::Run::TableChoice::Chosen);
    PlainMarks marks;
    run.chooseControlField("site_id", marks);
    QStringList log;
    int clicks = 0;
    // Starts as true, so that a click which never came would fail the check below and not pass
    // unseen.
    bool clickInTransaction = true;
    QObject::connect(&run, &run::Run::logged, &run, [&](const QString& line, bool) {
        log << line;
        // Logged inside the first step's preparation: the user clicks now.
        if (line == "parm_int cleared" && clicks == 0) {
            // A timer of 0 queues the click, which is handled when the run is next back in the
            // event loop and not in the middle of the log call. The preparation should be
            // committed by then; transactionOpen() records whether it was.
            QTimer::singleShot(0, &run, [&] {
                ++clicks;
                clickInTransaction = run.connection().transactionOpen();
                run.saveMark("102: trt2", true);
            });
        }
    });
    runToEnd(run.driver());
    QCOMPARE(clicks, 1);
    QVERIFY(!clickInTransaction);
    QCOMPARE(log.last(), QStringLiteral("list finished"));
    QVERIFY(!log.join('\n').contains("step 13"));
    // The mark belongs to row 13 and reached it before the run did. Row 12 was still walked, and
    // both finished rows are back at 0.
    QCOMPARE(fixture.states(), (QList<int> {0, 0, -99}));
    QCOMPARE(fixture.values(12), (QList<int> {120000, 121000, 122000}));
    QCOMPARE(fixture.values(13), (QList<int> {5000, 5000, 5000}));
}

QTEST_GUILESS_MAIN(TstRunDriver)
#include "tst_rundriver.moc"
