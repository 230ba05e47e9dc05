// project::Database on real files: the read-only open behind a killed writer,
// the backup, and the check of a step's condition.

#include "tests/support/sqlscript.h"
#include "project/database.h"
#include "project/resultquery.h"

#include <QTemporaryDir>
#include <QtTest>

// Runs the project's database classes against real SQLite files in a temporary folder that is
// removed with the test object. A helper builds a results table of two rows, and the tests open
// that file, back it up or put a query condition through the check. Expected failures arrive as
// common::Error, so those tests catch it and compare the message text. Tests that build a project
// give it a file name of their own, because the helper's CREATE TABLE cannot run twice on one
// file.
class TestDatabase : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    QString project(const QString& name)
    {
        const QString path = m_dir.filePath(name);
        fixture::runSql(path,
                        {QStringLiteral("CREATE TABLE results (site TEXT, obs REAL, sim REAL)"),
                         QStringLiteral("INSERT INTO results VALUES ('a', 1, 2), ('b', 3, 4)")});
        return path;
    }

private slots:
    // A writer killed mid-transaction left a hot journal: the read-only open
    // rolls it back and reads the last committed state.
    void readOnlyOpenAfterKilledWriter()
    {
        const QString path = project(QStringLiteral("killed.sqlite"));
        fixture::leaveInterruptedWrite(path);
        project::Database db(path, project::Database::Mode::ReadOnly);
        QVERIFY(db.hasTable(QStringLiteral("results")));
        QVERIFY(!db.hasTable(QStringLiteral("interrupted")));
        QCOMPARE(db.columns(QStringLiteral("results")), (QStringList {"site", "obs", "sim"}));
    }

    void backupCopiesTheCommittedState()
    {
        const QString path = project(QStringLiteral("source.sqlite"));
        const QString copy = m_dir.filePath(QStringLiteral("copy.sqlite"));
        project::backupDatabase(path, copy);
        project::Database db(copy, project::Database::Mode::ReadOnly);
        // The columns are REAL, so the inserted integers come back with a decimal point: 'a', 1
        // and 2 join to a1.02.0, and the comma separates the two rows.
        project::Statement q(db, QStringLiteral("SELECT group_concat(site || obs || sim, ',') FROM results"));
        QVERIFY(q.step());
        QCOMPARE(q.text(0), QStringLiteral("a1.02.0,b3.04.0"));
    }

    void openFailureNamesTheFile_data()
    {
        QTest::addColumn<int>("use");
        QTest::addColumn<QString>("start");
        // The two uses differ in the parentheses around the path. The expected text stops after
        // the colon because the reason that follows it is not compared.
        QTest::newRow("copy") << int(project::Database::Use::Copy) << QStringLiteral("cannot open the database (%1): ");
        QTest::newRow("step") << int(project::Database::Use::Step) << QStringLiteral("cannot open the database %1: ");
    }
    void openFailureNamesTheFile()
    {
        QFETCH(int, use);
        QFETCH(QString, start);
        const QString missing = m_dir.filePath(QStringLiteral("missing.sqlite"));
        try {
            project::Database db(missing, project::Database::Mode::ReadWrite, project::Database::Use(use));
            QFAIL("opened a file that is not there");
        } catch (const common::Error& e) {
            QVERIFY2(e.message().startsWith(start.arg(missing)), qPrintable(e.message()));
            QCOMPARE(e.kind(), common::Error::Kind::Database);
        }
        // SQLite can create a missing file when it opens one for writing, so the failed ReadWrite
        // open must also leave nothing behind.
        QVERIFY(!QFile::exists(missing));
    }

    void conditionCheck_data()
    {
        QTest::addColumn<QString>("condition");
        QTest::addColumn<QString>("error");
        QTest::newRow("plain") << QStringLiteral("site = 'a'") << QString();
        QTest::newRow("trailing comment") << QStringLiteral("site = 'a' -- the first") << QString();
        // Put between parentheses, this text closes the first one and opens another, which makes
        // two well-formed statements. A syntax error alone would therefore not stop it.
        QTest::newRow("second statement") << QStringLiteral("1) ; DELETE FROM results WHERE (1")
                                          << QStringLiteral("CD= holds more than one SQL statement");
        QTest::newRow("unknown field") << QStringLiteral("nosuch = 1")
                                       << QStringLiteral("CD=nosuch = 1: no such column: nosuch");
    }
    void conditionCheck()
    {
        QFETCH(QString, condition);
        QFETCH(QString, error);
        const QString path = project(
            QStringLiteral("condition-%1.sqlite").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')));
        project::Database db(path, project::Database::Mode::ReadOnly, project::Database::Use::Step);
        const project::ResultQuery query {QStringLiteral("results"), condition, QStringLiteral("obs"),
                                          QStringLiteral("sim"),     {},        {}};
        try {
            project::checkResultQuery(db, query);
            // Reached when the check throws nothing, so a row that expects an error fails here and
            // a row with an empty error passes.
            QCOMPARE(QString(), error);
        } catch (const common::Error& e) {
            QCOMPARE(e.message(), error);
        }
    }
};

QTEST_GUILESS_MAIN(TestDatabase)
#include "tst_database.moc"
