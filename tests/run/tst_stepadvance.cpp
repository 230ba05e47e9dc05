/*
 * Drives run::prepareNextStep() against a small SQLite project and checks how a run moves from one
 * step to the next. Each call starts from the ID in host.lastStep, sets that step's state from -1
 * back to 0, marks the next step that isn't skipped with -1 and stages its parameters in parm_int.
 * The tests read the outcome from three places: the tables, the host's last step and the lines it
 * logged. The failure tests also pin down how far a call gets before it stops, because the run
 * row, the last step and parm_int change one after the other.
 */
#include "run/stepadvance.h"

#include "db/connection.h"
#include "common/error.h"
#include "db/query.h"
#include "tests/support/runfixture.h"

#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>

namespace {

// A project with its connection and the two queries PrepareNextStep uses.
struct Project {
    // Members are destroyed in reverse order, so the order here matters: the queries go before the
    // connection they use, and the folder goes last, after everything that may hold the database
    // file open.
    QTemporaryDir dir;
    QString path;
    std::unique_ptr<FixtureDb> fixture;
    db::Connection connection;
    std::unique_ptr<db::Query> master;
    std::unique_ptr<db::Query> parameterQuery;

    // The two lists belong together by position: ids[i] gets states[i].
    explicit Project(const QList<int>& ids, const QList<int>& states)
    {
        path = dir.filePath("project.sqlite");
        fixture = std::make_unique<FixtureDb>(path);
        fixture->createProject(ids, states);
        connection.setDatabasePath(path);
        connection.open();
        master = std::make_unique<db::Query>(connection, "master");
        parameterQuery = std::make_unique<db::Query>(connection, "parameterQuery");
        // Only the master query gets its SQL here; parameterQuery is handed over without any.
        master->setSql(QStringLiteral("select * from \"runs\""));
    }
    // Rowid order lets a test compare the result by position with the states it passed in.
    QList<int> states() { return fixture->column("SELECT state FROM runs ORDER BY rowid"); }
};

} // namespace

class TstStepAdvance : public QObject {
    Q_OBJECT
private slots:
    void walk_data();
    void walk();
    void unknownIdStopsBeforeAnyChange_data();
    void unknownIdStopsBeforeAnyChange();
    void firstStepStagesParameters();
    void insertFailureStopsWithTheEngineMessage();
    void missingParmIntEndsTheStep();
};

void TstStepAdvance::walk_data()
{
    QTest::addColumn<QList<int>>("states");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QList<int>>("finalStates");

    // A start of "-1" means a fresh run. Each step goes to -1 when its turn comes and back to 0 on
    // the next call, also after the last step, so three zeros remain.
    QTest::newRow("a b c") << QList<int> {0, 0, 0} << "-1" << QStringList {"11", "12", "13"} << QList<int> {0, 0, 0};
    QTest::newRow("b skipped") << QList<int> {0, -99, 0} << "-1" << QStringList {"11", "13"} << QList<int> {0, -99, 0};
    // Resume after B: A is left alone, B (still -1 from a broken run) goes to 0.
    QTest::newRow("resume after b") << QList<int> {5, -1, 0} << "12" << QStringList {"13"} << QList<int> {5, 0, 0};
    // No step follows, yet the call still has work to do: the -1 of row 13 goes to 0 before the
    // run ends.
    QTest::newRow("resume after last") << QList<int> {0, 0, -1} << "13" << QStringList {} << QList<int> {0, 0, 0};
    QTest::newRow("all skipped") << QList<int> {-99, -99, -99} << "-1" << QStringList {} << QList<int> {-99, -99, -99};
    // Any state of -99 or less skips a row. The 7 doesn't, so step 13 is visited and its state
    // ends as 0.
    QTest::newRow("below -99 skipped too")
        << QList<int> {-100, 0, 7} << "-1" << QStringList {"12", "13"} << QList<int> {-100, 0, 0};
    // The last step's row was skipped while it ran: the run goes on after it,
    // not from the top, and the row stays skipped.
    QTest::newRow("last step skipped meanwhile")
        << QList<int> {5, 0, -99, 0} << "13" << QStringList {"14"} << QList<int> {5, 0, -99, 0};
    QTest::newRow("skipped meanwhile, rest skipped")
        << QList<int> {0, -99, -99} << "12" << QStringList {} << QList<int> {0, -99, -99};
    // ID 12 exists, so this is an ordinary end of the list even though every row is skipped. The
    // same states with an unknown ID must raise an error instead, as the "all skipped" row of the
    // next table checks.
    QTest::newRow("skipped meanwhile, all skipped")
        << QList<int> {-99, -99, -99} << "12" << QStringList {} << QList<int> {-99, -99, -99};
}

