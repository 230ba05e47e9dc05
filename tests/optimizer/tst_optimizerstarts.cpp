// optimizer.exe with STARTS= and WARM=: a project whose one parameter has two
// minima, the model a sqlite3 statement on the project.

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "tests/support/files.h"
#include "tests/support/programs.h"

#include <cmath>

class TstOptimizerStarts : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void startsFindTheBetterMinimum();
    void workersGiveTheSameStarts();
    void warmStart_data();
    void warmStart();
    void warmStartInAnotherBasin();

private:
    void exec(const QString& sql);
    QStringList column(const QString& sql);
    int fit(const QStringList& extra, const QString& step, QString* out = nullptr, bool withRunId = true);
    double aval() { return column("SELECT AVAL FROM parm_int").value(0).toDouble(); }

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_db;
};

void TstOptimizerStarts::initTestCase()
{
    QVERIFY(QFile::exists(QCoreApplication::applicationDirPath() + "/optimizer.exe"));
    QVERIFY2(!QStandardPaths::findExecutable("sqlite3").isEmpty(), "the sqlite3 program runs the test's model");
}

// y = 4 at x = 0 against a^2, y = 1 at x = 1 against a / 2: the minimum at
// a = 2, a worse one near a = -2 where IVAL starts.
void TstOptimizerStarts::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_db = m_dir->filePath("p.sqlite");
    exec("CREATE TABLE parm_int (FNAME TEXT, PNAME TEXT, MINIMUM REAL, MAXIMUM REAL, IVAL REAL, STEP REAL, "
         "SELECTION INTEGER, alias TEXT, AVAL REAL, error REAL)");
    exec("INSERT INTO parm_int VALUES ('m', 'a', -5, 5, -3, 0.1, 1, 'A', NULL, NULL)");
    exec("CREATE TABLE fit (x REAL, y REAL, sim REAL)");
    exec("INSERT INTO fit VALUES (0, 4, NULL), (1, 1, NULL)");
    exec("CREATE TABLE runs (a REAL)"); // where the model ran, one row a run
    exec("CREATE TABLE quorvel_steps (run_id TEXT NOT NULL, step_id TEXT NOT NULL, started TEXT NOT NULL, ended TEXT, "
         "status INTEGER, saved INTEGER NOT NULL DEFAULT 0, reason TEXT, objective REAL, model_runs INTEGER, "
         "iterations INTEGER, PRIMARY KEY (run_id, step_id))");
    exec("INSERT INTO quorvel_steps (run_id, step_id, started) VALUES ('R1', 'S1', 't'), ('R1', 'S2', 't'), "
         "('R1', 'S3', 't')");
    QFile model(m_dir->filePath("model.sh"));
    QVERIFY(model.open(QIODevice::WriteOnly));
    model.write("#!/bin/sh\nexec sqlite3 p.sqlite \"UPDATE fit SET sim = CASE WHEN x = 0 THEN "
                "(SELECT AVAL FROM parm_int) * (SELECT AVAL FROM parm_int) ELSE 0.5 * (SELECT AVAL FROM parm_int) "
                "END; INSERT INTO runs SELECT AVAL FROM parm_int\"\n");
    model.close();
    model.setPermissions(model.permissions() | QFileDevice::ExeOwner);
}

void TstOptimizerStarts::exec(const QString& sql)
{
    const fixture::Ended e = fixture::runProgram({.program = QStringLiteral("sqlite3"), .arguments = {m_db, sql}});
    QVERIFY2(e.exitedWith(0), qPrintable(QString::fromUtf8(e.err) + ": " + sql));
}

QStringList TstOptimizerStarts::column(const QString& sql)
{
    const fixture::Ended e = fixture::runProgram({.program = QStringLiteral("sqlite3"), .arguments = {m_db, sql}});
    QStringList rows = QString::fromUtf8(e.out).split('\n');
    rows.removeAll(QString());
    return rows;
}

int TstOptimizerStarts::fit(const QStringList& extra, const QString& step, QString* out, bool withRunId)
{
    QStringList words {"DB=" + m_db,
                       "RT=fit",
                       "CD=",
                       "OB=y",
                       "OV=?",
                       "MO=sim",
                       "IX=x",
                       "NX=200",
                       "KR=1e-10",
                       "RS_t",
                       "RF=" + m_dir->filePath("model.sh")};
    words << extra << "GO";
    fixture::Program program {.program = QCoreApplication::applicationDirPath() + "/optimizer.exe",
                              .arguments = words,
                              .folder = m_dir->path(),
                              .timeoutMs = 120000};
    if (withRunId)
        program.environment = {"QUORVEL_RUN_ID=R1", "QUORVEL_STEP_ID=" + step};
    else
        program.unset = {"QUORVEL_RUN_ID", "QUORVEL_STEP_ID"};
    const fixture::Ended p = fixture::runProgram(program);
    if (out)
        *out = QString::fromUtf8(p.out + p.err);
    return p.status();
}

