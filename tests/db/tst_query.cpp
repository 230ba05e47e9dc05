/*
 * Drives db::Query through a whole life: setting the statement, opening, walking, filtering,
 * locating, editing, posting and executing. A query reads a plain table row by row through its
 * rowid, or any other SELECT whole into memory, and many tests run the same steps on both kinds of
 * statement to hold them to one behaviour. init() refills the tables that tests change before each
 * test and each data row, so the expected lists can name fixed rows. The queries share one
 * connection, while a Peer reads the file separately to tell what was really written.
 */
#include "db/connection.h"
#include "common/error.h"
#include "project/names.h"
#include "db/query.h"
#include "tests/support/dbfixture.h"

#include <QFile>
#include <QRandomGenerator>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QtTest>

using fixture::Peer;

namespace {

const QString kSiteId = QStringLiteral("site_id");

// The statements whose rows are read by rowid in SQL, and ones read whole.
void addPaths()
{
    // Adds the column as well as the rows, so a test that wants further statements calls this
    // first and then adds rows with that single column.
    QTest::addColumn<QString>("statement");
    // This row and the next are plain whole-table reads; quotes, case, a line break and a closing
    // semicolon must not matter. The two after them return the same rows in the same order but are
    // read whole.
    QTest::newRow("quoted table") << "select * from \"sites\"";
    QTest::newRow("bare table, other case") << "SELECT *\nFROM Sites;";
    QTest::newRow("ordered by rowid") << "select * from sites order by rowid";
    QTest::newRow("where clause") << "select * from sites where 1 = 1";
}

// Gives the message of the common::Error that f throws, or an empty string if it returns normally.
// Tests use the empty case as "nothing went wrong", and any other exception type passes through
// and fails the test.
QString errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const common::Error& e) {
        return e.message();
    }
    return {};
}

} // namespace

