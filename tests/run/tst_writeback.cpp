/*
 * Checks run::writeBack(), which copies a finished step's results from parm_int into that step's
 * rows of master_int. It runs two updates, first the values and then the errors, and both take
 * effect or neither does. The two statements are also recorded as files in the current directory,
 * so every test works inside its own temporary folder. Around this, the tests cover the
 * statement's text, the quoting of the ID, and the check that each parameter of the step still has
 * its parm_int row.
 */
#include "run/writeback.h"

#include "db/connection.h"
#include "common/error.h"
#include "db/query.h"
#include "tests/support/files.h"
#include "tests/support/runfixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

QByteArray readAll(const QString& path)
{
    return fixture::readAll(path, "<missing>");
}

} // namespace

class TstWriteBack : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs init() before and cleanup() after each test function, so no test sees the
    // tables or record files of another.
    void init();
    void cleanup();
    void statementLines();
    void literal_data();
    void literal();
    void copiesOnlyLeftValues();
    void noPartnerChangesNothing();
    void failingSecondStatementUndoesTheFirst();

private:
    // The current directory belongs to the whole process, so it is kept here and put back in
    // cleanup().
    QString m_oldCurrent;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<FixtureDb> m_fx;
    std::unique_ptr<db::Connection> m_con;
    std::unique_ptr<db::Query> m_writeBackQuery;
};

void TstWriteBack::init()
{
    m_oldCurrent = QDir::currentPath();
    m_dir = std::make_unique<QTemporaryDir>();
    // writeBack() puts its record files into the current directory; without this change they would
    // land wherever the test was started.
    QVERIFY(QDir::setCurrent(m_dir->path()));
    const QString path = m_dir->filePath("p.sqlite");
    m_fx = std::make_unique<FixtureDb>(path);
    // Two steps with three parameters each make six rows in master_int, the number the failure
    // tests count.
    QVERIFY(m_fx->createProject({11, 12}, {0, 0}));
    // Earlier results that the optimizer's nulls must not erase.
    QVERIFY(m_fx->exec("UPDATE master_int SET aVAL = 5, error = 0.7"));
    m_con = std::make_unique<db::Connection>();
    m_con->setDatabasePath(path);
    m_con->open();
    m_writeBackQuery = std::make_unique<db::Query>(*m_con, "writeBackQuery");
}

void TstWriteBack::cleanup()
{
    // The order matters: the query goes before its connection, and the process leaves the
    // temporary folder before it is deleted, since some systems refuse to remove a current
    // directory.
    m_writeBackQuery.reset();
    m_con.reset();
    m_fx.reset();
    QDir::setCurrent(m_oldCurrent);
    m_dir.reset();
}

void TstWriteBack::statementLines()
{
    // A quote inside the control field's name must be doubled to stay part of the identifier:
    // site"id becomes "site""id". The last argument goes in as it stands, so it can be a
    // placeholder or a finished literal.
    const QStringList lines = run::writeBackStatement("aVAL", "AVAL", "site\"id", "?");
    QCOMPARE(lines,
             (QStringList {"UPDATE master_int SET aVAL = p.AVAL FROM parm_int AS p"
                           " WHERE p.SELECTION = master_int.SELECTION AND p.PNAME = master_int.PNAME",
                           " AND p.FNAME = master_int.FNAME AND p.AVAL IS NOT NULL AND master_int.\"site\"\"id\" = ?"}));
}

void TstWriteBack::literal_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("expected");
    QTest::newRow("number") << "17"
                            << "'17'";
    // Each single quote inside the value is doubled, so it can't end the literal early.
    QTest::newRow("quote doubled") << "O'Brien's"
                                   << "'O''Brien''s'";
    QTest::newRow("empty") << ""
                           << "''";
}

void TstWriteBack::literal()
{
    QFETCH(QString, value);
    QFETCH(QString, expected);
    QCOMPARE(run::sqlStringLiteral(value), expected);
}