void TstStepAdvance::unknownIdStopsBeforeAnyChange_data()
{
    QTest::addColumn<QList<int>>("states");
    QTest::addColumn<QString>("start");

    QTest::newRow("unknown id") << QList<int> {0, 0, 0} << "999";
    // Whole value only: "1" does not match 11.
    QTest::newRow("no partial match") << QList<int> {3, 0, 0} << "1";
    // Compared with case and without trimming: " -1" is no fresh start.
    QTest::newRow("-1 with a blank") << QList<int> {0, -1, 0} << " -1";
    // An empty ID is no fresh start either; only "-1" is.
    QTest::newRow("empty") << QList<int> {0, -99, 0} << "";
    // Not "list finished" as if the ID had been found.
    QTest::newRow("all skipped") << QList<int> {-99, -99, -99} << "999";
}

void TstStepAdvance::unknownIdStopsBeforeAnyChange()
{
    QFETCH(QList<int>, states);
    QFETCH(QString, start);

    Project p({11, 12, 13}, states);
    // Left from the last step: a stopped run must not clear it.
    QVERIFY(p.fixture->exec("INSERT INTO parm_int (FNAME, PNAME, AVAL) VALUES ('old', 'old', 4)"));
    FakeHost host;
    // The start ID reaches prepareNextStep() through the host, not as an argument.
    host.lastStep = start;
    const QString message = "ID " + start + " not found in the master table; the run stops";
    try {
        run::prepareNextStep(host, *p.master, *p.parameterQuery);
        QFAIL("the run went on from an ID that names no row");
    } catch (const std::runtime_error& e) {
        QCOMPARE(QString::fromStdString(e.what()), message);
    }
    // The same text must reach the log and the exception, and nothing else may be logged.
    QCOMPARE(host.logged, (QList<LogLine> {{message, true}}));
    // The rows hold values such as 3 and -1, so a reset to 0 made before the ID was checked would
    // show up here.
    QCOMPARE(p.states(), states);
    QCOMPARE(host.lastStep, start);
    QCOMPARE(p.fixture->rows("SELECT FNAME, PNAME, AVAL FROM parm_int"), (QList<QVariantList> {{"old", "old", 4.0}}));
}

void TstStepAdvance::walk()
{
    QFETCH(QList<int>, states);
    QFETCH(QString, start);
    QFETCH(QStringList, steps);
    QFETCH(QList<int>, finalStates);

    QList<int> ids;
    // IDs count up from 11 by position, so states of {5, -1, 0} belong to steps 11, 12 and 13.
    for (int i = 0; i < states.size(); ++i)
        ids << 11 + i;
    Project p(ids, states);
    FakeHost host;
    host.lastStep = start;

    QStringList visited;
    // The bound keeps an advance that never reports the end from hanging the test; the surplus IDs
    // then fail the comparison with steps.
    for (int guard = 0; guard < 10; ++guard) {
        QString id;
        if (!run::prepareNextStep(host, *p.master, *p.parameterQuery, &id))
            break;
        QCOMPARE(host.lastStep, id);
        visited << id;
        // While a step is in work, its row alone holds -1 among the visited ones.
        const int index = ids.indexOf(id.toInt());
        QCOMPARE(p.states().at(index), -1);
        // Each step has three parameters. If the rows of the step before were not cleared, the
        // second step would show six.
        QCOMPARE(p.fixture->scalar("SELECT count(*) FROM parm_int").toInt(), 3);
        // The count alone can't tell whose rows these are. IVAL differs between steps, so three
        // matches on name and value prove that the staged rows belong to this step.
        QCOMPARE(p.fixture
                     ->scalar(QStringLiteral("SELECT count(*) FROM parm_int p JOIN master_int m"
                                             " ON m.PNAME = p.PNAME AND m.IVAL = p.IVAL"
                                             " WHERE m.site_id = %1")
                                  .arg(id.toInt()))
                     .toInt(),
                 3);
    }
    QCOMPARE(visited, steps);
    QCOMPARE(p.states(), finalStates);
    // Each step logs two lines, one for the clearing and one for the insertion. The last call,
    // which finds no further step, adds none.
    QCOMPARE(host.logged.size(), 2 * steps.size());
    // When no step was found, the last step must keep its start value, so that a later resume
    // begins at the same place.
    if (steps.isEmpty())
        QCOMPARE(host.lastStep, start);
    else
        QCOMPARE(host.lastStep, steps.last());
}