// One descent stops near -2; STARTS= screens the bounds and keeps the better
// minimum; every descent is stored and the step's runs count the screen's.
void TstOptimizerStarts::startsFindTheBetterMinimum()
{
    QString out;
    QCOMPARE(fit({}, "S1", &out), 0);
    QVERIFY2(std::abs(aval() + 2.0) < 0.1, qPrintable(out));
    QCOMPARE(column("SELECT count(*) FROM sqlite_master WHERE name = 'quorvel_starts'"), QStringList {"0"});

    // The descents' table as an earlier version made it: it gains the column for descents that stop on another's path.
    exec("CREATE TABLE quorvel_starts (run_id TEXT NOT NULL, step_id TEXT NOT NULL, start INTEGER NOT NULL, "
         "origin TEXT NOT NULL, objective_start REAL, objective_end REAL, model_runs INTEGER, iterations INTEGER, "
         "parameters TEXT NOT NULL, chosen INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (run_id, step_id, start))");
    QCOMPARE(fit({"STARTS=4"}, "S2", &out), 0);
    QVERIFY2(std::abs(aval() - 2.0) < 1e-6, qPrintable(out));
    const QStringList rows = column("SELECT start, origin, chosen, model_runs FROM quorvel_starts WHERE step_id = 'S2' "
                                    "ORDER BY start");
    QVERIFY2(rows.size() >= 2, qPrintable(rows.join(';')));
    QVERIFY(rows[0].startsWith("1|IVAL|0|"));
    QCOMPARE(column("SELECT origin FROM quorvel_starts WHERE step_id = 'S2' AND chosen = 1"), QStringList {"screen"});
    QCOMPARE(column("SELECT count(*) FROM quorvel_starts WHERE step_id = 'S2' AND parameters LIKE '{\"a\":%'"),
             QStringList {QString::number(rows.size())});
    // The screen's 16 runs and each descent's are in the step's count.
    const int described = column("SELECT sum(model_runs) FROM quorvel_starts WHERE step_id = 'S2'").value(0).toInt();
    const int counted = column("SELECT model_runs FROM quorvel_steps WHERE step_id = 'S2'").value(0).toInt();
    QVERIFY2(counted >= described + 16 && counted <= described + 17,
             qPrintable(QString("%1 %2").arg(counted).arg(described)));
    QVERIFY(out.contains(QString("%1 model runs").arg(counted)));
    // A later descent that came to an earlier one's path stopped there, and says which.
    const QStringList followers = column("SELECT start || '|' || follows FROM quorvel_starts WHERE step_id = 'S2' AND "
                                         "follows IS NOT NULL AND follows < start AND chosen = 0");
    QVERIFY2(!followers.isEmpty(), qPrintable(rows.join(';')));
    QCOMPARE(column("SELECT count(*) FROM quorvel_starts WHERE follows IS NOT NULL").value(0).toInt(), followers.size());
    const QStringList first = followers.first().split('|');
    const QString log = QString::fromUtf8(fixture::readAll(m_dir->filePath("optimizer.log")));
    QVERIFY2(log.contains(QRegularExpression(
                 QString("descent %1 from screen: .*stopped on descent %2's path").arg(first[0], first[1]))),
             qPrintable(log));
}

// WORKERS=1 and WORKERS=2 run the same screen and descents, bit for bit.
void TstOptimizerStarts::workersGiveTheSameStarts()
{
    const QString start = m_db + ".start";
    QVERIFY(QFile::copy(m_db, start));
    QStringList seen;
    for (const QString workers : {"WORKERS=1", "WORKERS=2"}) {
        QFile::remove(m_db);
        QVERIFY(QFile::copy(start, m_db));
        QString out;
        QCOMPARE(fit({"STARTS=4", workers}, "S1", &out), 0);
        seen << (column("SELECT quote(AVAL) || '|' || quote(error) FROM parm_int")
                 + column("SELECT start || origin || quote(objective_start) || quote(objective_end) || model_runs || "
                          "iterations || parameters || chosen FROM quorvel_starts ORDER BY start")
                 + column("SELECT iteration || quote(objective) || parameters FROM quorvel_iterations "
                          "ORDER BY iteration"))
                    .join('\n');
    }
    QVERIFY(seen[0].count('\n') > 3);
    QCOMPARE(seen[1], seen[0]);
}

