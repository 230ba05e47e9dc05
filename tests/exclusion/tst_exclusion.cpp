/*
 * Checks the exclusion functions against a real SQLite file: the update statements they build, the
 * id they read from an entry such as "7: wet", and what loading, saving, marking and inverting
 * leave behind. init builds a new database before a test and cleanup closes it afterwards. The
 * tests on the table usually fill a FakeMarks through loadTreatments, run one of the functions,
 * then compare the list and the states read back by a query of their own. The two follow different
 * orders: entries are sorted by the control field, states by rowid.
 */
#include "db/connection.h"
#include "common/error.h"
#include "db/query.h"
#include "exclusion/exclusion.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include "tests/support/sqlscript.h"

#include <stdexcept>
#include <vector>

namespace {

// The check list as plain data.
class FakeMarks : public exclusion::MarkList {
public:
    std::vector<std::pair<QString, bool>> entries;
    int count() const override { return int(entries.size()); }
    bool checked(int k) const override { return at(k).second; }
    void setChecked(int k, bool on) override { at(k).second = on; }
    void clear() override { entries.clear(); }
    void append(const QString& text, bool checked) override { entries.emplace_back(text, checked); }
    QList<bool> marks() const
    {
        QList<bool> m;
        for (const auto& e : entries)
            m << e.second;
        return m;
    }

private:
    // Both the const reads and setChecked come through here, so a bad index fails the same way for
    // each of them.
    std::pair<QString, bool>& at(int k) const
    {
        // The message comes from the code under test; moreRowsThanEntriesStopsAtTheMissingEntry
        // compares its exact wording.
        if (k < 0 || k >= count())
            throw std::out_of_range(exclusion::indexErrorText(k).toStdString());
        // checked() is const while setChecked() writes, so the cast lets one lookup serve both.
        return const_cast<FakeMarks*>(this)->entries[std::size_t(k)];
    }
};

using fixture::runSql;

} // namespace

class TstExclusion : public QObject {
    Q_OBJECT

private:
    // Lives as long as the test object, so the database files of all tests gather here and need
    // different names.
    QTemporaryDir m_dir;
    QString m_path;
    // The two queries below are built on this connection, so it must outlive them.
    std::unique_ptr<db::Connection> m_con;
    std::unique_ptr<db::Query> m_trt;
    std::unique_ptr<db::Query> m_statementQuery;

    // state by rowid order of the fixture
    QList<int> states()
    {
        // A query of its own, so that reading the states does not disturb m_trt or
        // m_statementQuery between two calls under test.
        db::Query q(*m_con, QStringLiteral("check"));
        q.setSql(QStringLiteral("select state from \"my steps\" order by rowid"));
        q.open();
        QList<int> s;
        for (q.first(); !q.eof(); q.next())
            s << int(q.asInteger(QStringLiteral("state")));
        q.close();
        return s;
    }

private Q_SLOTS:
    void init()
    {
        QVERIFY(m_dir.isValid());
        // Static, so the number goes on from test to test: proj1.sqlite, proj2.sqlite. A repeated
        // name would meet the table the previous test created.
        static int n = 0;
        m_path = m_dir.filePath(QStringLiteral("proj%1.sqlite").arg(++n));
        // Treatment 7 on two rows (site 3 and 1), 9 skipped, 11 free; a blank in the table name.
        runSql(m_path,
               {
                   QStringLiteral(
                       "create table \"my steps\"(site_id integer, trtmnt_id integer, trtmnt text, state integer)"),
                   QStringLiteral(
                       "insert into \"my steps\" values (3,7,'wet',0),(1,7,'wet',0),(2,9,'dry',-99),(4,11,null,0)"),
               });
        m_con = std::make_unique<db::Connection>();
        m_con->setDatabasePath(m_path);
        m_con->open();
        m_trt = std::make_unique<db::Query>(*m_con, QStringLiteral("trt_lst"));
        m_statementQuery = std::make_unique<db::Query>(*m_con, QStringLiteral("statementQuery"));
    }

    void cleanup()
    {
        // The queries go before the connection they were built on.
        m_statementQuery.reset();
        m_trt.reset();
        m_con.reset();
    }