void TstStepAdvance::firstStepStagesParameters()
{
    Project p({11, 12}, {0, 0});
    // Left over from an earlier step: cleared before staging.
    QVERIFY(p.fixture->exec("INSERT INTO parm_int (FNAME, PNAME) VALUES ('old', 'old')"));
    FakeHost host;
    // The fourth argument, which returns the step's ID, is optional; the ID is read from
    // host.lastStep instead.
    QVERIFY(run::prepareNextStep(host, *p.master, *p.parameterQuery));
    QCOMPARE(host.lastStep, QStringLiteral("11"));
    const QList<LogLine> expected {{"parm_int cleared", false}, {"3 new parameter records inserted", false}};
    QCOMPARE(host.logged, expected);
    const auto staged = p.fixture->rows("SELECT FNAME, PNAME, MINIMUM, MAXIMUM, IVAL, STEP, SELECTION, alias,"
                                        " AVAL, error FROM parm_int ORDER BY PNAME");
    QCOMPARE(staged.size(), 3);
    // Sorted by PNAME, index 1 is p1. The first eight columns come from the master row, and the
    // 11.1 in IVAL marks it as step 11's.
    QCOMPARE(staged[1].mid(0, 8), (QVariantList {"f", "p1", 0.0, 10.0, 11.1, 0.1, 1, "a1"}));
    // AVAL and error start out null. The write-back copies only rows whose AVAL is not null, so a
    // value left here would pass for a result.
    QVERIFY(staged[1][8].isNull());
    QVERIFY(staged[1][9].isNull());
    QCOMPARE(p.states(), (QList<int> {-1, 0}));
}

// A step without its parameters would fail, and every step after it: the
// staging's failure ends the step advance with the engine's message.
void TstStepAdvance::insertFailureStopsWithTheEngineMessage()
{
    // Two steps, so that a failure in the first could be seen to run on into the second.
    Project p({11, 12}, {0, 0});
    // master_int has no column named like the control field.
    QVERIFY(p.fixture->exec("ALTER TABLE master_int RENAME COLUMN site_id TO other_id"));
    FakeHost host;
    try {
        run::prepareNextStep(host, *p.master, *p.parameterQuery);
        QFAIL("a staging that failed went on");
    } catch (const common::Error& e) {
        // The message first names the step and the table, then carries the engine's own words,
        // which say what was wrong with the statement.
        QVERIFY2(e.message().startsWith("The parameters of step 11 could not be staged into parm_int: "),
                 qPrintable(e.message()));
        QVERIFY2(e.message().contains("no such column: master_int.site_id"), qPrintable(e.message()));
    }
    // Clearing comes before the insertion and is logged on its own, so its line is there while the
    // line about new records is not.
    QCOMPARE(host.logTexts(), QStringList {"parm_int cleared"});
    QCOMPARE(p.fixture->scalar("SELECT count(*) FROM parm_int").toInt(), 0);
}

void TstStepAdvance::missingParmIntEndsTheStep()
{
    Project p({11, 12}, {0, 0});
    // Without the table the clearing already fails, one stage earlier than in the test above, so
    // not even its line is logged.
    QVERIFY(p.fixture->exec("DROP TABLE parm_int"));
    FakeHost host;
    QVERIFY_THROWS_EXCEPTION(common::Error, run::prepareNextStep(host, *p.master, *p.parameterQuery));
    QVERIFY(host.logged.isEmpty());
    // The last step and the row's -1 are set before parm_int is touched, and the error doesn't
    // take them back. A resume from 11 would therefore go on with 12.
    QCOMPARE(host.lastStep, QStringLiteral("11"));
    QCOMPARE(p.states(), (QList<int> {-1, 0}));
}

QTEST_GUILESS_MAIN(TstStepAdvance)
#include "tst_stepadvance.moc"
