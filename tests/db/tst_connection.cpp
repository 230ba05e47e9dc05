/*
 * Runs db::Connection against real files in a temporary folder: what it opens, how it words a
 * refusal, which locks it holds, and what becomes of it and its queries when it is closed, reused
 * or destroyed. One project database is built first and shared by the later tests, so a test that
 * changes a value there has to leave it as it was. Tests make their own connection, give it a
 * path, and either call open() or let the first use open it. A fixture::Peer on the same file
 * shows the locks and the committed data from outside that connection.
 */
#include "db/connection.h"
#include "common/error.h"
#include "db/query.h"
#include "tests/support/dbfixture.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using fixture::Peer;

class TstConnection : public QObject {
    Q_OBJECT

private:
    // Owns everything the tests write under path(); the folder goes away with this object. Files
    // made here stay for the whole run, so each test that adds one needs a name of its own.
    QTemporaryDir m_dir;
    QString m_db;

    QString path(const QString& name) const { return m_dir.filePath(name); }

    // Turns a refusal into text the tests can search. An empty result means open() went through;
    // an exception of another type is not caught here and fails the test.
    static QString openError(db::Connection& con)
    {
        try {
            con.open();
        } catch (const common::Error& e) {
            return e.message();
        }
        return {};
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_db = path(QStringLiteral("project.db"));
        // S01 and S03 share trtmnt_id 7, which gives the update counts of 2 further down. The
        // tables are created out of alphabetical order, and the view, the index and SQLite's own
        // sqlite_sequence are there so that the table listing has something to sort, include and
        // leave out.
        fixture::makeDatabase(
            m_db,
            {
                QStringLiteral("CREATE TABLE sites (site_id TEXT, state INTEGER, trtmnt_id INTEGER, trtmnt TEXT)"),
                QStringLiteral(
                    "INSERT INTO sites VALUES ('S01', 0, 7, 'wheat'), ('S02', -99, 8, 'rye'), ('S03', 0, 7, 'oats')"),
                QStringLiteral("CREATE TABLE b_second (x)"),
                QStringLiteral("CREATE TABLE A_first (id INTEGER PRIMARY KEY AUTOINCREMENT, y)"),
                QStringLiteral("INSERT INTO A_first (y) VALUES (1)"), // makes sqlite_sequence
                QStringLiteral("CREATE VIEW v_sites AS SELECT site_id, state FROM sites"),
                QStringLiteral("CREATE INDEX idx_state ON sites(state)"),
            });
    }

    void openListsTablesAndViews()
    {
        db::Connection con;
        // The spy is attached before the first open(), since it counts only signals sent after it
        // exists.
        QSignalSpy connected(&con, &db::Connection::afterConnect);
        con.setDatabasePath(m_db);
        QVERIFY(!con.isOpen());
        con.open();
        QVERIFY(con.isOpen());
        QCOMPARE(connected.count(), 1);
        con.open(); // already open: nothing happens
        QCOMPARE(connected.count(), 1);
        // Sorted by name, not in order of creation (sites, b_second, A_first). The view is listed
        // beside the tables; idx_state and sqlite_sequence are not.
        QCOMPARE(con.tableNames(),
                 (QStringList {QStringLiteral("A_first"), QStringLiteral("b_second"), QStringLiteral("sites"),
                               QStringLiteral("v_sites")}));
    }

    void columnNamesInOrder()
    {
        db::Connection con;
        con.setDatabasePath(m_db);
        // No open() comes first: asking for columns opens the connection. The table is found
        // whatever the case of its name, while the column names come back as they were declared.
        QCOMPARE(con.columnNames(QStringLiteral("SITES")),
                 (QStringList {QStringLiteral("site_id"), QStringLiteral("state"), QStringLiteral("trtmnt_id"),
                               QStringLiteral("trtmnt")}));
        QCOMPARE(con.columnNames(QStringLiteral("v_sites")),
                 (QStringList {QStringLiteral("site_id"), QStringLiteral("state")}));
        try {
            // The call must throw, otherwise QFAIL on the next line ends the test. The message has
            // to name the table that was asked for.
            con.columnNames(QStringLiteral("nope"));
            QFAIL("a missing table must fail");
        } catch (const common::Error& e) {
            QVERIFY2(e.message().contains(QStringLiteral("nope")), qPrintable(e.message()));
        }
    }