class TstQuery : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_db;
    // Shared by the tests and opened by the first query that needs it. Members are destroyed in
    // reverse order, so the connection lets go of the file before m_dir removes the folder.
    std::unique_ptr<db::Connection> m_con;

    // The ids of the visible rows from the current one on.
    static QStringList walk(db::Query& q)
    {
        // Uses up the rest of the result: afterwards eof() is true and the last visible row is
        // still the current one. Several tests call it just to reach that state. It does not go
        // back to the first row by itself.
        QStringList ids;
        while (!q.eof()) {
            ids << q.asString(kSiteId);
            q.next();
        }
        return ids;
    }

    QStringList states()
    {
        // A new Peer for each call reads the file and not the query's copy, so an edit not yet
        // posted does not show. The rows come back in rowid order as text such as "S02=-99".
        Peer peer(m_db, 1000);
        return peer.texts(QStringLiteral("SELECT site_id || '=' || state FROM sites ORDER BY rowid"));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_db = m_dir.filePath(QStringLiteral("project.db"));
        // The tables after sites serve single tests. The columns of untyped have no type, so 7
        // stays an integer and '8' stays text; the REAL column of reals stores 2 as 2.0; keyed has
        // no rowid to write a row back by. These are filled once, as init() does not touch them.
        fixture::makeDatabase(
            m_db,
            {
                QStringLiteral(
                    "CREATE TABLE sites (site_id TEXT, state INTEGER, trtmnt_id INTEGER, trtmnt TEXT, restab TEXT)"),
                QStringLiteral("CREATE VIEW v_sites AS SELECT site_id, state, trtmnt FROM sites"),
                QStringLiteral("CREATE TABLE dup (a TEXT, n INTEGER)"),
                QStringLiteral("CREATE TABLE untyped (k, v)"),
                QStringLiteral("INSERT INTO untyped VALUES (7, 'seven'), ('8', 'eight as text'), (NULL, 'none')"),
                QStringLiteral("CREATE TABLE reals (x REAL, label TEXT)"),
                QStringLiteral("INSERT INTO reals VALUES (0.5, 'half'), (2, 'two')"),
                QStringLiteral("CREATE TABLE keyed (id INTEGER PRIMARY KEY, state INTEGER) WITHOUT ROWID"),
                QStringLiteral("INSERT INTO keyed VALUES (1, 0)"),
                QStringLiteral("CREATE TABLE parm_int (FNAME TEXT, PNAME TEXT, AVAL REAL)"),
                QStringLiteral("CREATE TABLE empty_t (site_id TEXT, state INTEGER)"),
            });
        m_con = std::make_unique<db::Connection>();
        m_con->setDatabasePath(m_db);
    }

    void init()
    {
        // Runs before each test function and again before each of its data rows. Once a table is
        // empty, SQLite numbers its rowids from 1 again, so S01 to S05 get 1 to 5 and rowid order
        // equals the order of the ids. S04 carries the NULLs, S02 and S05 the state -99 that the
        // filters hide.
        Peer peer(m_db, 1000);
        peer.run({
            QStringLiteral("DELETE FROM sites"),
            QStringLiteral("INSERT INTO sites VALUES ('S01', 0, 7, 'wheat', 'r1'), ('S02', -99, 8, 'rye (late)', 'r2'), "
                           "('S03', 0, 7, 'Weizen Öko', 'r3'), ('S04', 0, 9, NULL, NULL), ('S05', -99, 10, 'oats', 'r5')"),
            QStringLiteral("DELETE FROM dup"),
            QStringLiteral("INSERT INTO dup VALUES ('x', 1), ('x', 1), ('y', 2)"),
            QStringLiteral("DELETE FROM parm_int"),
            QStringLiteral("INSERT INTO parm_int VALUES ('crop.par', 'rmax', NULL), ('crop.par', 'k', NULL)"),
        });
    }

    void statementLines()
    {
        db::Query q(*m_con, QStringLiteral("writeBackQuery"));
        q.setSql(QStringLiteral("select *"));
        q.addSql(QStringLiteral("from sites"));
        QCOMPARE(q.sql(), (QStringList {QStringLiteral("select *"), QStringLiteral("from sites")}));
        // The lines are joined with a line break, so words at the end of one line and the start of
        // the next stay apart.
        QCOMPARE(q.statement(), QStringLiteral("select *\nfrom sites"));
        q.open();
        QVERIFY(q.isActive());
        q.addSql(QStringLiteral("where state = 0")); // changing the lines closes
        QVERIFY(!q.isActive());
        q.open();
        // S01, S03 and S04 have state 0. The count shows that the added line became part of the
        // statement that was opened again.
        QCOMPARE(q.recordCount(), 3);
        q.clearSql();
        QVERIFY(!q.isActive());
        QVERIFY(q.sql().isEmpty());
        // With no lines left there is nothing to run, and open() has to say so.
        QVERIFY(!errorOf([&] { q.open(); }).isEmpty());
    }

    void walkRows_data()
    {
        addPaths();
        QTest::newRow("ordered by a field") << "select * from \"sites\" order by \"site_id\"";
        QTest::newRow("view") << "select * from v_sites";
    }

    void walkRows()
    {
        QFETCH(QString, statement);
        db::Query q(*m_con, QStringLiteral("master"));
        QVERIFY(q.eof()); // closed
        q.setSql(statement);
        q.open();
        QCOMPARE(walk(q), (QStringList {"S01", "S02", "S03", "S04", "S05"}));
        QVERIFY(q.eof());
        // next() on the last row sets eof() but does not leave the row; a further next() changes
        // nothing. first() is what clears the flag. editAfterEndWritesTheLastRow depends on the
        // same rule.
        QCOMPARE(q.asString(kSiteId), QStringLiteral("S05")); // the last row stays current
        q.next();
        QVERIFY(q.eof());
        q.first();
        QVERIFY(!q.eof());
        QCOMPARE(q.asString(kSiteId), QStringLiteral("S01"));
        QCOMPARE(q.recordCount(), 5);
        q.close();
        QVERIFY(!q.isActive());
        QVERIFY(q.eof());
    }

    void fieldAccess_data() { addPaths(); }

    void fieldAccess()
    {
        QFETCH(QString, statement);
        db::Query q(*m_con, QStringLiteral("master"));
        q.setSql(statement);
        q.open();
        QCOMPARE(q.fieldNames(), (QStringList {"site_id", "state", "trtmnt_id", "trtmnt", "restab"}));
        // Field names are matched without regard to case, here and in the reads below, though
        // fieldNames() keeps the declared spelling.
        QVERIFY(q.hasField(QStringLiteral("TRTMNT_ID")));
        QVERIFY(!q.hasField(QStringLiteral("var_field")));
        QVERIFY(q.locate(kSiteId, QStringLiteral("S03")));
        QCOMPARE(q.asString(QStringLiteral("TrTmNt")), QStringLiteral("Weizen Öko"));
        QCOMPARE(q.asInteger(QStringLiteral("STATE")), 0);
        QCOMPARE(q.asString(QStringLiteral("trtmnt_id")), QStringLiteral("7"));
        QCOMPARE(q.value(QStringLiteral("trtmnt_id")).toLongLong(), 7);

        QVERIFY(q.locate(kSiteId, QStringLiteral("S04")));
        // value() keeps NULL apart, while asString() turns it into an empty text and asInteger()
        // into 0. A caller that must tell NULL from 0 has to use value().
        QVERIFY(q.value(QStringLiteral("trtmnt")).isNull());
        QCOMPARE(q.asString(QStringLiteral("trtmnt")), QString());
        QCOMPARE(q.asInteger(QStringLiteral("restab")), 0);

        const QString missing = errorOf([&] { q.asString(QStringLiteral("var_field")); });
        // The name given to the constructor opens the message, so a log tells which query failed.
        QCOMPARE(missing, QStringLiteral("master: Field 'var_field' not found"));
        // Only NULL counts as 0. Text that is no number is an error, and the message quotes the
        // value.
        const QString notInteger = errorOf([&] {
            q.locate(kSiteId, "S01");
            q.asInteger(kSiteId);
        });
        QVERIFY2(notInteger.contains(QStringLiteral("'S01' is not a valid integer value")), qPrintable(notInteger));
    }

    // A closed query answers eof() with true, as walkRows shows, but reading a field, moving on or
    // listing the fields is an error.
    void closedQueryRefusesFieldAccess()
    {
        db::Query q(*m_con, QStringLiteral("master"));
        q.setSql(QStringLiteral("select * from sites"));
        const QString message = errorOf([&] { q.asString(kSiteId); });
        QVERIFY2(message.contains(QStringLiteral("closed dataset")), qPrintable(message));
        QVERIFY(!errorOf([&] { q.next(); }).isEmpty());
        QVERIFY(!errorOf([&] { q.fieldNames(); }).isEmpty());
    }

    void emptyResult_data()
    {
        QTest::addColumn<QString>("statement");
        QTest::newRow("empty table") << "select * from empty_t";
        QTest::newRow("nothing matches") << "select * from sites where state = 12345";
    }

    void emptyResult()
    {
        QFETCH(QString, statement);
        db::Query q(*m_con, QStringLiteral("master"));
        q.setSql(statement);
        q.open();
        QVERIFY(q.isActive());
        // An open result without rows is at its end from the start. Reads give an empty text and
        // 0, moving is allowed and does nothing, and locate() finds nothing; edit() fails, because
        // there is no row to change.
        QVERIFY(q.eof());
        QCOMPARE(q.recordCount(), 0);
        QCOMPARE(q.asString(kSiteId), QString());
        QCOMPARE(q.asInteger(QStringLiteral("state")), 0);
        q.next();
        q.first();
        QVERIFY(q.eof());
        QVERIFY(!q.locate(kSiteId, QStringLiteral("S01")));
        QVERIFY(!errorOf([&] { q.edit(); }).isEmpty());
    }

    void openErrors_data()
    {
        QTest::addColumn<QString>("statement");
        QTest::addColumn<QString>("message");
        // The "no such table" and "incomplete input" texts are SQLite's own. The first two rows
        // take the table path and the third the whole read, so a missing table has to be reported
        // alike by both.
        QTest::newRow("missing table") << "select * from nosuchtable"
                                       << "no such table: nosuchtable";
        QTest::newRow("missing quoted table") << "select * from \"no such\""
                                              << "no such table: no such";
        QTest::newRow("missing table, ordered") << "select * from nosuch order by x"
                                                << "no such table: nosuch";
        // What a statement put together from an empty table name looks like; the next row does the
        // same for an empty sort field.
        QTest::newRow("empty selection") << "select * from "
                                         << "incomplete input";
        QTest::newRow("no control field") << "select * from sites order by "
                                          << "incomplete input";
        QTest::newRow("not a select") << "UPDATE sites SET state = 5"
                                      << "returns no rows";
    }

    void openErrors()
    {
        QFETCH(QString, statement);
        QFETCH(QString, message);
        db::Query q(*m_con, QStringLiteral("master"));
        q.setSql(statement);
        const QString got = errorOf([&] { q.open(); });
        QVERIFY2(got.contains(message), qPrintable(got));
        QVERIFY(!q.isActive());
        // Matters for the row that passes an UPDATE to open(): the refusal must come without state
        // 5 having reached the file. It holds trivially for the others.
        QVERIFY(!states().contains(QStringLiteral("S01=5")));
    }

    void filter_data()
    {
        QTest::addColumn<QString>("statement");
        QTest::addColumn<QString>("expression");
        QTest::addColumn<QStringList>("visible");
        const QStringList statements {QStringLiteral("select * from \"sites\""),
                                      QStringLiteral("select * from sites order by site_id")};
        // Each case is registered twice, once per way of reading, with "table " or "memory "
        // before its name to keep the names apart.
        for (const QString& st : statements) {
            const QString tag = st.contains(QStringLiteral("order")) ? QStringLiteral("memory ")
                                                                     : QStringLiteral("table ");
            // Starts a row with the statement already filled in and returns it, so the caller
            // streams only the remaining columns.
            auto row = [&](const char* name) -> QTestData& {
                return QTest::newRow(qPrintable(tag + QLatin1String(name))) << st;
            };
            // The states are 0, -99, 0, 0, -99, so "state>-99" leaves S01, S03 and S04. The
            // trtmnt_id values are 7, 8, 7, 9, 10, so ">=9" leaves S04 and S05.
            row("run filter") << "state>-99" << QStringList {"S01", "S03", "S04"};
            row("blanks") << "  state  >  -99  " << QStringList {"S01", "S03", "S04"};
            row("not equal, any case") << "STATE<>0" << QStringList {"S02", "S05"};
            row("quoted field") << "\"state\" = -99" << QStringList {"S02", "S05"};
            row("bracketed field") << "[trtmnt_id]>=9" << QStringList {"S04", "S05"};
            // The number may carry a plus sign; +7 is read as 7.
            row("less or equal") << "trtmnt_id<=+7" << QStringList {"S01", "S03"};
            row("less") << "trtmnt_id < 8" << QStringList {"S01", "S03"};
            row("none pass") << "state > 0" << QStringList {};
            // A filter that is switched on but empty hides nothing.
            row("empty expression") << "" << QStringList {"S01", "S02", "S03", "S04", "S05"};
        }
    }

    void filter()
    {
        QFETCH(QString, statement);
        QFETCH(QString, expression);
        QFETCH(QStringList, visible);
        db::Query q(*m_con, QStringLiteral("master"));
        q.setSql(statement);
        q.setFilter(expression);
        // The expression comes back exactly as it was given, blanks included.
        QCOMPARE(q.filter(), expression);
        q.setFiltered(true);
        QVERIFY(q.isFiltered());
        q.open(); // opening a filtered query
        // recordCount() counts the visible rows, not those of the table.
        QCOMPARE(q.recordCount(), visible.size());
        QCOMPARE(walk(q), visible);

        // Switching it off and on again on the open result.
        q.setFiltered(false);
        QCOMPARE(q.recordCount(), 5);
        QCOMPARE(q.asString(kSiteId), QStringLiteral("S01"));
        q.setFiltered(true);
        QCOMPARE(walk(q), visible);
    }

    void filterChangeLeavesFirstVisibleRow_data() { addPaths(); }

    void filterChangeLeavesFirstVisibleRow()
    {
        QFETCH(QString, statement);
        db::Query q(*m_con, QStringLiteral("master"));
        q.setSql(statement);
        q.open();
        q.next();
        q.next();
        QCOMPARE(q.asString(kSiteId), QStringLiteral("S03"));
        // Setting the text alone does nothing while the filter is off, so S03 stays current.
        q.setFilter(QStringLiteral("state>-99")); // not filtered yet: the row stays
        QCOMPARE(q.asString(kSiteId), QStringLiteral("S03"));
        q.setFiltered(true);
        // S03 passes the filter as well, yet the query goes to S01: a change starts over from the
        // first visible row and does not try to keep the current one.
        QCOMPARE(q.asString(kSiteId), QStringLiteral("S01"));
        q.next();
        // With the filter on, a new text takes effect at once. Of S02 and S05, which now pass, the
        // first becomes current.
        q.setFilter(QStringLiteral("state=-99"));
        QCOMPARE(q.asString(kSiteId), QStringLiteral("S02"));
    }

    void badFilters_data()
    {
        QTest::addColumn<QString>("expression");
        // A filter is one field, one comparison and one whole number. Whatever else SQL would
        // allow is refused, including "!=", quoted values and a second term; the last row has 20
        // digits, more than a 64-bit integer can hold.
        QTest::newRow("no operator") << "state";
        QTest::newRow("text value") << "state > abc";
        QTest::newRow("quoted value") << "site_id = 'S01'";
        QTest::newRow("like") << "state like 1";
        QTest::newRow("two terms") << "state > 1 and trtmnt_id = 2";
        QTest::newRow("bang equal") << "state != 1";
        QTest::newRow("decimal") << "state > 1.5";
        QTest::newRow("no field") << "= 5";
        QTest::newRow("injection") << "state > 1; DROP TABLE sites";
        QTest::newRow("too large") << "state > 99999999999999999999";
    }

    void badFilters()
    {
        QFETCH(QString, expression);
        db::Query q(*m_con, QStringLiteral("master"));
        q.setSql(QStringLiteral("select * from sites"));
        q.setFilter(QStringLiteral("state>-99"));
        q.setFiltered(true);
        q.open();
        // The text is checked when it is set, not at the next open. After the error the former
        // filter is still in force, so its 3 rows remain visible.
        const QString message = errorOf([&] { q.setFilter(expression); });
        QCOMPARE(message, QStringLiteral("unsupported filter expression: ") + expression);
        QCOMPARE(q.filter(), QStringLiteral("state>-99"));
        QCOMPARE(q.recordCount(), 3);
    }

    void filterOnMissingField_data() { addPaths(); }

    void filterOnMissingField()
    {
        QFETCH(QString, statement);
        db::Query q(*m_con, QStringLiteral("master"));
        q.setSql(statement);
        q.setFilter(QStringLiteral("nope > 1"));
        q.setFiltered(true);
        // Setting this filter succeeds, because the text is well formed and a closed query has no
        // fields to compare it with. The missing field comes to light in open(), which must then
        // leave the query closed.
        QCOMPARE(errorOf([&] { q.open(); }), QStringLiteral("master: Field 'nope' not found"));
        QVERIFY(!q.isActive());
    }

    void locate_data()
    {
        QTest::addColumn<QString>("statement");
        QTest::addColumn<bool>("filtered");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("found"); // empty: not found, the row stays on S03
        const QStringList statements {QStringLiteral("select * from sites"),
                                      QStringLiteral("select * from sites order by site_id")};
        for (const QString& st : statements) {
            const QString tag = st.contains(QStringLiteral("order")) ? QStringLiteral("memory ")
                                                                     : QStringLiteral("table ");
            auto row = [&](const char* name) -> QTestData& {
                return QTest::newRow(qPrintable(tag + QLatin1String(name))) << st;
            };
            row("text") << false << "site_id"
                        << "S04"
                        << "S04";
            // S01 and S03 both have 7 and the query stands on S03. Finding S01 shows that the
            // search begins at the first row and not at the current one.
            row("first of several") << false << "trtmnt_id"
                                    << "7"
                                    << "S01";
            row("integer as text") << false << "TRTMNT_ID"
                                   << "9"
                                   << "S04";
            // "09" finds 9: in an integer field the text is read as a number before it is
            // compared.
            row("integer written otherwise") << false << "trtmnt_id"
                                             << "09"
                                             << "S04";
            row("no partial match") << false << "site_id"
                                    << "S0"
                                    << "";
            row("whole value only") << false << "trtmnt"
                                    << "Weizen"
                                    << "";
            row("case matters") << false << "site_id"
                                << "s01"
                                << "";
            row("text in integer field") << false << "trtmnt_id"
                                         << "abc"
                                         << "";
            // S04 has NULL in trtmnt. It reads as an empty text through asString(), but looking
            // for an empty text must not find it.
            row("null never matches") << false << "trtmnt"
                                      << ""
                                      << "";
            // S02 exists but has state -99, so a filtered query must treat it as absent.
            row("hidden by filter") << true << "site_id"
                                    << "S02"
                                    << "";
            row("visible under filter") << true << "trtmnt_id"
                                        << "9"
                                        << "S04";
            // S03 is also the starting row, so here the returned true, not the position, tells a
            // hit from a miss.
            row("non-ascii") << false << "trtmnt"
                             << "Weizen Öko"
                             << "S03";
        }
    }

    void locate()
    {
        QFETCH(QString, statement);
        QFETCH(bool, filtered);
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(QString, found);
        db::Query q(*m_con, QStringLiteral("master"));
        q.setSql(statement);
        q.setFilter(QStringLiteral("state>-99"));
        // The filter text is set for all rows but acts only where the row asks for it.
        q.setFiltered(filtered);
        q.open();
        // S03 has state 0 and is visible with or without the filter, so it is a starting point for
        // both. A failed locate() has to leave the query there.
        QVERIFY(q.locate(kSiteId, QStringLiteral("S03")));
        QCOMPARE(q.locate(field, value), !found.isEmpty());
        QCOMPARE(q.asString(kSiteId), found.isEmpty() ? QStringLiteral("S03") : found);
        QVERIFY(!q.eof());
    }

    void locateAfterEndClearsEof_data() { addPaths(); }

    void locateAfterEndClearsEof()
    {
        QFETCH(QString, statement);
        db::Query q(*m_con, QStringLiteral("master"));
        q.setSql(statement);
        q.open();
        walk(q);
        QVERIFY(q.eof());
        // A miss keeps both the row and the flag; a hit clears eof(), and walking goes on from the
        // row found, here S02.
        QVERIFY(!q.locate(kSiteId, QStringLiteral("S99")));
        QVERIFY(q.eof()); // a miss changes nothing
        QVERIFY(q.locate(kSiteId, QStringLiteral("S02")));
        QVERIFY(!q.eof());
        QCOMPARE(walk(q), (QStringList {"S02", "S03", "S04", "S05"}));
    }

    void locateComparesAsStoredType_data()
    {
        QTest::addColumn<QString>("statement");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("label"); // empty: not found
        // Two tables with two statements each: the plain one read by rowid and the ordered one
        // read whole.
        for (const QString& st :
             {QStringLiteral("select * from untyped"), QStringLiteral("select * from untyped order by v"),
              QStringLiteral("select * from reals"), QStringLiteral("select * from reals order by label")}) {
            const bool untyped = st.contains(QStringLiteral("untyped"));
            const QString tag = st.contains(QStringLiteral("order")) ? QStringLiteral("memory ")
                                                                     : QStringLiteral("table ");
            auto row = [&](const char* name) -> QTestData& {
                return QTest::newRow(qPrintable(tag + QLatin1String(name))) << st;
            };
            if (untyped) {
                row("number stored without type") << "k"
                                                  << "7"
                                                  << "seven";
                // k holds the integer 7, so "7.0" is compared as a number and matches. The row
                // with the text '8' is found by "8" but not by "8.0", since stored text is
                // compared as text.
                row("number written otherwise") << "k"
                                                << "7.0"
                                                << "seven";
                row("text stored without type") << "k"
                                                << "8"
                                                << "eight as text";
                row("text no conversion") << "k"
                                          << "8.0"
                                          << "";
            } else {
                row("real") << "x"
                            << "0.5"
                            << "half";
                row("real written otherwise") << "x"
                                              << "0.50"
                                              << "half";
                // The column stores 2 as a real number; the text "2" must still find it.
                row("real holding an integer") << "x"
                                               << "2"
                                               << "two";
                row("not a number") << "x"
                                    << "half"
                                    << "";
            }
        }
    }

    void locateComparesAsStoredType()
    {
        QFETCH(QString, statement);
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(QString, label);
        const QString labelField = statement.contains(QStringLiteral("untyped")) ? QStringLiteral("v")
                                                                                 : QStringLiteral("label");
        db::Query q(*m_con, QStringLiteral("master"));
        q.setSql(statement);
        q.open();
        // The first row of the result, which differs between the plain and the ordered statement.
        // A miss has to leave it current.
        const QString before = q.asString(labelField);
        QCOMPARE(q.locate(field, value), !label.isEmpty());
        QCOMPARE(q.asString(labelField), label.isEmpty() ? before : label);
    }

    void editPost_data()
    {
        addPaths();
        QTest::newRow("ordered by a field") << "select * from sites order by trtmnt_id desc";
    }

    void editPost()
    {
        QFETCH(QString, statement);
        db::Query q(*m_con, QStringLiteral("master"));
        q.setSql(statement);
        q.open();
        QVERIFY(q.locate(kSiteId, QStringLiteral("S03")));
        q.edit();
        QVERIFY(q.isEditing());
        q.setInteger(project::names::state, project::names::stateInWork);
        // Reading through the query shows the pending value, while the file, read by the peer just
        // below, still has the old one until post().
        QCOMPARE(q.asInteger(project::names::state), -1); // the edit is seen before the post
        QCOMPARE(states(), (QStringList {"S01=0", "S02=-99", "S03=0", "S04=0", "S05=-99"}));
        q.post();
        QVERIFY(!q.isEditing());
        QCOMPARE(states(), (QStringList {"S01=0", "S02=-99", "S03=-1", "S04=0", "S05=-99"}));
        QCOMPARE(q.asInteger(project::names::state), -1);
        QCOMPARE(q.asString(kSiteId), QStringLiteral("S03"));

        // Moving on posts a pending edit.
        QVERIFY(q.locate(kSiteId, QStringLiteral("S01")));
        // next() writes both changes at once, one of them a NULL given as an empty QVariant. In
        // the descending order S01 shares its sort value 7 with S03, so it may be the last row;
        // the edit must be posted there too.
        q.edit();
        q.setValue(QStringLiteral("trtmnt"), QVariant());
        q.setInteger(QStringLiteral("TRTMNT_ID"), 70);
        q.next();
        Peer peer(m_db, 1000);
        QCOMPARE(peer.texts(QStringLiteral(
                     "SELECT ifnull(trtmnt, 'null') || ',' || trtmnt_id FROM sites WHERE site_id = 'S01'")),
                 QStringList {QStringLiteral("null,70")});

        // close() and cancel() drop changes.
        QVERIFY(q.locate(kSiteId, QStringLiteral("S01")));
        // cancel() brings back the stored 0 and keeps the query open. close() drops the edit as
        // well and writes nothing, unlike next().
        q.edit();
        q.setInteger(project::names::state, 5);
        q.cancel();
        QCOMPARE(q.asInteger(project::names::state), 0);
        q.edit();
        q.setInteger(project::names::state, 5);
        q.close();
        QVERIFY(!states().contains(QStringLiteral("S01=5")));
    }

    void editAfterEndWritesTheLastRow_data() { addPaths(); }

    void editAfterEndWritesTheLastRow()
    {
        QFETCH(QString, statement);
        db::Query q(*m_con, QStringLiteral("master"));
        q.setSql(statement);
        q.setFilter(QStringLiteral("state>-99"));
        q.setFiltered(true);
        q.open();
        walk(q);
        // The query is at its end, but the last visible row is still current: S04, as the filter
        // hides S05. The edit goes to that row, giving S04=3 and leaving the hidden S05 alone.
        q.edit();
        q.setInteger(project::names::state, project::names::stateIdle + 3);
        q.post();
        QCOMPARE(states(), (QStringList {"S01=0", "S02=-99", "S03=0", "S04=3", "S05=-99"}));
    }

    void postWritesOnlyThatOfIdenticalRows_data()
    {
        QTest::addColumn<QString>("statement");
        QTest::newRow("table") << "select * from dup";
        QTest::newRow("ordered") << "select * from dup order by a, n";
        QTest::newRow("where") << "select * from dup where n = 1";
    }

    void postWritesOnlyThatOfIdenticalRows()
    {
        QFETCH(QString, statement);
        db::Query q(*m_con, QStringLiteral("master"));
        q.setSql(statement);
        q.open();
        // The table has ('x', 1) twice, so the values cannot tell the rows apart: an UPDATE with a
        // = 'x' AND n = 1 would change both. The expected x1, x5, y2 needs the row's rowid to be
        // kept for each way of reading.
        q.next(); // the second of the two rows ('x', 1)
        QCOMPARE(q.asString(QStringLiteral("a")), QStringLiteral("x"));
        q.edit();
        q.setInteger(QStringLiteral("n"), 5);
        q.post();
        Peer peer(m_db, 1000);
        QCOMPARE(peer.texts(QStringLiteral("SELECT a || n FROM dup ORDER BY rowid")), (QStringList {"x1", "x5", "y2"}));
    }

    void postNeedsARowid_data()
    {
        QTest::addColumn<QString>("statement");
        QTest::addColumn<QString>("field");
        // None of these statements gives a row that post() can trace to one table row: a view, a
        // table without rowid, a join and a grouping. A table with an alias is refused in the same
        // way.
        QTest::newRow("view") << "select * from v_sites"
                              << "state";
        QTest::newRow("without rowid") << "select * from keyed"
                                       << "state";
        QTest::newRow("join") << "select * from sites, dup"
                              << "state";
        QTest::newRow("grouped") << "select * from sites group by trtmnt_id"
                                 << "state";
        QTest::newRow("alias") << "select * from sites s where s.state = 0"
                               << "state";
    }

    void postNeedsARowid()
    {
        QFETCH(QString, statement);
        QFETCH(QString, field);
        const QStringList before = states();
        db::Query q(*m_con, QStringLiteral("master"));
        q.setSql(statement);
        q.open();
        // Starting the edit and setting the value are both allowed; the refusal comes only with
        // post(). Callers therefore have to expect the error there, and neither sites nor keyed
        // may have changed.
        q.edit();
        q.setInteger(field, 42);
        const QString message = errorOf([&] { q.post(); });
        QVERIFY2(message.contains(QStringLiteral("cannot be updated")), qPrintable(message));
        QCOMPARE(states(), before);
        Peer peer(m_db, 1000);
        QCOMPARE(peer.texts(QStringLiteral("SELECT state FROM keyed")), QStringList {QStringLiteral("0")});
    }

    void setWithoutEditAndPostWithoutEdit()
    {
        db::Query q(*m_con, QStringLiteral("master"));
        q.setSql(QStringLiteral("select * from sites"));
        q.open();
        // Outside an edit, setting a value is an error, but post() is not: it has nothing to do
        // and returns.
        const QString message = errorOf([&] { q.setInteger(project::names::state, 1); });
        QVERIFY2(message.contains(QStringLiteral("not in edit")), qPrintable(message));
        q.post(); // nothing to write
        q.edit();
        QVERIFY(!errorOf([&] { q.setInteger(QStringLiteral("nope"), 1); }).isEmpty());
        // The failed set left no change behind, so this post() has nothing to write although an
        // edit was started.
        q.post(); // no change made: nothing written
        QCOMPARE(states(), (QStringList {"S01=0", "S02=-99", "S03=0", "S04=0", "S05=-99"}));
    }

    void postOfADeletedRow()
    {
        db::Query q(*m_con, QStringLiteral("master"));
        q.setSql(QStringLiteral("select * from sites"));
        q.open();
        Peer peer(m_db, 1000);
        // The row vanishes while the query stands on it, which is possible because an open result
        // holds no lock. An UPDATE by rowid would then match no row and succeed quietly; post()
        // must report it.
        peer.run({QStringLiteral("DELETE FROM sites WHERE site_id = 'S01'")});
        q.edit();
        q.setInteger(project::names::state, 1);
        const QString message = errorOf([&] { q.post(); });
        QVERIFY2(message.contains(QStringLiteral("no longer exists")), qPrintable(message));
    }

    void execSql()
    {
        db::Query statementQuery(*m_con, QStringLiteral("statementQuery"));
        statementQuery.setSql(QStringLiteral(" UPDATE \"sites\" SET state = -99  WHERE trtmnt_id=7"));
        // The count is the number of rows matched, here S01 and S03. Values for the question marks
        // are bound in order, and no match gives 0 without an error.
        QCOMPARE(statementQuery.execSql(), 2);
        QCOMPARE(states(), (QStringList {"S01=-99", "S02=-99", "S03=-99", "S04=0", "S05=-99"}));

        statementQuery.setSql(QStringLiteral("UPDATE sites SET state = ? WHERE site_id = ? OR site_id = ?"));
        QCOMPARE(statementQuery.execSql({0, QStringLiteral("S01"), QStringLiteral("S03")}), 2);
        QCOMPARE(statementQuery.execSql({0, QStringLiteral("nobody"), QStringLiteral("none")}), 0);

        statementQuery.setSql(QStringLiteral("INSERT INTO parm_int (FNAME, PNAME) VALUES (?, ?)"));
        QCOMPARE(statementQuery.execSql({QStringLiteral("crop.par"), QStringLiteral("extra")}), 1);

        // The change count belongs to statements that change rows.
        statementQuery.setSql(QStringLiteral("CREATE TABLE scratch (x)"));
        // SQLite leaves its change counter alone for statements that are no INSERT, UPDATE or
        // DELETE. It still stands at 1 from the INSERT above, so passing it on would give 1 here
        // instead of 0.
        QCOMPARE(statementQuery.execSql(), 0);
        statementQuery.setSql(QStringLiteral("DROP TABLE scratch"));
        QCOMPARE(statementQuery.execSql(), 0);
        statementQuery.setSql(QStringLiteral("SELECT * FROM sites"));
        QCOMPARE(statementQuery.execSql(), 0);
    }

    void execSqlAcceptsAccessDelete_data()
    {
        QTest::addColumn<QString>("statement");
        // "delete *" is Access syntax and an error in SQLite, so execSql() has to accept it with
        // any case and spacing. init() refills parm_int before each row, hence 2 deletions every
        // time.
        QTest::newRow("as composed") << " delete * from parm_int";
        QTest::newRow("upper case") << "DELETE * FROM PARM_INT";
        QTest::newRow("no blank before from") << "delete *from parm_int";
        QTest::newRow("plain") << "delete from parm_int";
    }

    void execSqlAcceptsAccessDelete()
    {
        QFETCH(QString, statement);
        db::Query statementQuery(*m_con, QStringLiteral("statementQuery"));
        statementQuery.setSql(statement);
        QCOMPARE(statementQuery.execSql(), 2);
        Peer peer(m_db, 1000);
        QCOMPARE(peer.column(QStringLiteral("SELECT count(*) FROM parm_int")).value(0).toInt(), 0);
    }

    void execSqlErrors_data()
    {
        QTest::addColumn<QString>("statement");
        QTest::addColumn<QVariantList>("binds");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing table") << " delete * from nosuch" << QVariantList {} << "no such table: nosuch";
        QTest::newRow("missing column") << "UPDATE sites SET nope = 1" << QVariantList {} << "no such column: nope";
        QTest::newRow("syntax") << "UPDATE sites SET state = = 1" << QVariantList {} << "syntax error";
        // Neither statement may run: state 1 for all rows would show in the comparison at the end
        // of the test.
        QTest::newRow("two statements") << "UPDATE sites SET state = 1; UPDATE sites SET state = 2" << QVariantList {}
                                        << "multiple statements";
        // The empty message fits any text, so this row asks only that too few values are an error
        // and that nothing is written.
        QTest::newRow("too few values") << "UPDATE sites SET state = ? WHERE site_id = ?" << QVariantList {1} << "";
        QTest::newRow("no statement") << "" << QVariantList {} << "no statement";
    }

    void execSqlErrors()
    {
        QFETCH(QString, statement);
        QFETCH(QVariantList, binds);
        QFETCH(QString, message);
        db::Query statementQuery(*m_con, QStringLiteral("statementQuery"));
        statementQuery.setSql(statement);
        const QString got = errorOf([&] { statementQuery.execSql(binds); });
        QVERIFY2(!got.isEmpty(), "the statement must fail");
        QVERIFY2(got.contains(message), qPrintable(got));
        QCOMPARE(states(), (QStringList {"S01=0", "S02=-99", "S03=0", "S04=0", "S05=-99"}));
    }

    void saveToFile()
    {
        db::Query writeBackQuery(*m_con, QStringLiteral("writeBackQuery"));
        // This is never executed here, only saved; the text need not be a statement that SQLite
        // understands.
        writeBackQuery.setSql(QStringList {QStringLiteral("UPDATE master_int INNER JOIN parm_int ON x"),
                                           QStringLiteral("SET aVAL = 'Öl' WHERE site_id = 'S01'")});
        const QString file = m_dir.filePath(QStringLiteral("update_pres1.sql"));
        {
            // The old content is longer than the new text, so any part of it left over would show.
            // The block closes the file before it is saved over.
            QFile old(file);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write(QByteArray(1000, 'z')); // replaced whole
        }
        writeBackQuery.saveToFile(file);
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QStringEncoder system(QStringConverter::System);
        // Each line ends in a carriage return and line feed, the last one too. The second line is
        // encoded with the system's encoding, so the bytes expected for "Ö" depend on where the
        // test runs.
        const QByteArray expected = QByteArray("UPDATE master_int INNER JOIN parm_int ON x\r\n")
            + QByteArray(system.encode(QStringLiteral("SET aVAL = 'Öl' WHERE site_id = 'S01'"))) + "\r\n";
        QCOMPARE(f.readAll(), expected);

        const QString bad = m_dir.filePath(QStringLiteral("no/such/folder/x.sql"));
        const QString message = errorOf([&] { writeBackQuery.saveToFile(bad); });
        QVERIFY2(message.contains(bad), qPrintable(message));
    }

    // The run reopens the master table, filters and locates at every step:
    // read by rowid, that reads a few rows, however long the table.
    void tableReadsOnlyTheRowsItNeeds()
    {
        const QString big = m_dir.filePath(QStringLiteral("big.db"));
        // Rows T00001 to T05000, with trtmnt_id equal to the number. Every seventh has state -99,
        // which is 714 rows hidden by the filter.
        QStringList fill {
            QStringLiteral("CREATE TABLE master (id TEXT, state INTEGER, trtmnt_id INTEGER)"),
            QStringLiteral(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
                "INSERT INTO master SELECT printf('T%05d', i), CASE WHEN i % 7 = 0 THEN -99 ELSE 0 END, i FROM n")};
        fixture::makeDatabase(big, fill);
        db::Connection con;
        con.setDatabasePath(big);
        db::Query master(con, QStringLiteral("master"));
        master.setSql(QStringLiteral("select * from \"master\""));

        QString last = QStringLiteral("-1");
        qint64 before = master.rowsFetched();
        for (int step = 0; step < 40; ++step) {
            // Closing the connection closes the query too, so each step opens the table afresh,
            // finds the row of the step before, marks it 0 and takes the next visible one as -1.
            // Both values are above -99, so rows already handled stay visible.
            con.close(); // around every optimizer run
            master.setFiltered(false);
            master.setFilter(QStringLiteral("state>-99"));
            master.setFiltered(true);
            if (!master.isActive())
                master.open();
            if (last != QStringLiteral("-1")) {
                QVERIFY(master.locate(QStringLiteral("id"), last));
                master.edit();
                master.setInteger(QStringLiteral("state"), 0);
                master.post();
                master.next();
            }
            QVERIFY(!master.eof());
            master.edit();
            master.setInteger(QStringLiteral("state"), -1);
            master.post();
            last = master.asString(QStringLiteral("id"));
            const qint64 now = master.rowsFetched();
            // The limit is per step and far below the 5000 rows of a full read, so it fails if
            // opening, locating or moving on starts to scan the table through the query.
            QVERIFY2(now - before <= 60, qPrintable(QStringLiteral("step %1 read %2 rows").arg(step).arg(now - before)));
            before = now;
        }
        // Of the first 46 rows, 6 are multiples of 7 (7 to 42), which leaves 40 visible rows for
        // the 40 steps.
        QCOMPARE(last, QStringLiteral("T00046")); // 40 steps, every 7th row skipped
        // 5000 / 7 is 714 in whole numbers, so 4286 rows are expected.
        QCOMPARE(master.recordCount(), 5000 - 5000 / 7);

        // Near the end of the table as well.
        before = master.rowsFetched();
        // 4998 is the last multiple of 7, so 4999 and 5000 are both visible: the first next()
        // reaches T05000 and the second only sets eof(). Three rows at most may be fetched for all
        // of it, although the match lies at the far end.
        QVERIFY(master.locate(QStringLiteral("trtmnt_id"), QStringLiteral("4999")));
        master.next();
        master.next();
        QVERIFY(master.eof());
        QCOMPARE(master.asString(QStringLiteral("id")), QStringLiteral("T05000"));
        QVERIFY(master.rowsFetched() - before <= 3);

        // A statement read whole reads every row: the counter does count.
        db::Query ordered(con, QStringLiteral("trt_lst"));
        ordered.setSql(QStringLiteral("select * from \"master\" order by \"id\""));
        before = ordered.rowsFetched();
        ordered.open();
        // The counterpart to the small numbers above: if the counter stood still, those limits
        // would hold without proving anything.
        QCOMPARE(ordered.rowsFetched() - before, 5000);
    }

    // Read by rowid or read whole, a table gives the same rows.
    void bothReadingsAgree()
    {
        // The data differ from run to run, so a failure here may not come back with the next run.
        auto* rng = QRandomGenerator::global();
        Peer peer(m_db, 1000);
        // One transaction around the delete and all inserts, so SQLite writes to disk once and not
        // 120 times.
        peer.run({QStringLiteral("BEGIN")});
        peer.run({QStringLiteral("DELETE FROM sites")});
        for (int i = 0; i < 120; ++i) {
            // 120 rows share 60 possible ids, so repeated ids are certain and locate() has to pick
            // the same one in both readings. The doubled 0 makes that state twice as likely as the
            // others.
            const int state = QList<int> {-99, -1, 0, 0, 3}.at(rng->bounded(5));
            QVERIFY(peer.exec(QStringLiteral("INSERT INTO sites VALUES (?, ?, ?, NULL, NULL)"), nullptr,
                              {QStringLiteral("R%1").arg(rng->bounded(60)), state, rng->bounded(10)}));
        }
        peer.run({QStringLiteral("COMMIT")});
        db::Query lazy(*m_con, QStringLiteral("master"));
        db::Query whole(*m_con, QStringLiteral("trt_lst"));
        lazy.setSql(QStringLiteral("select * from sites"));
        whole.setSql(QStringLiteral("select * from sites order by rowid"));
        for (const QString& f : {QStringLiteral("state>-99"), QStringLiteral("state<0"), QStringLiteral("trtmnt_id=3"),
                                 QStringLiteral("state>=0")}) {
            for (db::Query* q : {&lazy, &whole}) {
                // Both start each filter from a fresh open and so from the first visible row.
                q->close();
                q->setFilter(f);
                q->setFiltered(true);
                q->open();
            }
            QCOMPARE(lazy.recordCount(), whole.recordCount());
            for (int i = 0; i < 30; ++i) {
                const QString id = QStringLiteral("R%1").arg(rng->bounded(60));
                // About as many ids are missing or hidden as chance gives, and a miss must leave
                // both queries where they were. The position carries over to the next round, so
                // one difference would go on showing in the reads below.
                QCOMPARE(lazy.locate(kSiteId, id), whole.locate(kSiteId, id));
                QCOMPARE(lazy.asString(QStringLiteral("trtmnt_id")), whole.asString(QStringLiteral("trtmnt_id")));
                QCOMPARE(lazy.asString(kSiteId), whole.asString(kSiteId));
            }
            // The searches leave the queries on some row in the middle; going back to the first
            // makes the walk compare all visible rows and their order.
            lazy.first();
            whole.first();
            QCOMPARE(walk(lazy).join(u','), walk(whole).join(u','));
        }
    }
};

QTEST_GUILESS_MAIN(TstQuery)
#include "tst_query.moc"