void TstOptimizerStarts::warmStart_data()
{
    QTest::addColumn<QString>("label");   // what the saved step's estimate is called
    QTest::addColumn<bool>("runId");      // whether the optimizer has the run's id
    QTest::addColumn<QString>("origin");  // the descent's start, as quorvel_starts records it
    QTest::addColumn<double>("expected"); // AVAL
    QTest::newRow("neighbour taken") << "a" << true << "warm" << 2.0;
    QTest::newRow("no matching label") << "b" << true << "IVAL" << -2.0;
    QTest::newRow("no run id") << "a" << false << "" << -2.0;
}

// The step saved before starts near 2; WARM=1 starts there where it can,
// else from IVAL as without the key.
void TstOptimizerStarts::warmStart()
{
    QFETCH(QString, label);
    QFETCH(bool, runId);
    QFETCH(QString, origin);
    QFETCH(double, expected);
    exec("UPDATE parm_int SET IVAL = 1.5");
    exec("UPDATE fit SET y = 1.2 WHERE x = 1"); // neither treatment fits exactly
    QCOMPARE(fit({}, "S1"), 0);
    exec("UPDATE quorvel_steps SET saved = 1 WHERE step_id = 'S1'");
    exec(QString("UPDATE quorvel_estimates SET parameter = '%1'").arg(label));
    exec("UPDATE parm_int SET IVAL = -3");
    exec("UPDATE fit SET y = 1.1 WHERE x = 1"); // this treatment's minimum lies a little off the neighbour's
    exec("DELETE FROM runs");
    QString out;
    QCOMPARE(fit({"WARM=1"}, "S2", &out, runId), 0);
    QVERIFY2(std::abs(aval() - expected) < 0.1, qPrintable(out));
    QCOMPARE(column("SELECT origin FROM quorvel_starts WHERE step_id = 'S2'"),
             origin.isEmpty() ? QStringList() : QStringList {origin});
    // IVAL and the neighbour's values are run once each: the descent takes the answer it already has.
    const QString runsAt = "SELECT count(*) FROM runs WHERE abs(a - (%1)) < 1e-12";
    QCOMPARE(column(runsAt.arg(-3)), QStringList {"1"});
    const QString saved = column("SELECT quote(value) FROM quorvel_estimates WHERE step_id = 'S1'").value(0);
    QCOMPARE(column(runsAt.arg(saved)), QStringList {origin == "warm" ? "1" : "0"});
    if (runId)
        QCOMPARE(column("SELECT count(*) FROM runs"),
                 column("SELECT model_runs FROM quorvel_steps WHERE step_id = 'S2'"));
}

// The neighbour ended at a = -2 on data whose minimum lies there; this step's
// data put the minimum at 2. Its values are still better than IVAL's and are
// taken, but the descent from them ends near -2, far above the neighbour's
// objective: a descent from IVAL follows and is kept.
void TstOptimizerStarts::warmStartInAnotherBasin()
{
    exec("UPDATE fit SET y = -1 WHERE x = 1");
    QCOMPARE(fit({}, "S1"), 0);
    QVERIFY(std::abs(aval() + 2.0) < 1e-6);
    exec("UPDATE quorvel_steps SET saved = 1 WHERE step_id = 'S1'");
    exec("UPDATE fit SET y = 1 WHERE x = 1");
    exec("UPDATE parm_int SET IVAL = 4.5");
    exec("DELETE FROM runs");
    QString out;
    QCOMPARE(fit({"WARM=1"}, "S2", &out), 0);
    QVERIFY2(std::abs(aval() - 2.0) < 1e-6, qPrintable(out));
    QCOMPARE(column("SELECT start || '|' || origin || '|' || chosen FROM quorvel_starts WHERE step_id = 'S2' "
                    "ORDER BY start"),
             (QStringList {"1|warm|0", "2|IVAL|1"}));
    QCOMPARE(column("SELECT count(*) FROM runs WHERE abs(a - 4.5) < 1e-12"), QStringList {"1"});
    QCOMPARE(column("SELECT count(*) FROM runs"), column("SELECT model_runs FROM quorvel_steps WHERE step_id = 'S2'"));

    // With the neighbour's own data the warm descent ends where it did: no second descent.
    exec("UPDATE fit SET y = -1 WHERE x = 1");
    QCOMPARE(fit({"WARM=1"}, "S3", &out), 0);
    QVERIFY2(std::abs(aval() + 2.0) < 1e-6, qPrintable(out));
    QCOMPARE(column("SELECT origin FROM quorvel_starts WHERE step_id = 'S3'"), QStringList {"warm"});
}

QTEST_GUILESS_MAIN(TstOptimizerStarts)
#include "tst_optimizerstarts.moc"