    void statements_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("table");
        QTest::addColumn<qlonglong>("id");
        QTest::addColumn<QString>("expected");
        QTest::newRow("skip") << 0 << "steps" << 7LL << " UPDATE \"steps\" SET state = -99  WHERE trtmnt_id=7";
        QTest::newRow("release") << 1 << "steps" << 7LL << " UPDATE \"steps\" SET state = 0  WHERE trtmnt_id=7";
        // This statement differs from the plain release by one blank: "state =0" against "state =
        // 0". The comparison is by exact text, so the two must not be merged.
        QTest::newRow("release for none, no blank after =")
            << 2 << "steps" << 12LL << " UPDATE \"steps\" SET state =0  WHERE trtmnt_id=12";
        QTest::newRow("negative id") << 0 << "s" << -3LL << " UPDATE \"s\" SET state = -99  WHERE trtmnt_id=-3";
        QTest::newRow("quote in name doubled")
            << 1 << "a\"b" << 1LL << " UPDATE \"a\"\"b\" SET state = 0  WHERE trtmnt_id=1";
    }

    // kind picks the builder: 0 skips, 1 releases, anything else takes the release for none.
    void statements()
    {
        QFETCH(int, kind);
        QFETCH(QString, table);
        QFETCH(qlonglong, id);
        QFETCH(QString, expected);
        const QString got = kind == 0 ? exclusion::skipStatement(table, id)
            : kind == 1               ? exclusion::releaseStatement(table, id)
                                      : exclusion::releaseForNoneStatement(table, id);
        QCOMPARE(got, expected);
    }

    void treatmentId_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<qlonglong>("id");
        QTest::newRow("plain") << "7: wet" << true << 7LL;
        // "12: a: b" shows that a treatment name may hold colons itself; only the first one ends
        // the id.
        QTest::newRow("cut at the first colon") << "12: a: b" << true << 12LL;
        QTest::newRow("null name") << "11: " << true << 11LL;
        // In the rows marked false the id is a mere filler, since treatmentId() compares it only
        // for valid entries.
        QTest::newRow("no colon") << "7 wet" << false << 0LL;
        QTest::newRow("no integer before it") << "x: wet" << false << 0LL;
        QTest::newRow("null id") << ": wet" << false << 0LL;
    }

    void treatmentId()
    {
        QFETCH(QString, entry);
        QFETCH(bool, valid);
        QFETCH(qlonglong, id);
        if (valid) {
            QCOMPARE(exclusion::treatmentId(entry), id);
        } else {
            QVERIFY_THROWS_EXCEPTION(std::invalid_argument, exclusion::treatmentId(entry));
        }
    }

    void loadOrdersByControlFieldAndMarksSkipped()
    {
        FakeMarks marks;
        marks.append(QStringLiteral("left over"), true);
        exclusion::loadTreatments(*m_trt, QStringLiteral("my steps"), QStringLiteral("site_id"), marks);
        // Four and not five: loading drops the "left over" entry instead of adding to the list.
        QCOMPARE(marks.count(), 4);
        QCOMPARE(marks.entries[0].first, QStringLiteral("7: wet")); // site 1
        QCOMPARE(marks.entries[1].first, QStringLiteral("9: dry")); // site 2
        QCOMPARE(marks.entries[2].first, QStringLiteral("7: wet")); // site 3
        QCOMPARE(marks.entries[3].first, QStringLiteral("11: "));   // null trtmnt
        // Only treatment 9 has state -99 in the fixture, and it comes second by site, hence the
        // single mark at entry 1.
        QCOMPARE(marks.marks(), (QList<bool> {false, true, false, false}));
        // The load must leave its query closed, ready for the next caller.
        QVERIFY(!m_trt->isActive());
    }

    void loadWithUnknownFieldFails()
    {
        // SQLite would read an unknown double-quoted name as a string constant;
        // the qualified name makes it an error as it should be.
        FakeMarks marks;
        // An empty control field has to fail just like a name the table lacks.
        QVERIFY_THROWS_EXCEPTION(common::Error,
                                 exclusion::loadTreatments(*m_trt, QStringLiteral("my steps"), QString(), marks));
        QVERIFY_THROWS_EXCEPTION(
            common::Error, exclusion::loadTreatments(*m_trt, QStringLiteral("my steps"), QStringLiteral("nope"), marks));
    }

    void saveMarkWritesEveryRowOfTheTreatment()
    {
        exclusion::saveMark(*m_statementQuery, QStringLiteral("my steps"), QStringLiteral("7: wet"), true);
        // Treatment 7 owns rowids 1 and 2, so one entry changes both; rowid 3 was -99 from the
        // start.
        QCOMPARE(states(), (QList<int> {-99, -99, -99, 0}));
        exclusion::saveMark(*m_statementQuery, QStringLiteral("my steps"), QStringLiteral("9: dry"), false);
        QCOMPARE(states(), (QList<int> {-99, -99, 0, 0}));
    }

    void saveMarkWithUnreadableIdWritesNothing()
    {
        // "wet" has no colon and so no id; the error must come before anything is written.
        QVERIFY_THROWS_EXCEPTION(
            std::invalid_argument,
            exclusion::saveMark(*m_statementQuery, QStringLiteral("my steps"), QStringLiteral("wet"), true));
        QCOMPARE(states(), (QList<int> {0, 0, -99, 0}));
    }

    void allNoneInvert()
    {
        FakeMarks marks;
        // The load comes first because marking walks the table's rows and the entries side by
        // side.
        exclusion::loadTreatments(*m_trt, QStringLiteral("my steps"), QStringLiteral("site_id"), marks);

        exclusion::markAll(*m_trt, *m_statementQuery, QStringLiteral("my steps"), marks);
        QCOMPARE(marks.marks(), (QList<bool> {true, true, true, true}));
        QCOMPARE(states(), (QList<int> {-99, -99, -99, -99}));

        exclusion::markNone(*m_trt, *m_statementQuery, QStringLiteral("my steps"), marks);
        QCOMPARE(marks.marks(), (QList<bool> {false, false, false, false}));
        QCOMPARE(states(), (QList<int> {0, 0, 0, 0}));

        // [checked, unchecked, ...] flips; the two rows of treatment 7 are
        // written one by one and the later row (entry 2) decides.
        marks.setChecked(0, true);
        marks.setChecked(1, false);
        marks.setChecked(2, false);
        marks.setChecked(3, true);
        exclusion::invertMarks(*m_trt, *m_statementQuery, QStringLiteral("my steps"), marks);
        // By entry the inversion writes 7 to 0, 9 to -99, 7 to -99 and 11 to 0. By rowid that
        // leaves -99, -99, -99, 0, though entry 0 ends unchecked.
        QCOMPARE(marks.marks(), (QList<bool> {false, true, true, false}));
        QCOMPARE(states(), (QList<int> {-99, -99, -99, 0}));
    }

    void markingBeforeAControlFieldWritesNothing()
    {
        FakeMarks marks;
        // Nothing was loaded here: the list is empty while the table has four rows, and m_trt has
        // been given no statement.
        QVERIFY_THROWS_EXCEPTION(std::exception,
                                 exclusion::markAll(*m_trt, *m_statementQuery, QStringLiteral("my steps"), marks));
        QCOMPARE(states(), (QList<int> {0, 0, -99, 0}));
    }

    void moreRowsThanEntriesStopsAtTheMissingEntry()
    {
        FakeMarks marks;
        exclusion::loadTreatments(*m_trt, QStringLiteral("my steps"), QStringLiteral("site_id"), marks);
        // The new row has site 5, so it sorts behind the four loaded ones and has no entry at
        // index 4.
        m_statementQuery->setSql(QStringLiteral("insert into \"my steps\" values (5,13,'new',0)"));
        m_statementQuery->execSql();
        // Caught by hand because the message matters here as well as the type.
        try {
            exclusion::markAll(*m_trt, *m_statementQuery, QStringLiteral("my steps"), marks);
            QFAIL("no index error");
        } catch (const std::out_of_range& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("List index out of bounds (4)"));
        }
        // The rows before the missing entry stay written.
        QCOMPARE(states(), (QList<int> {-99, -99, -99, -99, 0}));
    }

    void emptyMasterTableWritesNothing()
    {
        m_statementQuery->setSql(QStringLiteral("delete from \"my steps\""));
        m_statementQuery->execSql();
        FakeMarks marks;
        exclusion::loadTreatments(*m_trt, QStringLiteral("my steps"), QStringLiteral("site_id"), marks);
        QCOMPARE(marks.count(), 0);
        // No rows and no entries agree with each other, so this is no error, unlike marking before
        // a load.
        exclusion::markAll(*m_trt, *m_statementQuery, QStringLiteral("my steps"), marks);
        QCOMPARE(states(), QList<int> {});
    }
};

// The tests need no window system, so a core application is enough. The moc file is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TstExclusion)
#include "tst_exclusion.moc"