void TstWriteBack::copiesOnlyLeftValues()
{
    // The optimizer left values for p0 and p1, an error for p0 only (p1 ended
    // at a bound); the staged rows match step 12's parameters too, which must
    // stay untouched. Value and error travel as a pair: p1's old error goes.
    QVERIFY(m_fx->exec("INSERT INTO parm_int (FNAME, PNAME, SELECTION, AVAL, error) VALUES"
                       " ('f', 'p0', 1, 1.5, 0.25), ('f', 'p1', 1, 2.5, NULL), ('f', 'p2', 1, NULL, NULL),"
                       " ('g', 'p0', 1, 99, 99), ('f', 'p0', 2, 98, 98)"));
    FakeHost host;
    const run::WriteBackCounts counts = run::writeBack(host, *m_con, *m_writeBackQuery, "site_id", "11");
    // The counts are updated rows, not values that are present. p1 has a null error, but its AVAL
    // is set, so its row counts in both: 2 and 2.
    QCOMPARE(counts.values, 2);
    QCOMPARE(counts.errors, 2);
    const QList<LogLine> expected {{" step 11 finished; 2 parameter records saved", true},
                                   {" step 11 finished; 2 parameter errors saved", true}};
    QCOMPARE(host.logged, expected);

    const auto rows = m_fx->rows("SELECT site_id, PNAME, aVAL, error FROM master_int ORDER BY site_id, PNAME");
    // p2 has no AVAL and keeps 5 and 0.7. The 99 and 98 must appear nowhere, as their FNAME or
    // SELECTION matches no parameter, and step 12 stays as it was.
    const QList<QVariantList> want {{11, "p0", 1.5, 0.25}, {11, "p1", 2.5, QVariant()}, {11, "p2", 5.0, 0.7},
                                    {12, "p0", 5.0, 0.7},  {12, "p1", 5.0, 0.7},        {12, "p2", 5.0, 0.7}};
    QCOMPARE(rows.size(), want.size());
    for (int i = 0; i < want.size(); ++i) {
        QCOMPARE(rows[i][0].toInt(), want[i][0].toInt());
        QCOMPARE(rows[i][1].toString(), want[i][1].toString());
        QCOMPARE(rows[i][2].toDouble(), want[i][2].toDouble());
        QCOMPARE(rows[i][3].isNull(), want[i][3].isNull());
        QCOMPARE(rows[i][3].toDouble(), want[i][3].toDouble());
    }

    // The records: two lines each, the ID written in, in the current directory.
    QCOMPARE(readAll(m_dir->filePath("update_pres1.sql")),
             QByteArray("UPDATE master_int SET aVAL = p.AVAL FROM parm_int AS p"
                        " WHERE p.SELECTION = master_int.SELECTION AND p.PNAME = master_int.PNAME\r\n"
                        " AND p.FNAME = master_int.FNAME AND p.AVAL IS NOT NULL"
                        " AND master_int.\"site_id\" = '11'\r\n"));
    // The second record differs only in what it sets. It filters on AVAL too, not on error, and
    // this is what lets a null error replace an old one.
    QCOMPARE(readAll(m_dir->filePath("update_pres2.sql")),
             QByteArray("UPDATE master_int SET error = p.error FROM parm_int AS p"
                        " WHERE p.SELECTION = master_int.SELECTION AND p.PNAME = master_int.PNAME\r\n"
                        " AND p.FNAME = master_int.FNAME AND p.AVAL IS NOT NULL"
                        " AND master_int.\"site_id\" = '11'\r\n"));
}

// A parameter without its parm_int row (the rows of another step are no
// partners): nothing is saved, and the step is told why.
void TstWriteBack::noPartnerChangesNothing()
{
    // p1 is staged under SELECTION 2 while its master row has 1, so it has no partner. p0 and p2
    // do match, yet they must not be saved either.
    QVERIFY(m_fx->exec("INSERT INTO parm_int (FNAME, PNAME, SELECTION, AVAL, error) VALUES"
                       " ('f', 'p0', 1, 1.5, 0.25), ('f', 'p1', 2, 2.5, 0.5), ('f', 'p2', 1, 3.5, 0.5)"));
    FakeHost host;
    try {
        run::writeBack(host, *m_con, *m_writeBackQuery, "site_id", "11");
        QFAIL("a parameter without its parm_int row was written back");
    } catch (const common::Error& e) {
        QCOMPARE(QString::fromUtf8(e.what()),
                 QStringLiteral("parm_int holds no row for p1 (FNAME f, SELECTION 1), where the step staged one"));
    }
    QVERIFY(host.logged.isEmpty());
    // All six rows still hold their earlier results, and no record file was written: the check for
    // partners comes before both.
    QCOMPARE(m_fx->scalar("SELECT count(*) FROM master_int WHERE aVAL = 5 AND error = 0.7").toInt(), 6);
    QVERIFY(!QFile::exists(m_dir->filePath("update_pres1.sql")));
}

void TstWriteBack::failingSecondStatementUndoesTheFirst()
{
    // All three parameters have their row, so the partner check passes and the failure can come
    // from the statements themselves.
    QVERIFY(m_fx->exec("INSERT INTO parm_int (FNAME, PNAME, SELECTION, AVAL, error) VALUES ('f', 'p0', 1, 1.5, 0.25),"
                       " ('f', 'p1', 1, NULL, NULL), ('f', 'p2', 1, NULL, NULL)"));
    // Only the second update reads this column, so the first one runs and then has to be undone.
    QVERIFY(m_fx->exec("ALTER TABLE parm_int DROP COLUMN error"));
    FakeHost host;
    try {
        run::writeBack(host, *m_con, *m_writeBackQuery, "site_id", "11");
        QFAIL("no error for a parm_int without error");
    } catch (const common::Error& e) {
        QVERIFY2(e.message().contains("error"), qPrintable(e.message()));
    }
    QVERIFY(host.logged.isEmpty());
    // Had the first update stayed, p0 of step 11 would hold 1.5 and the count would be 5.
    QCOMPARE(m_fx->scalar("SELECT count(*) FROM master_int WHERE aVAL = 5").toInt(), 6);
    // No transaction is left open: the next write-back goes through.
    QVERIFY(m_fx->exec("ALTER TABLE parm_int ADD COLUMN error REAL"));
    // The same connection and query are used again. Only p0 has an AVAL, so one value is saved.
    QCOMPARE(run::writeBack(host, *m_con, *m_writeBackQuery, "site_id", "11").values, 1);
    QCOMPARE(m_fx->scalar("SELECT aVAL FROM master_int WHERE site_id = 11 AND PNAME = 'p0'").toDouble(), 1.5);
}

QTEST_GUILESS_MAIN(TstWriteBack)
#include "tst_writeback.moc"