    void badFiles_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content"); // "<dir>" makes a folder, "<none>" nothing
        QTest::addColumn<QStringList>("reason");

        // The explicit length 16 keeps the zero byte after the 15 visible characters, which a
        // plain C string conversion would cut off. With the 4 bytes before and 200 after, the file
        // is 220 bytes long.
        const QByteArray jet = QByteArray::fromHex("00010000") + QByteArray("Standard Jet DB\0", 16)
            + QByteArray(200, 'x');
        const QByteArray ace = QByteArray::fromHex("00010000") + QByteArray("Standard ACE DB\0", 16)
            + QByteArray(200, 'x');
        const QStringList access {QStringLiteral("Access"), QStringLiteral("SQLite")};

        QTest::newRow("missing") << "missing.db" << QByteArray("<none>") << QStringList {"does not exist"};
        QTest::newRow("missing mdb") << "missing.mdb" << QByteArray("<none>") << QStringList {"does not exist"};
        QTest::newRow("folder") << "folder.db" << QByteArray("<dir>") << QStringList {"folder"};
        QTest::newRow("empty") << "empty.db" << QByteArray() << QStringList {"empty"};
        QTest::newRow("text") << "notes.db" << QByteArray("hello, world\n") << QStringList {"not a SQLite database"};
        // Neither the extension's case nor the content saves this file: it is no SQLite database,
        // so the .MDB ending decides the message. A real SQLite file with such an ending opens, as
        // sqliteFileWithAccessExtensionOpens shows.
        QTest::newRow("mdb by extension") << "old.MDB" << QByteArray("whatever is inside") << access;
        QTest::newRow("accdb by extension") << "old.accdb" << QByteArray(300, '\0') << access;
        QTest::newRow("jet header") << "renamed.dat" << jet << access;
        QTest::newRow("ace header") << "renamed.bin" << ace << access;
        // 16 header bytes and 4080 of filler make 4096. The header is right, so the header check
        // has nothing to report and the failure comes from opening. The empty reason list says
        // that no wording is expected and makes badFiles leave out its checkDatabaseFile step.
        QTest::newRow("damaged sqlite") << "damaged.db"
                                        << (QByteArray("SQLite format 3\0", 16) + QByteArray(4080, '\x7f'))
                                        << QStringList {};
    }

    void badFiles()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(QStringList, reason);

        // A folder per row, so that the listing taken below holds this row's file and nothing
        // else.
        QTemporaryDir dir;
        const QString file = dir.filePath(name);
        if (content == "<dir>") {
            QVERIFY(QDir().mkdir(file));
        } else if (content != "<none>") {
            // f lives only in this block; leaving it flushes and closes the file before the
            // connection looks at it.
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        // Taken after the row's file is made and compared after the failed open. SQLite creates a
        // missing file when it opens one for writing, so without a check beforehand "missing.db"
        // would appear here as a new empty database.
        const QStringList before = fixture::filesIn(dir.path());

        db::Connection con;
        con.setDatabasePath(file);
        const QString message = openError(con);
        QVERIFY2(!message.isEmpty(), "opening must fail");
        QVERIFY2(message.contains(QDir::toNativeSeparators(file)), qPrintable(message));
        for (const QString& r : reason)
            QVERIFY2(message.contains(r), qPrintable(message));
        QVERIFY(!con.isOpen());
        QCOMPARE(fixture::filesIn(dir.path()), before); // nothing created

        // The file check reads the header only; damage beyond it shows when opening.
        if (!reason.isEmpty())
            QVERIFY_THROWS_EXCEPTION(common::Error, db::Connection::checkDatabaseFile(file));
    }

    void realAccessFileIsNamed()
    {
        // The macro has to expand to a string literal, because it is joined to the rest of the
        // path at compile time.
        const QString source = QStringLiteral(QUORVEL_TEST_DATA_DIR "/access/calib_project.mdb");
        if (!QFile::exists(source))
            QSKIP("no Access sample file beside the project");
        // Known by its header even under another name.
        const QString copy = path(QStringLiteral("calib_project.sqlite"));
        // QFile::copy does not overwrite and returns false when the target exists, so the copy's
        // name must not be used by another test in m_dir.
        QVERIFY(QFile::copy(source, copy));
        db::Connection con;
        con.setDatabasePath(copy);
        const QString message = openError(con);
        QVERIFY2(message.contains(QStringLiteral("Microsoft Access database")), qPrintable(message));
        QVERIFY2(message.contains(QStringLiteral("SQLite project databases")), qPrintable(message));
    }

    void emptyPathIsAnError()
    {
        db::Connection con;
        // With no path set, both ways in fail: open() itself and handle(), which would otherwise
        // open the connection on demand.
        QVERIFY(!openError(con).isEmpty());
        QVERIFY_THROWS_EXCEPTION(common::Error, con.handle());
    }

    void sqliteFileWithAccessExtensionOpens()
    {
        const QString file = path(QStringLiteral("converted.mdb"));
        QVERIFY(QFile::copy(m_db, file));
        db::Connection con;
        con.setDatabasePath(file);
        con.open();
        QVERIFY(con.tableNames().contains(QStringLiteral("sites")));
    }

    void pathWithUriCharacters()
    {
        QTemporaryDir dir;
        // In a URI, "#" would start a fragment, "?" a query, and "%20" would become a blank. The
        // path has to reach SQLite as a plain file name; the listing at the end proves that no
        // file with a shortened or decoded name was made beside it.
        const QString file = dir.filePath(QStringLiteral("a b#c?d%20e&f=g Öl.db"));
        QVERIFY(QFile::copy(m_db, file));
        db::Connection con;
        con.setDatabasePath(file);
        con.open();
        QVERIFY(con.tableNames().contains(QStringLiteral("sites")));
        con.close();
        QCOMPARE(fixture::filesIn(dir.path()), QStringList {QStringLiteral("a b#c?d%20e&f=g Öl.db")});
    }

    void busyTimeout()
    {
        db::Connection con;
        QCOMPARE(con.busyTimeout(), 10000);
        con.setDatabasePath(m_db);
        // Asks SQLite itself for the value in force, opening the connection through handle() if
        // need be. The value is read before finish(), which ends the statement and drops its
        // result.
        auto pragma = [&] {
            QSqlQuery q(con.handle());
            q.exec(QStringLiteral("PRAGMA busy_timeout"));
            q.next();
            const int v = q.value(0).toInt();
            q.finish();
            return v;
        };
        QCOMPARE(pragma(), 10000);
        con.setBusyTimeout(2500); // applies to the open connection
        QCOMPARE(pragma(), 2500);
        // SQLite keeps the timeout per connection, so a reopened one starts without it. The 2500
        // must therefore be remembered and set again on open.
        con.close();
        con.open();
        QCOMPARE(pragma(), 2500);
    }

    void openResultsHoldNoLock_data()
    {
        QTest::addColumn<QString>("statement");
        QTest::newRow("table read by rowid") << "select * from \"sites\"";
        QTest::newRow("ordered, in memory") << "select * from \"sites\" order by \"site_id\"";
        QTest::newRow("view") << "select * from v_sites";
    }

    void openResultsHoldNoLock()
    {
        QFETCH(QString, statement);
        db::Connection con;
        con.setDatabasePath(m_db);
        db::Query q(con, QStringLiteral("master"));
        q.setSql(statement);
        q.open();
        // The result is still in use at this point. A SELECT left half read in SQLite would keep a
        // shared lock on the file.
        QVERIFY(!q.eof()); // rows remain to be read

        Peer peer(m_db, 0);
        QString error;
        // BEGIN EXCLUSIVE succeeds only when no other connection holds a lock, so it proves that
        // the open query has none. The update that follows writes each value back onto itself and
        // leaves the shared data alone.
        QVERIFY2(peer.exec(QStringLiteral("BEGIN EXCLUSIVE"), &error), qPrintable(error));
        QVERIFY(peer.exec(QStringLiteral("UPDATE sites SET trtmnt = trtmnt")));
        QVERIFY2(peer.exec(QStringLiteral("COMMIT"), &error), qPrintable(error));
        // The query must still be able to move on after someone else has written to the file.
        q.next();
        QVERIFY(!q.asString(QStringLiteral("site_id")).isEmpty());
    }

    void closeReleasesTheFile()
    {
        db::Connection con;
        con.setDatabasePath(m_db);
        db::Query master(con, QStringLiteral("master"));
        db::Query statementQuery(con, QStringLiteral("statementQuery"));
        master.setSql(QStringLiteral("select * from sites"));
        master.open();

        // A write lock of ours keeps the other process out...
        con.transaction();
        statementQuery.setSql(QStringLiteral("UPDATE sites SET trtmnt = trtmnt"));
        // The UPDATE is what takes the write lock; its values stay the same, so nothing is lost
        // when the connection closes without a commit.
        statementQuery.execSql();
        Peer peer(m_db, 0);
        QString error;
        QVERIFY(!peer.exec(QStringLiteral("BEGIN EXCLUSIVE"), &error));
        QVERIFY2(error.contains(QStringLiteral("locked")), qPrintable(error));

        // ...until the connection is closed: its queries close with it.
        con.close();
        QVERIFY(!con.isOpen());
        QVERIFY(!master.isActive());
        QVERIFY2(peer.exec(QStringLiteral("BEGIN EXCLUSIVE"), &error), qPrintable(error));
        QVERIFY(peer.exec(QStringLiteral("UPDATE sites SET trtmnt = 'changed by the optimizer' WHERE site_id = 'S03'")));
        QVERIFY2(peer.exec(QStringLiteral("COMMIT"), &error), qPrintable(error));

        // Used again, the query opens the connection and sees the other's write.
        master.open();
        QVERIFY(con.isOpen());
        QVERIFY(master.locate(QStringLiteral("site_id"), QStringLiteral("S03")));
        QCOMPARE(master.asString(QStringLiteral("trtmnt")), QStringLiteral("changed by the optimizer"));
        // Puts S03 back to 'oats' for the tests that follow. The count of 1 also shows that the
        // peer no longer holds the file.
        statementQuery.setSql(QStringLiteral("UPDATE sites SET trtmnt = 'oats' WHERE site_id = 'S03'"));
        QCOMPARE(statementQuery.execSql(), 1);
    }

    void usedWhileClosedOpensAgain()
    {
        db::Connection con;
        QSignalSpy connected(&con, &db::Connection::afterConnect);
        con.setDatabasePath(m_db);
        db::Query statementQuery(con, QStringLiteral("statementQuery"));
        statementQuery.setSql(QStringLiteral(" UPDATE sites SET state = 0  WHERE trtmnt_id=7"));
        // S01 and S03 match and already have state 0, yet the count is 2: SQLite counts the rows
        // an UPDATE matches, not those whose value differs.
        QCOMPARE(statementQuery.execSql(), 2);
        QVERIFY(con.isOpen());
        con.close();
        QCOMPARE(statementQuery.execSql(), 2);
        QVERIFY(con.isOpen());
        con.close();
        QVERIFY(con.tableNames().contains(QStringLiteral("sites")));
        // One signal for each opening on demand: the first execSql(), the one after the first
        // close(), and tableNames() after the second.
        QCOMPARE(connected.count(), 3);
    }

    void transactions()
    {
        db::Connection con;
        con.setDatabasePath(m_db);
        db::Query statementQuery(con, QStringLiteral("statementQuery"));
        Peer peer(m_db, 1000);
        const QString read = QStringLiteral("SELECT trtmnt FROM sites WHERE site_id = 'S01'");

        con.transaction();
        statementQuery.setSql(QStringLiteral("UPDATE sites SET trtmnt = 'rolled back' WHERE site_id = 'S01'"));
        QCOMPARE(statementQuery.execSql(), 1);
        con.rollback();
        // The peer reads through its own connection, so it sees what is in the file and not what
        // the transaction had pending.
        QCOMPARE(peer.texts(read), QStringList {QStringLiteral("wheat")});

        con.transaction();
        statementQuery.setSql(QStringLiteral("UPDATE sites SET trtmnt = 'barley' WHERE site_id = 'S01'"));
        statementQuery.execSql();
        con.commit();
        QCOMPARE(peer.texts(read), QStringList {QStringLiteral("barley")});
        // Undoes the committed 'barley', as later tests use the same file.
        peer.run({QStringLiteral("UPDATE sites SET trtmnt = 'wheat' WHERE site_id = 'S01'")});

        QVERIFY_THROWS_EXCEPTION(common::Error, con.commit()); // no transaction
        QVERIFY_THROWS_EXCEPTION(common::Error, con.rollback());
    }

    void changingThePathCloses()
    {
        const QString other = path(QStringLiteral("other.db"));
        fixture::makeDatabase(other, {QStringLiteral("CREATE TABLE only_here (x)")});
        db::Connection con;
        con.setDatabasePath(m_db);
        con.open();
        // A new path closes the open connection at once; the next use, tableNames(), opens the new
        // file.
        con.setDatabasePath(other);
        QVERIFY(!con.isOpen());
        QCOMPARE(con.tableNames(), QStringList {QStringLiteral("only_here")});
    }

    void connectionNames()
    {
        QString first;
        {
            db::Connection a;
            db::Connection b;
            QVERIFY(a.connectionName() != b.connectionName());
            // The name is registered with Qt from construction on, before any path is set, and has
            // to be gone again once the object is destroyed.
            QVERIFY(QSqlDatabase::contains(a.connectionName()));
            first = a.connectionName();
            a.setDatabasePath(m_db);
            a.open();
        }
        QVERIFY(!QSqlDatabase::contains(first));
    }

    void queryOutlivingItsConnection()
    {
        auto con = std::make_unique<db::Connection>();
        con->setDatabasePath(m_db);
        db::Query q(*con, QStringLiteral("master"));
        q.setSql(QStringLiteral("select * from sites"));
        q.open();
        // The query was given a reference to the connection, which is now gone. It must have been
        // closed along with it, and open() must report an error instead of reaching for the dead
        // object.
        con.reset();
        QVERIFY(!q.isActive());
        QVERIFY_THROWS_EXCEPTION(common::Error, q.open());
    }

    void quoteIdentifier_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("quoted");
        QTest::newRow("plain") << "sites"
                               << "\"sites\"";
        QTest::newRow("blank") << "my table"
                               << "\"my table\"";
        QTest::newRow("quote") << "a\"b"
                               << "\"a\"\"b\"";
        // The quote inside the name is doubled, so a\" cannot end the identifier early and the
        // whole text stays one odd table name.
        QTest::newRow("injection") << "x\"; DROP TABLE sites; --"
                                   << "\"x\"\"; DROP TABLE sites; --\"";
    }

    void quoteIdentifier()
    {
        QFETCH(QString, name);
        QFETCH(QString, quoted);
        QCOMPARE(db::quoteIdentifier(name), quoted);
    }
};

// Supplies main() with a QCoreApplication, so no display is needed. The .moc include below belongs
// with it: the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TstConnection)
#include "tst_connection.moc"
