/*
 * Tests the run and step records against real database files in a temporary directory. A database
 * test builds a small project file, opens it through a connection, calls the record functions on
 * that connection's handle and checks the effect. The check reads back through the same connection
 * or, once that is closed, through a separate peer that queries the file with SQL. The summary
 * line and the run id are tested without a database, the latter through the process environment.
 */
#include "db/connection.h"
#include "common/error.h"
#include "db/steprecords.h"
#include "tests/support/dbfixture.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace records = db::steprecords;
using fixture::Peer;

// Qt Test runs the private slots in declaration order on one object, so members keep their values
// from test to test. The tests stay independent because each one that needs a database makes its
// own file.
class TstStepRecords : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    // Shared by both file name patterns and raised before use, so no two tests open the same file.
    // A full run makes p1.db, old2.db, old3.db, p4.db and p5.db.
    int m_n = 0;

    // Makes a project that holds only its own sites table, so any record table seen later was
    // created by the call under test.
    QString freshProject()
    {
        const QString path = m_dir.filePath(QStringLiteral("p%1.db").arg(++m_n));
        fixture::makeDatabase(path, {QStringLiteral("CREATE TABLE sites (site_id TEXT, state INTEGER)")});
        return path;
    }

private slots:
    void tablesAreCreatedWhenFirstNeededAndMatchTheAgreedSchema()
    {
        const QString path = freshProject();
        db::Connection con;
        con.setDatabasePath(path);
        con.open();
        // Opening alone adds no tables; the ones checked below come from beginRun.
        QCOMPARE(con.tableNames(), QStringList {QStringLiteral("sites")});
        QVERIFY(records::beginRun(con.handle(), QStringLiteral("R1"), QStringLiteral("sites"), QStringLiteral("site_id")));
        // List comparison is sensitive to order, so these checks pin the position of each column
        // as well as its name.
        QCOMPARE(con.columnNames(QStringLiteral("quorvel_runs")),
                 (QStringList {"run_id", "started", "ended", "master_table", "control_field", "host", "pid", "outcome"}));
        QCOMPARE(con.columnNames(QStringLiteral("quorvel_steps")),
                 (QStringList {"run_id", "step_id", "started", "ended", "status", "saved", "reason", "objective",
                               "model_runs", "iterations", "condition_number", "workers", "prior_objective",
                               "stop_reason", "failed_runs", "retried_runs"}));
        QCOMPARE(con.columnNames(QStringLiteral("quorvel_iterations")),
                 (QStringList {"run_id", "step_id", "iteration", "objective", "model_runs", "parameters"}));
        // A second start with the same id (a slice of a parallel run) leaves the row to its owner.
        QVERIFY(!records::beginRun(con.handle(), QStringLiteral("R1"), QStringLiteral("other"), QStringLiteral("x")));
        records::finishRun(con.handle(), QStringLiteral("R1"), records::outcomeWithFailures);
        // Closed first, so the peer reads what reached the file and not the state of this
        // connection.
        con.close();

        Peer peer(path);
        // Joining with || yields NULL if any part is NULL, so one string also proves that every
        // joined column is set. The single row still naming sites shows that the refused second
        // start neither overwrote nor added anything.
        QCOMPARE(peer.texts(QStringLiteral("SELECT master_table || '|' || control_field || '|' || pid || '|'"
                                           " || outcome || '|' || (ended IS NOT NULL) FROM quorvel_runs")),
                 QStringList {
                     QStringLiteral("sites|site_id|%1|finished with failures|1").arg(QCoreApplication::applicationPid())});
    }

    // A project whose steps table predates the condition number gains the
    // column when a run starts, its rows kept.
    void olderStepsTableGainsItsNewColumn()
    {
        const QString path = m_dir.filePath(QStringLiteral("old%1.db").arg(++m_n));
        fixture::makeDatabase(
            path,
            {QStringLiteral("CREATE TABLE sites (site_id TEXT, state INTEGER)"),
             QStringLiteral("CREATE TABLE quorvel_steps (run_id TEXT NOT NULL, step_id TEXT NOT NULL, "
                            "started TEXT NOT NULL, ended TEXT, status INTEGER, saved INTEGER NOT NULL DEFAULT 0, "
                            "reason TEXT, objective REAL, model_runs INTEGER, iterations INTEGER, "
                            "PRIMARY KEY (run_id, step_id))"),
             QStringLiteral("INSERT INTO quorvel_steps (run_id, step_id, started, saved) VALUES ('R0', 'S1', 't', 1)")});
        db::Connection con;
        con.setDatabasePath(path);
        con.open();
        QVERIFY(records::beginRun(con.handle(), QStringLiteral("R1"), QStringLiteral("sites"), QStringLiteral("site_id")));
        QVERIFY(con.columnNames(QStringLiteral("quorvel_steps")).contains(QStringLiteral("condition_number")));
        // The old row must still be readable through steps(), although it was written before the
        // new columns existed.
        QCOMPARE(records::steps(con.handle(), QStringLiteral("R0")).size(), 1);
        // Once there, it is not added again.
        records::ensureTables(con.handle());
        QCOMPARE(con.columnNames(QStringLiteral("quorvel_steps")).count(QStringLiteral("condition_number")), 1);
        con.close();
    }

    // A project from before the workers column gets it; its rows keep theirs.
    void stepsTableFromBeforeGetsTheWorkersColumn()
    {
        const QString path = m_dir.filePath(QStringLiteral("old%1.db").arg(++m_n));
        fixture::makeDatabase(
            path,
            {QStringLiteral("CREATE TABLE quorvel_steps (run_id TEXT NOT NULL, step_id TEXT NOT NULL,"
                            " started TEXT NOT NULL, ended TEXT, status INTEGER, saved INTEGER NOT NULL"
                            " DEFAULT 0, reason TEXT, objective REAL, model_runs INTEGER,"
                            " iterations INTEGER, PRIMARY KEY (run_id, step_id))"),
             QStringLiteral("INSERT INTO quorvel_steps (run_id, step_id, started) VALUES ('R0', 'S', 'x')")});
        db::Connection con;
        con.setDatabasePath(path);
        con.open();
        // The first call adds the missing columns; the second must accept a table that already has
        // them.
        records::ensureTables(con.handle());
        records::ensureTables(con.handle());
        const QStringList columns = con.columnNames(QStringLiteral("quorvel_steps"));
        // The newest column comes last, as in a newly created table.
        QVERIFY(columns.endsWith(QStringLiteral("retried_runs")));
        for (const char* added : {"workers", "prior_objective", "stop_reason", "failed_runs"})
            QVERIFY2(columns.contains(QLatin1String(added)), added);
        records::beginStep(con.handle(), QStringLiteral("R1"), QStringLiteral("S"), 3);
        con.close();
        Peer peer(path);
        // quote() turns a NULL into the text NULL; without it the whole joined string for R0 would
        // be NULL. The old row gets no invented worker count, while R1 stores the 3 passed to
        // beginStep.
        QCOMPARE(peer.texts(QStringLiteral("SELECT run_id || '|' || quote(workers) FROM quorvel_steps ORDER BY run_id")),
                 (QStringList {"R0|NULL", "R1|3"}));
    }

    void stepsRecordStatusSavedAndReason()
    {
        db::Connection con;
        con.setDatabasePath(freshProject());
        con.open();
        QSqlDatabase h = con.handle();
        records::beginRun(h, QStringLiteral("R"), QStringLiteral("sites"), QStringLiteral("site_id"));
        records::beginStep(h, QStringLiteral("R"), QStringLiteral("S01"));
        records::beginStep(h, QStringLiteral("R"), QStringLiteral("S02"));
        QList<records::StepRecord> steps = records::steps(h, QStringLiteral("R"));
        QCOMPARE(steps.size(), 2);
        // A step that has begun but not finished has no end time and no status, and counts as
        // unsaved.
        QVERIFY(steps[0].ended.isEmpty());
        QVERIFY(!steps[0].saved);
        QVERIFY(!steps[0].status.has_value());
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"))
                    .match(steps[0].started)
                    .hasMatch());

        records::finishStep(h, QStringLiteral("R"), QStringLiteral("S01"), 0, true, {});
        // No status means there is no exit code to record, as for a killed process; the reason
        // carries the explanation. This stays distinct from status 0.
        records::finishStep(h, QStringLiteral("R"), QStringLiteral("S02"), std::nullopt, false,
                            QStringLiteral("killed by signal 9"));
        steps = records::steps(h, QStringLiteral("R"));
        QCOMPARE(steps[0].status, std::optional<int>(0));
        QVERIFY(steps[0].saved);
        QVERIFY(steps[0].reason.isEmpty());
        QVERIFY(!steps[0].ended.isEmpty());
        QVERIFY(!steps[1].status.has_value());
        QVERIFY(!steps[1].saved);
        QCOMPARE(steps[1].reason, QStringLiteral("killed by signal 9"));

        // A step begun again (a later run of the same id) starts over, unsaved.
        records::beginStep(h, QStringLiteral("R"), QStringLiteral("S01"));
        steps = records::steps(h, QStringLiteral("R"));
        QCOMPARE(steps.size(), 2);
        // The restart replaces the row, so there are still two, but S01 now follows S02: steps are
        // listed by their latest start, not by id.
        QCOMPARE(steps[1].stepId, QStringLiteral("S01"));
        QVERIFY(!steps[1].saved && !steps[1].status && steps[1].ended.isEmpty());

        const records::Summary s = records::summarize(h, QStringLiteral("R"));
        QCOMPARE(s.steps, 2);
        // Failed means not saved: S01 is listed although it has only been restarted and has not
        // ended. The names keep the order of steps().
        QCOMPARE(s.failed, (QStringList {"S02", "S01"}));
        // Other runs' steps are not counted.
        QCOMPARE(records::summarize(h, QStringLiteral("other")).steps, 0);
    }

    // Qt Test pairs this with finishedLine by the _data suffix and runs that slot once per row.
    // The column names and types must match the QFETCH calls there.
    void finishedLine_data()
    {
        QTest::addColumn<int>("steps");
        QTest::addColumn<QStringList>("failed");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("atLimit");
        QTest::newRow("none ran") << 0 << QStringList {} << "list finished" << QStringList {};
        QTest::newRow("all saved") << 40 << QStringList {} << "list finished" << QStringList {};
        QTest::newRow("two failed") << 40 << QStringList {"S07", "S19"}
                                    << "list finished; 2 of 40 steps failed: S07, S19" << QStringList {};
        QTest::newRow("failed and at the limit")
            << 40 << QStringList {"S07", "S19"}
            << "list finished; 2 of 40 steps failed: S07, S19; 1 stopped at the iteration limit: S22"
            << QStringList {"S22"};
        // The total appears only in the failure part, so the 3 steps are not mentioned here.
        QTest::newRow("only at the limit")
            << 3 << QStringList {} << "list finished; 2 stopped at the iteration limit: a, b" << QStringList {"a", "b"};
        // The second list receives only "11"; joined to the first it gives eleven names, one past
        // the limit tested below.
        QStringList ten, eleven;
        for (int i = 1; i <= 11; ++i)
            (i <= 10 ? ten : eleven) << QString::number(i);
        QTest::newRow("ten") << 12 << ten << "list finished; 10 of 12 steps failed: 1, 2, 3, 4, 5, 6, 7, 8, 9, 10"
                             << QStringList {};
        // At most ten names are written out, then an ellipsis, while the count still gives the
        // full 11. The row before it shows that exactly ten need no ellipsis.
        QTest::newRow("eleven") << 12 << (ten + eleven)
                                << "list finished; 11 of 12 steps failed: 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, …"
                                << QStringList {};
    }
    void finishedLine()
    {
        QFETCH(int, steps);
        QFETCH(QStringList, failed);
        QFETCH(QString, line);
        QFETCH(QStringList, atLimit);
        QCOMPARE(records::finishedLine({steps, failed, atLimit}), line);
    }

    void runIdComesFromTheEnvironmentOrTimeAndPid()
    {
        // The variable may be inherited from whoever started the test, so it is cleared before the
        // generated form is checked.
        qunsetenv("QUORVEL_RUN_ID");
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{8}T\\d{6}Z-%1$").arg(QCoreApplication::applicationPid()))
                    .match(records::runId())
                    .hasMatch());
        // Set but empty is no id: refused, not replaced by a made-up one.
        qputenv("QUORVEL_RUN_ID", "");
        QVERIFY_THROWS_EXCEPTION(common::Error, records::runId());
        qputenv("QUORVEL_RUN_ID", "parent-run 7");
        // A given id is used as it stands, space included, so a child process can share its
        // parent's run.
        QCOMPARE(records::runId(), QStringLiteral("parent-run 7"));
        // The environment belongs to the whole process, so the value would otherwise reach later
        // tests.
        qunsetenv("QUORVEL_RUN_ID");
    }

    void failuresAreErrors()
    {
        db::Connection con;
        // Nothing here calls beginRun or ensureTables, so steps() meets a project without its
        // table. It must throw rather than return an empty list, which would look like a run
        // without steps.
        con.setDatabasePath(freshProject());
        con.open();
        // The run's table missing: the steps cannot be read.
        QVERIFY_THROWS_EXCEPTION(common::Error, records::steps(con.handle(), QStringLiteral("R")));
    }
};

// Supplies main() with a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in a source file, not a header.
QTEST_GUILESS_MAIN(TstStepRecords)
#include "tst_steprecords.moc"
