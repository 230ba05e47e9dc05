/*
 * Checks the conversion of an Access file into a SQLite project, both through importAccess and by
 * running the quorvel-import program. The tests work in temporary folders, convert a sample file
 * or an altered copy of it, and read the project back with Project over a read-only connection.
 * patchColumnTypes makes sources with column types the samples lack; contentOf and missingRows
 * compare a damaged copy's project with that of the sound file. Tests of a refusal or a
 * cancellation also list the folder, since a failed conversion must leave no file behind. The
 * smaller tests feed single values to the date, decimal and float conversions.
 */
#include "importer/accessimport.h"
#include "importer/accessvalue.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTest>

#include "tests/support/files.h"
#include "tests/support/programs.h"
#include "tests/support/sqlscript.h"

#include <mdbtools.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cmath>
#include <limits>

using namespace importer;

namespace {

// The build passes the data folder as a string literal, which the compiler joins with "/access/".
const QString accessDir = QStringLiteral(QUORVEL_TEST_DATA_DIR "/access/");

using fixture::readAll;
using fixture::writeFile;

// Reads the converted project through Qt SQL, as the program will.
class Project {
public:
    // Read-only, so a check can't alter the project, and a missing file fails to open instead of
    // being created empty.
    explicit Project(const QString& path)
        : m_con(path, QStringLiteral("QSQLITE_OPEN_READONLY"))
    {
    }
    bool ok() const { return m_con.isOpen(); }

    // A failing statement prints its error and gives an empty list, just as a query without rows
    // does. Callers therefore check the size or compare the rows before they rely on them.
    QList<QVariantList> rows(const QString& sql)
    {
        QList<QVariantList> out;
        QSqlQuery q(m_con.db());
        if (!q.exec(sql)) {
            qWarning() << q.lastError().text();
            return out;
        }
        return fixture::allRows(q);
    }

    // "name TYPE" per column, in column order.
    QStringList columns(const QString& table)
    {
        QStringList out;
        // table_info gives one row per column; field 1 is its name and field 2 its declared type.
        for (const QVariantList& r : rows(QStringLiteral("PRAGMA table_info(\"%1\")").arg(table)))
            out << r[1].toString() + QLatin1Char(' ') + r[2].toString();
        return out;
    }

private:
    fixture::FileConnection m_con;
};

// The sample files hold only Text, Long and Double columns. To convert the
// other types end to end, a copy gets some column types rewritten in its
// table definition: the stored bytes stay and are read as the new type.
// libmdb's own format constants locate the column entries.
bool patchColumnTypes(const QString& path, const char* table, const QMap<QString, int>& types)
{
    MdbHandle* mdb = mdb_open(QFile::encodeName(path).constData(), MDB_NOFLAGS);
    if (!mdb)
        return false;
    // Only plain numbers are kept here, so they stay valid after libmdb has freed the definition.
    // The file is written after mdb_close, never under the open handle.
    QList<QPair<qint64, QPair<int, int>>> patches; // file offset, (old type, new type)
    if (mdb_read_catalog(mdb, MDB_TABLE)) {
        if (MdbTableDef* def = mdb_read_table_by_name(mdb, const_cast<gchar*>(table), MDB_TABLE)) {
            mdb_read_columns(def);
            const MdbFormatConstants* fmt = mdb->fmt;
            // Byte offset of the page where the table's definition starts.
            const qint64 page = qint64(def->entry->table_pg) * fmt->pg_size;
            for (unsigned i = 0; i < def->num_cols; ++i) {
                const auto* col = static_cast<MdbColumn*>(g_ptr_array_index(def->columns, i));
                if (!types.contains(QString::fromUtf8(col->name)))
                    continue;
                // Column entries follow the fixed part of the definition and one entry per real
                // index. col_num selects the entry, and its first byte is the type.
                const int entry = fmt->tab_cols_start_offset + int(def->num_real_idxs) * fmt->tab_ridx_entry_size
                    + col->col_num * fmt->tab_col_entry_size;
                patches.append({page + entry, {col->col_type, types[QString::fromUtf8(col->name)]}});
            }
            mdb_free_tabledef(def);
        }
    }
    mdb_close(mdb);
    // Fewer patches than requested means that the table or a column was not found. Nothing has
    // been written at this point.
    if (patches.size() != types.size())
        return false;
    QFile f(path);
    if (!f.open(QIODevice::ReadWrite))
        return false;
    for (const auto& p : patches) {
        char old = 0;
        if (!f.seek(p.first) || !f.getChar(&old) || old != char(p.second.first))
            return false; // not the entry expected: the fixture would test nothing
        // getChar moved the position on by one, so the second seek goes back to the byte just
        // checked.
        if (!f.seek(p.first) || !f.putChar(char(p.second.second)))
            return false;
    }
    return true;
}

// One table a conversion wrote: its name, its columns with their types, and
// each row as text (doubles to the last bit).
struct TableContent {
    QString name;
    QStringList columns;
    QStringList rows; // sorted, so that order does not count
};

// Every table, in the catalogue's order.
QList<TableContent> contentOf(const QString& path)
{
    QList<TableContent> content;
    Project db(path);
    // An unreadable project gives an empty list, which the callers notice when they compare the
    // number of tables.
    if (!db.ok())
        return content;
    for (const QVariantList& t : db.rows("SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid")) {
        TableContent c;
        c.name = t[0].toString();
        c.columns = db.columns(c.name);
        QStringList rows;
        for (const QVariantList& r : db.rows(QStringLiteral("SELECT * FROM \"%1\"").arg(c.name))) {
            QStringList values;
            // Null is written as a word because toString() would make it look like an empty text.
            // 17 significant digits tell any two doubles apart.
            for (const QVariant& v : r)
                values << (v.isNull()                            ? QStringLiteral("null")
                               : v.typeId() == QMetaType::Double ? QString::number(v.toDouble(), 'g', 17)
                                                                 : v.toString());
            rows << values.join(QLatin1Char('|'));
        }
        rows.sort();
        c.rows = rows;
        content << c;
    }
    return content;
}

// Rows of `original` that `converted` lacks, counted with their repeats.
int missingRows(const QStringList& original, const QStringList& converted)
{
    // Counts how often each converted row is still unclaimed. With original {a, a, b} and
    // converted {a, b, b}, the first a is claimed, the second finds none left and b is found, so
    // one row is missing. The surplus b is not counted; damagedCopies compares the numbers of rows
    // separately.
    QMap<QString, int> left;
    for (const QString& r : converted)
        ++left[r];
    int missing = 0;
    for (const QString& r : original) {
        if (left.value(r) > 0)
            --left[r];
        else
            ++missing;
    }
    return missing;
}

} // namespace

// QTest runs a slot once for each row that the slot of the same name with _data has set up. Tests
// without such a slot run once.
class TstAccessImport : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void convertsSharedFile_data();
    void convertsSharedFile();
    void umlautSurvivesOtherCharsetSetting();
    void otherAccessTypes();
    void valueOfWrongSizeIsAnError_data();
    void valueOfWrongSizeIsAnError();
    void refusals_data();
    void refusals();
    void forceReplacesOwnProject();
    void cancelLeavesNothing();
    void damagedCopies_data();
    void damagedCopies();
    void damagedFileOnCommandLine();
    void fileNames_data();
    void fileNames();
    void dates_data();
    void dates();
    void decimals_data();
    void decimals();
    void decimalFitsReal_data();
    void decimalFitsReal();
    void singles();
    void commandLine();
    void commandLineRefusals_data();
    void commandLineRefusals();

private:
    // The converter is expected in the same folder as this test program.
    QString program() const { return QCoreApplication::applicationDirPath() + QStringLiteral("/quorvel-import"); }
};

// The test body holds one set of expected numbers, so both files must yield the same project.
void TstAccessImport::convertsSharedFile_data()
{
    QTest::addColumn<QString>("file");
    QTest::newRow("Access 2000") << QStringLiteral("calib_project.mdb");
    QTest::newRow("Access 2003") << QStringLiteral("calib_project_2003.mdb");
}

void TstAccessImport::convertsSharedFile()
{
    QFETCH(QString, file);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The conversion below names no target and so writes beside its source; the copy keeps the
    // project out of the test data folder.
    const QString source = dir.filePath(file);
    QVERIFY(QFile::copy(accessDir + file, source));
    // Compared after the conversion, to show that the source is only read.
    const QByteArray before = readAll(source);
    QVERIFY(!before.isEmpty());

    // The callback gets the rows done and their total, and returns true to go on. If done falls
    // back or passes the total, lastDone becomes INT_MAX; each later value is then smaller than
    // that, so the mark stays and the check for 64 fails.
    int calls = 0, lastDone = -1, lastTotal = -1;
    const ImportResult result = importAccess(source, QString(), {}, [&](int done, int total) {
        ++calls;
        if (done < lastDone || done > total)
            lastDone = INT_MAX; // makes the check below fail
        else
            lastDone = done;
        lastTotal = total;
        return true;
    });

    // With an empty target the project takes the source's folder and base name, for example
    // calib_project.sqlite.
    QCOMPARE(result.target, dir.filePath(QFileInfo(file).completeBaseName() + QStringLiteral(".sqlite")));
    QCOMPARE(readAll(source), before);
    QVERIFY(calls >= 2);
    // 64 is the sum of the rows of the four tables: 4 + 8 + 0 + 52.
    QCOMPARE(lastTotal, 64);
    QCOMPARE(lastDone, 64);

    QCOMPARE(result.tables.size(), 4);
    // The order matters: the result, and the catalogue further down, must list the tables in this
    // order.
    const QStringList names {"sites", "master_int", "parm_int", "results"};
    const QList<qint64> counts {4, 8, 0, 52};
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(result.tables[i].name, names[i]);
        QCOMPARE(result.tables[i].rows, counts[i]);
    }
    QVERIFY(result.skipped.isEmpty());
    QVERIFY(isQuorvelMadeProject(result.target));
    // Nothing but the source and the project is left in the folder.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList({file, QFileInfo(result.target).fileName()}));

    Project db(result.target);
    QVERIFY(db.ok());
    // There is no filter on the type, so an index or a view would show up here and fail the
    // comparison.
    QStringList tables;
    for (const QVariantList& r : db.rows("SELECT name FROM sqlite_master ORDER BY rowid"))
        tables << r[0].toString();
    QCOMPARE(tables, names);

    // Text becomes TEXT, Long becomes INTEGER and Double becomes REAL.
    QCOMPARE(db.columns("sites"),
             QStringList({"site_id TEXT", "state INTEGER", "trtmnt_id INTEGER", "trtmnt TEXT", "restab TEXT",
                          "condition TEXT", "obs_field TEXT", "var_field TEXT", "mod_field TEXT", "idx_field TEXT",
                          "errfunc TEXT"}));
    const QStringList parmColumns {"FNAME TEXT", "PNAME TEXT", "MINIMUM REAL",      "MAXIMUM REAL",
                                   "IVAL REAL",  "STEP REAL",  "SELECTION INTEGER", "alias TEXT"};
    // The spelling of names is kept as it is in each table: aVAL here, AVAL in parm_int.
    QCOMPARE(db.columns("master_int"), parmColumns + QStringList({"aVAL REAL", "error REAL", "site_id TEXT"}));
    QCOMPARE(db.columns("parm_int"), parmColumns + QStringList({"AVAL REAL", "error REAL"}));
    QCOMPARE(db.columns("results"), QStringList({"site_id TEXT", "day INTEGER", "obs REAL", "var REAL", "sim REAL"}));
    // Counts the rows really stored, since result.tables only says what the conversion reported.
    for (const QString& t : names)
        QCOMPARE(db.rows(QStringLiteral("SELECT count(*) FROM \"%1\"").arg(t))[0][0].toInt(), counts[names.indexOf(t)]);

    // typeof tells a null from an empty text, which would look the same after toString().
    const auto sites = db.rows("SELECT site_id, state, trtmnt_id, trtmnt, condition, errfunc, "
                               "typeof(trtmnt), typeof(errfunc), typeof(state) FROM sites ORDER BY site_id");
    QCOMPARE(sites.size(), 4);
    // S02 is the one site with the state -99; the sign must survive.
    QCOMPARE(sites[1][1].toInt(), -99);
    QCOMPARE(sites[1][3].toString(), QStringLiteral("rye (late)"));
    QCOMPARE(sites[2][3].toString(), QStringLiteral("Weizen \u00D6ko"));
    // Quotes, the $P symbol and the comparison sign have to arrive unchanged, as this text is a
    // condition.
    QCOMPARE(sites[2][4].toString(), QStringLiteral("site_id='$P' AND day>10"));
    QCOMPARE(sites[2][5].toString(), QStringLiteral("RMSE"));
    QCOMPARE(sites[3][0].toString(), QStringLiteral("S04"));
    QCOMPARE(sites[3][6].toString(), QStringLiteral("null"));
    QCOMPARE(sites[3][7].toString(), QStringLiteral("null"));
    QCOMPARE(sites[0][6].toString(), QStringLiteral("text"));
    QCOMPARE(sites[0][8].toString(), QStringLiteral("integer"));
    QCOMPARE(sites[3][2].toInt(), 4);

    // aVAL and error are null except on S02's rows.
    const auto params = db.rows("SELECT site_id, PNAME, MINIMUM, MAXIMUM, IVAL, STEP, "
                                "typeof(aVAL), aVAL, typeof(error), error FROM master_int");
    QCOMPARE(params.size(), 8);
    for (const QVariantList& p : params) {
        // S02's rows carry values in both columns, so nulls and numbers of the same column are
        // covered together.
        const bool s02 = p[0].toString() == QLatin1String("S02");
        QCOMPARE(p[6].toString(), s02 ? QStringLiteral("real") : QStringLiteral("null"));
        QCOMPARE(p[8].toString(), s02 ? QStringLiteral("real") : QStringLiteral("null"));
        if (s02) {
            QCOMPARE(p[7].toDouble(), 1.5);
            QCOMPARE(p[9].toDouble(), 0.25);
        }
        if (p[1].toString() == QLatin1String("k")) {
            QCOMPARE(p[2].toDouble(), 0.01);
            QCOMPARE(p[4].toDouble(), 0.1);
            QCOMPARE(p[5].toDouble(), 0.01);
        } else {
            QCOMPARE(p[1].toString(), QStringLiteral("rmax"));
            QCOMPARE(p[3].toDouble(), 5.0);
            QCOMPARE(p[5].toDouble(), 0.2);
        }
    }

    // Every observation as the file's README derives it, to four decimals.
    const QMap<QString, QPair<double, double>> curve {
        {"S01", {3.0, 0.08}}, {"S02", {2.0, 0.05}}, {"S03", {4.0, 0.12}}, {"S04", {2.5, 0.03}}};
    // The values are checked without an order, since each row names its own site and day.
    const auto results = db.rows("SELECT site_id, day, obs, var, typeof(sim), typeof(obs) FROM results");
    QCOMPARE(results.size(), 52);
    for (const QVariantList& r : results) {
        const QString site = r[0].toString();
        const int day = r[1].toInt();
        // "S04" gives 4, the shift inside the sine term.
        const int n = site.mid(1).toInt();
        // The pair holds the height and the rate of the curve. For S04 on day 0 the exponential is
        // 1, so the first term vanishes and 0.01 * sin(4) = -0.00757 remains, stored as -0.0076.
        const double expected = curve[site].first * (1 - std::exp(-curve[site].second * day)) + 0.01 * std::sin(day + n);
        // Rounding to four decimals may move a value by half a unit of the fourth, 0.00005; the
        // 1e-12 allows for the arithmetic here.
        QVERIFY2(std::fabs(r[2].toDouble() - expected) <= 0.00005 + 1e-12,
                 qPrintable(QStringLiteral("%1 day %2: %3").arg(site).arg(day).arg(r[2].toDouble())));
        QCOMPARE(r[3].toDouble(), 0.0004); // exact: the same double Access holds
        QCOMPARE(r[4].toString(), QStringLiteral("null"));
        QCOMPARE(r[5].toString(), QStringLiteral("real"));
    }
    // The row worked out above, checked as a stored number; it also shows that a negative
    // observation survives.
    const auto s04 = db.rows("SELECT obs FROM results WHERE site_id='S04' AND day=0");
    QCOMPARE(s04.size(), 1);
    QCOMPARE(s04[0][0].toDouble(), -0.0076);
}

void TstAccessImport::umlautSurvivesOtherCharsetSetting()
{
    // libmdb would convert texts into this charset; the project stays UTF-8.
    const QByteArray saved = qgetenv("MDBICONV");
    // The old value was fetched first, so that it can be put back below.
    qputenv("MDBICONV", "ISO-8859-1");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath("p.sqlite");
    const ImportResult result = importAccess(accessDir + "calib_project.mdb", target);
    // Put back before the first check: a failing check returns at once and would leave the setting
    // to the tests that follow. A null value means that the variable was not set, which differs
    // from set but empty.
    if (saved.isNull())
        qunsetenv("MDBICONV");
    else
        qputenv("MDBICONV", saved);
    QCOMPARE(result.tables.size(), 4);
    Project db(target);
    QVERIFY(db.ok());
    QCOMPARE(db.rows("SELECT trtmnt FROM sites WHERE site_id='S03'")[0][0].toString(), QStringLiteral("Weizen \u00D6ko"));
}

void TstAccessImport::otherAccessTypes()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath("types.mdb");
    QVERIFY(QFile::copy(accessDir + "calib_project.mdb", source));
    // QFile::copy takes over the permissions, so a copy of read-only test data could not be
    // patched.
    QVERIFY(QFile::setPermissions(source, QFile::ReadOwner | QFile::WriteOwner));
    // The stored bytes stay four-byte Longs. As Integer only the first two are read; as Boolean
    // the value comes from the row's null bits instead.
    QVERIFY(patchColumnTypes(source, "sites", {{"state", MDB_INT}, {"trtmnt_id", MDB_BOOL}}));
    QVERIFY(patchColumnTypes(source, "master_int", {{"SELECTION", MDB_BYTE}}));
    // Each of the old values gets a new reading: day as the bits of a float, obs as a scaled
    // integer, var as days. The 0.0004 in var is then 0.0004 * 86400 = 34.56 seconds.
    QVERIFY(patchColumnTypes(source, "results",
                             {{"day", MDB_FLOAT}, {"obs", MDB_MONEY}, {"var", MDB_DATETIME}, {"sim", MDB_BOOL}}));

    const ImportResult result = importAccess(source, QString());
    QCOMPARE(result.tables.size(), 4);
    Project db(result.target);
    QVERIFY(db.ok());

    // Integer: the low two bytes of -99 are -99 again; Boolean: set null bits are true.
    QCOMPARE(db.columns("sites").mid(1, 2), QStringList({"state INTEGER", "trtmnt_id INTEGER"}));
    const auto sites = db.rows("SELECT site_id, state, trtmnt_id FROM sites ORDER BY site_id");
    QCOMPARE(sites.size(), 4);
    for (const QVariantList& r : sites) {
        // In two bytes -99 is 0xFF9D, which are also the low two bytes of the Long, so the number
        // is unchanged.
        QCOMPARE(r[1].toInt(), r[0].toString() == QLatin1String("S02") ? -99 : 0);
        QCOMPARE(r[2].toInt(), 1);
    }
    QCOMPARE(db.rows("SELECT DISTINCT SELECTION, typeof(SELECTION) FROM master_int"),
             QList<QVariantList>({{1, QStringLiteral("integer")}}));

    // Dates are stored as text and Booleans as integers. The Currency column is text here because
    // its values have more digits than a double can hold.
    QCOMPARE(db.columns("results"), QStringList({"site_id TEXT", "day REAL", "obs TEXT", "var TEXT", "sim INTEGER"}));
    // Access booleans are never null: the null bits of sim say false.
    QCOMPARE(db.rows("SELECT DISTINCT sim FROM results"), QList<QVariantList>({{0}}));
    // 0.0004 days after day zero.
    QCOMPARE(db.rows("SELECT DISTINCT var FROM results"),
             QList<QVariantList>({{QStringLiteral("1899-12-30 00:00:34.560")}}));

    // Each Single comes back as the float whose bits are the old Long, the
    // Currency as the exact decimal of the old double's bits.
    QList<int> days;
    // S04 has 13 of the 52 rows, one for each observation day.
    const auto rows = db.rows("SELECT day, obs FROM results WHERE site_id='S04'");
    QCOMPARE(rows.size(), 13);
    for (const QVariantList& r : rows) {
        // A Long 5 read as a float is a tiny number near 7e-45. Narrowing the stored value again
        // and copying its bits brings back the 5.
        const float single = float(r[0].toDouble());
        QCOMPARE(double(single), r[0].toDouble());
        qint32 bits;
        std::memcpy(&bits, &single, 4);
        days << bits;

        const QStringList parts = r[1].toString().split('.');
        QCOMPARE(parts.size(), 2); // no double carries 19 digits: kept as text
        // A Currency has four decimals at most, and the text must not end in needless zeros.
        QVERIFY(parts[1].size() <= 4 && !parts[1].endsWith('0'));
        // The sign is read from the text, because the whole part of "-0.05" is "-0" and would lose
        // it as a number.
        const bool negative = parts[0].startsWith('-');
        // Rebuilds the ten-thousandths: "123.45" gives 123 * 10000 + 4500 = 1234500, the decimals
        // being filled up to "4500" first.
        const qint64 magnitude = parts[0].mid(negative ? 1 : 0).toLongLong() * 10000
            + parts[1].leftJustified(4, '0').toLongLong();
        const qint64 money = negative ? -magnitude : magnitude;
        double obs;
        // The same eight bytes seen as a double again must be the original observation.
        std::memcpy(&obs, &money, 8);
        // S04's curve stays below 2.5 + 0.01, and its observations have four decimals. A wrongly
        // converted integer would hardly give a double that meets both conditions.
        QVERIFY2(std::fabs(obs) < 3 && obs == std::round(obs * 1e4) / 1e4, qPrintable(r[1].toString()));
        // Zero bits mean day 0, so this links the two columns of one row to the value known from
        // the unpatched file.
        if (bits == 0)
            QCOMPARE(obs, -0.0076);
    }
    // The query promises no order; sorted, the bits must be the old days from 0 to 60 in steps of
    // 5.
    std::sort(days.begin(), days.end());
    QCOMPARE(days, QList<int>({0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60}));
}

void TstAccessImport::valueOfWrongSizeIsAnError_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("column");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("message");
    // A Currency needs eight bytes; the old Long column holds four.
    QTest::newRow("Currency in a Long") << "results"
                                        << "day" << int(MDB_MONEY)
                                        << "table results: column day holds a value of the wrong size";
    // A short text read as a long one: its first bytes make no long value's
    // header, and libmdb must not follow them.
    QTest::newRow("Memo in a Text") << "sites"
                                    << "condition" << int(MDB_MEMO) << "table sites: column condition: a long value";
}

// Declares one column to be of a type that its stored bytes can't be, then expects the error to
// name the table and the column.
void TstAccessImport::valueOfWrongSizeIsAnError()
{
    QFETCH(QString, table);
    QFETCH(QString, column);
    QFETCH(int, type);
    QFETCH(QString, message);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath("broken.mdb");
    QVERIFY(QFile::copy(accessDir + "calib_project.mdb", source));
    QVERIFY(QFile::setPermissions(source, QFile::ReadOwner | QFile::WriteOwner));
    // Without this check a patch that missed would leave a sound file, and the test would fail for
    // the wrong reason.
    QVERIFY(patchColumnTypes(source, table.toUtf8().constData(), {{column, type}}));
    try {
        importAccess(source, QString());
        QFAIL("no error");
    } catch (const common::Error& e) {
        QCOMPARE(e.kind(), common::Error::Kind::Damaged);
        // Only the beginning is compared, so the message may go on with details.
        QVERIFY2(e.message().startsWith("the Access file is damaged: " + message), qPrintable(e.message()));
    }
    // Neither a half-written project nor a temporary file may remain.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList("broken.mdb"));
}

void TstAccessImport::refusals_data()
{
    QTest::addColumn<QString>("sourceName");
    QTest::addColumn<QByteArray>("sourceBytes"); // empty: copy of the real file
    QTest::addColumn<QByteArray>("targetBytes"); // empty: no target before
    QTest::addColumn<bool>("force");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("messagePart");

    // 16 bytes of mark, including its closing zero, and 84 zeros make up the 100 bytes of a SQLite
    // file header. Being SQLite is not enough for a file to be replaced by force.
    const QByteArray sqliteHeader = QByteArray("SQLite format 3\0", 16) + QByteArray(84, '\0');
    QTest::newRow("text file") << "notes.txt" << QByteArray("site_id;state\nS01;0\n") << QByteArray() << false
                               << int(common::Error::Kind::NotAccessFile) << "is not an Access database file";
    // The words alone do not make an Access file: they have to stand at byte 4, and here they
    // start at byte 0.
    QTest::newRow("text file named .mdb")
        << "fake.mdb" << QByteArray("Standard Jet DB but not at 4\n") << QByteArray() << false
        << int(common::Error::Kind::NotAccessFile) << "is not an Access database file";
    QTest::newRow("missing source") << "missing.mdb" << QByteArray() << QByteArray() << false
                                    << int(common::Error::Kind::Unreadable) << "no such file";
    QTest::newRow("target exists") << "calib.mdb" << QByteArray() << QByteArray("anything") << false
                                   << int(common::Error::Kind::TargetExists) << "exists already";
    QTest::newRow("foreign target, force") << "calib.mdb" << QByteArray() << QByteArray("my notes") << true
                                           << int(common::Error::Kind::TargetForeign) << "not a project made by";
    QTest::newRow("foreign SQLite, force") << "calib.mdb" << QByteArray() << sqliteHeader << true
                                           << int(common::Error::Kind::TargetForeign) << "not a project made by";
    // Naming the Access file as the target never overwrites it.
    QTest::newRow("source as target, force") << "out.sqlite" << QByteArray() << QByteArray() << true
                                             << int(common::Error::Kind::TargetForeign) << "not a project made by";
}

void TstAccessImport::refusals()
{
    QFETCH(QString, sourceName);
    QFETCH(QByteArray, sourceBytes);
    QFETCH(QByteArray, targetBytes);
    QFETCH(bool, force);
    QFETCH(int, kind);
    QFETCH(QString, messagePart);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath(sourceName);
    // Told by the row's name, because empty sourceBytes already means a copy of the real file.
    if (QTest::currentDataTag() != QByteArray("missing source")) {
        if (sourceBytes.isEmpty())
            QVERIFY(QFile::copy(accessDir + "calib_project.mdb", source));
        else
            QVERIFY(writeFile(source, sourceBytes));
    }
    // In the row "source as target" the source has this very name, so both paths mean one file.
    const QString target = dir.filePath("out.sqlite");
    if (!targetBytes.isEmpty())
        QVERIFY(writeFile(target, targetBytes));
    // Listed after the source and any target are in place, so the comparison below catches files
    // added as well as files removed.
    const QStringList filesBefore = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
    const QByteArray sourceBefore = readAll(source);

    ImportOptions opts;
    opts.force = force;
    try {
        importAccess(source, target, opts);
        QFAIL("no error");
    } catch (const common::Error& e) {
        QCOMPARE(int(e.kind()), kind);
        QVERIFY2(e.message().contains(messagePart), qPrintable(e.message()));
    }
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), filesBefore);
    // A refused target must keep its content, not merely its name.
    if (!targetBytes.isEmpty())
        QCOMPARE(readAll(target), targetBytes);
    QCOMPARE(readAll(source), sourceBefore);
}

void TstAccessImport::forceReplacesOwnProject()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The umlaut and the blank check that such a path works for writing, replacing and reading
    // back.
    const QString target = dir.filePath("Pr\u00FCfung p.sqlite");
    importAccess(accessDir + "calib_project.mdb", target);
    {
        // The user changes the project; a forced new conversion starts afresh.
        fixture::FileConnection raw(target);
        QVERIFY(raw.isOpen());
        // Empties a table, so that the project differs from a newly converted one.
        QVERIFY(QSqlQuery(raw.db()).exec("DELETE FROM results"));
    }
    // The test's own connection ended with the block above, so it does not hold the file while it
    // is being replaced.
    ImportOptions opts;
    opts.force = true;
    const ImportResult result = importAccess(accessDir + "calib_project_2003.mdb", target, opts);
    QCOMPARE(result.tables.size(), 4);
    Project db(target);
    QVERIFY(db.ok());
    // A count of 0 would mean that the changed project had been kept.
    QCOMPARE(db.rows("SELECT count(*) FROM results")[0][0].toInt(), 52);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList(QFileInfo(target).fileName()));
}

void TstAccessImport::cancelLeavesNothing()
{
    // Cancels once at the first progress call and once at the second, when the conversion has
    // already been allowed to go on.
    for (int stopAt : {1, 2}) {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString target = dir.filePath("p.sqlite");
        int calls = 0;
        try {
            // Returning false cancels. With stopAt 2 the first call gives 1 < 2, true, and the
            // second 2 < 2, false.
            importAccess(accessDir + "calib_project.mdb", target, {}, [&](int, int) { return ++calls < stopAt; });
            QFAIL("not cancelled");
        } catch (const common::Error& e) {
            QCOMPARE(e.kind(), common::Error::Kind::Cancelled);
        }
        // After the refusal the callback must not be called again.
        QCOMPARE(calls, stopAt);
        QVERIFY(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
    }
}

// Damaged copies of both sample files, the same on every run: each file cut
// short at every page boundary and inside pages, each of its pages zeroed in
// turn, and random bytes overwritten. A copy is either refused as damaged,
// writing nothing, or converted to the same tables and rows as the sound file.
// Jet keeps no checksum over names and values, so an overwritten byte inside
// one changes it unseen: such a copy may differ in at most as many names and
// rows as bytes were overwritten, never in its number of tables, columns or
// rows.
void TstAccessImport::damagedCopies_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("bytes");
    // The number of bytes changed, which limits the differences allowed. It is 0 for cut and
    // zeroed copies: if one of them converts at all, it must match the sound file.
    QTest::addColumn<int>("overwritten");

    const int page = 4096;
    for (const QString file : {QStringLiteral("calib_project.mdb"), QStringLiteral("calib_project_2003.mdb")}) {
        const QByteArray sound = readAll(accessDir + file);
        // The cuts and the zeroing below count in whole pages, so the sample has to consist of
        // them.
        QVERIFY(sound.size() % page == 0 && sound.size() > 8 * page);
        const int pages = int(sound.size() / page);
        // A fixed seed gives the same copies on every run, so a failing row can be run again.
        QRandomGenerator rng(quint32(20261216 + sound.size()));
        const QByteArray tag = file.toUtf8();

        // Stops one page short of the whole file, which would not be damaged.
        for (int kept = 1; kept < pages; ++kept)
            QTest::addRow("%s cut to %d pages", tag.constData(), kept) << file << sound.left(kept * page) << 0;
        for (int i = 0; i < 8; ++i) {
            // bounded(n) gives 0 to n - 1, so the length runs from 1 to one byte less than the
            // file.
            const int length = 1 + int(rng.bounded(sound.size() - 1));
            QTest::addRow("%s cut to %d bytes", tag.constData(), length) << file << sound.left(length) << 0;
        }
        for (int zeroed = 0; zeroed < pages; ++zeroed) {
            QByteArray copy = sound;
            copy.replace(zeroed * page, page, QByteArray(page, '\0'));
            QTest::addRow("%s page %d zeroed", tag.constData(), zeroed) << file << copy << 0;
        }
        // The header page: the version byte, and the "Standard Jet DB" mark.
        for (const int at : {0x14, 9}) {
            QByteArray copy = sound;
            // The mark starts at byte 4, so byte 9 is the second "a" of "Standard".
            copy[at] = char(0x09);
            QTest::addRow("%s byte %d of the header overwritten", tag.constData(), at) << file << copy << 1;
        }
        for (int i = 0; i < 60; ++i) {
            QByteArray copy = sound;
            const int count = 1 + int(rng.bounded(8));
            QStringList where;
            for (int b = 0; b < count; ++b) {
                const int at = int(rng.bounded(sound.size()));
                // The XOR value runs from 1 to 255 and is never 0, so each step really changes its
                // byte. The same place may be drawn twice; count is then still an upper limit.
                copy[at] = char(uchar(copy[at]) ^ (1 + rng.bounded(255)));
                where << QString::number(at);
            }
            // The name lists the places overwritten, which tells where a failing copy was hit.
            QTest::addRow("%s bytes %s overwritten", tag.constData(), qPrintable(where.join(QLatin1Char(','))))
                << file << copy << count;
        }
    }
}

void TstAccessImport::damagedCopies()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, bytes);
    QFETCH(int, overwritten);

    // Static, so each sample is converted once and all rows for that file share the result.
    static QMap<QString, QList<TableContent>> sound;
    if (!sound.contains(file)) {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        importAccess(accessDir + file, dir.filePath("sound.sqlite"));
        sound[file] = contentOf(dir.filePath("sound.sqlite"));
        QCOMPARE(sound[file].size(), 4);
    }
    const QList<TableContent>& expected = sound[file];

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath("damaged.mdb");
    const QString target = dir.filePath("damaged.sqlite");
    QVERIFY(writeFile(source, bytes));
    // There are two permitted outcomes: the refusal returns from inside the catch, and an accepted
    // copy goes on to the comparison below.
    try {
        importAccess(source, target);
    } catch (const common::Error& e) {
        // Any other kind of error fails, so even a copy whose header page is blank may not be
        // refused as a file that is not Access.
        QVERIFY2(e.kind() == common::Error::Kind::Damaged && e.message().startsWith("the Access file is damaged: "),
                 qPrintable(e.message()));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList("damaged.mdb"));
        QCOMPARE(readAll(source), bytes);
        return;
    }
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"damaged.mdb", "damaged.sqlite"}));
    const QList<TableContent> converted = contentOf(target);
    // The sizes are compared before the loops index into them, here for tables and below for
    // columns and rows.
    QCOMPARE(converted.size(), expected.size());
    // Adds up changed table names, columns and rows. One overwritten byte inside a text changes
    // one row, so missingRows gives 1 and the limit of 1 still holds.
    int changed = 0;
    for (int t = 0; t < expected.size(); ++t) {
        QCOMPARE(converted[t].columns.size(), expected[t].columns.size());
        QCOMPARE(converted[t].rows.size(), expected[t].rows.size());
        changed += converted[t].name == expected[t].name ? 0 : 1;
        for (int c = 0; c < expected[t].columns.size(); ++c)
            changed += converted[t].columns[c] == expected[t].columns[c] ? 0 : 1;
        changed += missingRows(expected[t].rows, converted[t].rows);
    }
    QVERIFY2(changed <= overwritten, qPrintable(QStringLiteral("%1 names or rows changed").arg(changed)));
}

void TstAccessImport::damagedFileOnCommandLine()
{
    // The last page holds the page map of results: without it, results once
    // came out empty.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray sound = readAll(accessDir + "calib_project.mdb");
    // Takes off exactly one page of 4096 bytes.
    QVERIFY(writeFile(dir.filePath("cut.mdb"), sound.left(sound.size() - 4096)));
    const fixture::Ended p = fixture::runProgram(
        {.program = program(), .arguments = {dir.filePath("cut.mdb")}, .timeoutMs = 60000});
    // Exit code 1 stands for a conversion that failed; wrong arguments give 2, as
    // commandLineRefusals shows.
    QVERIFY2(p.exitedWith(1), qPrintable(p.describe()));
    // Standard output is for the list of converted tables, so a failure must leave it empty.
    QVERIFY(p.out.isEmpty());
    const QString err = QString::fromLocal8Bit(p.err);
    // Pages count from 0. The cut removed page 37, the last one, and the message must name both
    // the table and the page.
    QVERIFY2(err.contains("quorvel-import: the Access file is damaged: table results: its page map goes on at "
                          "page 37, beyond the end of the file"),
             qPrintable(err));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList("cut.mdb"));
}

void TstAccessImport::fileNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("access");
    QTest::addColumn<QString>("target");
    // The content is no database at all: for .mdb and .accdb the name is enough, in either case of
    // letters.
    QTest::newRow("mdb by name") << "a.mdb" << QByteArray("x") << true << "a.sqlite";
    QTest::newRow("accdb upper case") << "B.ACCDB" << QByteArray("x") << true << "B.sqlite";
    // Here the header decides, as .bin says nothing. The length is given because the bytes start
    // with a zero, which would otherwise end the string.
    QTest::newRow("ace header") << "c.bin" << QByteArray("\0\1\0\0Standard ACE DB\0", 20) << true << "c.sqlite";
    QTest::newRow("jet header, dotted name")
        << "run.v2.dat" << QByteArray("\0\1\0\0Standard Jet DB\0", 20) << true << "run.v2.sqlite";
    QTest::newRow("sqlite file") << "p.db" << QByteArray("SQLite format 3\0", 16) << false << "p.sqlite";
}

void TstAccessImport::fileNames()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(bool, access);
    QFETCH(QString, target);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(writeFile(dir.filePath(name), content));
    QCOMPARE(isAccessFile(dir.filePath(name)), access);
    QCOMPARE(defaultTargetFor(dir.filePath(name)), dir.filePath(target));
    // None of these files is a converted project, not even the one with a SQLite header.
    QVERIFY(!isQuorvelMadeProject(dir.filePath(name)));
    QCOMPARE(importCommandFor(dir.filePath(name)),
             QStringLiteral("quorvel-import \"%1\"").arg(QDir::toNativeSeparators(dir.filePath(name))));
}

void TstAccessImport::dates_data()
{
    QTest::addColumn<double>("days");
    QTest::addColumn<QString>("text");
    QTest::newRow("day zero") << 0.0 << "1899-12-30 00:00:00";
    // Whole days count from 1899-12-30 and the fraction is the time of day, so .5 is noon.
    QTest::newRow("noon") << 45000.5 << "2023-03-15 12:00:00";
    QTest::newRow("seconds") << 36526.0 + (13 * 3600 + 45 * 60 + 30) / 86400.0 << "2000-01-01 13:45:30";
    QTest::newRow("milliseconds") << 1.0 + 1.5 / 86400.0 << "1899-12-31 00:00:01.500";
    // -1.25 is day -1, 1899-12-29, plus a quarter of a day. Plain arithmetic would give 18:00 on
    // the 28th.
    QTest::newRow("before 1899: fraction counts forward") << -1.25 << "1899-12-29 06:00:00";
    // 1e-10 days are about 8.6 microseconds, less than the text can show, so the time rounds up to
    // midnight and the date has to move with it.
    QTest::newRow("rounds up to the next day") << 2.0 - 1e-10 << "1900-01-01 00:00:00";
    QTest::newRow("first Access day") << -657434.0 << "0100-01-01 00:00:00";
    QTest::newRow("last Access day") << 2958465.0 << "9999-12-31 00:00:00";
    // An empty text stands for a value that is no date in the range.
    QTest::newRow("past year 9999") << 2958466.0 << "";
    QTest::newRow("not a number") << std::nan("") << "";
}

void TstAccessImport::dates()
{
    QFETCH(double, days);
    QFETCH(QString, text);
    QCOMPARE(accessDateText(days), text);
}

void TstAccessImport::decimals_data()
{
    QTest::addColumn<bool>("money");
    QTest::addColumn<qint64>("raw");       // Currency: ten-thousandths
    QTest::addColumn<QByteArray>("bytes"); // Decimal: the 17 stored bytes
    QTest::addColumn<int>("scale");
    QTest::addColumn<QString>("text");

    // 125000 ten-thousandths are 12.5; trailing zeros are dropped.
    QTest::newRow("money 12.5") << true << qint64(125000) << QByteArray() << 0 << "12.5";
    QTest::newRow("money -0.0001") << true << qint64(-1) << QByteArray() << 0 << "-0.0001";
    QTest::newRow("money whole") << true << qint64(30000) << QByteArray() << 0 << "3";
    QTest::newRow("money zero") << true << qint64(0) << QByteArray() << 0 << "0";
    // The smallest 64-bit number has no positive counterpart in its type, so simply negating it
    // would overflow.
    QTest::newRow("money most negative") << true << std::numeric_limits<qint64>::min() << QByteArray() << 0
                                         << "-922337203685477.5808";

    // Builds a stored Decimal: the sign in byte 0, then four 32-bit words, the most significant
    // first, each with its low byte first. 12345 is 0x3039, so passed as w3 it puts 0x39 in byte
    // 13 and 0x30 in byte 14.
    auto numeric = [](bool negative, quint32 w0, quint32 w1, quint32 w2, quint32 w3) {
        QByteArray b(17, '\0');
        b[0] = negative ? char(0x80) : char(0);
        const quint32 words[4] = {w0, w1, w2, w3};
        for (int w = 0; w < 4; ++w)
            for (int i = 0; i < 4; ++i)
                b[1 + 4 * w + i] = char((words[w] >> (8 * i)) & 0xff);
        return b;
    };
    QTest::newRow("decimal 123.45") << false << qint64(0) << numeric(false, 0, 0, 0, 12345) << 2 << "123.45";
    QTest::newRow("decimal -0.05") << false << qint64(0) << numeric(true, 0, 0, 0, 5) << 2 << "-0.05";
    QTest::newRow("decimal trailing zeros") << false << qint64(0) << numeric(false, 0, 0, 0, 1500) << 3 << "1.5";
    // A 1 in the second-lowest word counts 2^32, which shows that the words are taken in the right
    // order.
    QTest::newRow("decimal 2^32 scale 0") << false << qint64(0) << numeric(false, 0, 0, 1, 0) << 0 << "4294967296";
    // The three words together are 10^28 - 1, that is 28 nines, of which the scale puts ten behind
    // the point.
    QTest::newRow("decimal 28 digits") << false << qint64(0) << numeric(false, 0, 0x204FCE5E, 0x3E250261, 0x0FFFFFFF)
                                       << 10 << "999999999999999999.9999999999";
    // A set sign bit on zero must not give "-0".
    QTest::newRow("decimal negative zero") << false << qint64(0) << numeric(true, 0, 0, 0, 0) << 4 << "0";
}

void TstAccessImport::decimals()
{
    QFETCH(bool, money);
    QFETCH(qint64, raw);
    QFETCH(QByteArray, bytes);
    QFETCH(int, scale);
    QFETCH(QString, text);
    if (money)
        QCOMPARE(moneyText(raw), text);
    else
        QCOMPARE(numericText(reinterpret_cast<const unsigned char*>(bytes.constData()), scale), text);
}

void TstAccessImport::decimalFitsReal_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("fits");
    QTest::newRow("0.1") << "0.1" << true;
    QTest::newRow("money 15 digits") << "12345678901.2345" << true;
    QTest::newRow("money 19 digits") << "922337203685477.5807" << false;
    QTest::newRow("17 digits that round-trip") << "0.30000000000000004" << true;
    // The nearest double is the one for 0.3, which no longer gives these 17 digits back.
    QTest::newRow("17 digits that do not") << "0.30000000000000001" << false;
    QTest::newRow("negative") << "-0.0076" << true;
    // Above 2^53 doubles lie two apart, so this number would become 9007199254740992.
    QTest::newRow("2^53 + 1") << "9007199254740993" << false;
    QTest::newRow("zero") << "0" << true;
}

void TstAccessImport::decimalFitsReal()
{
    QFETCH(QString, text);
    QFETCH(bool, fits);
    // The namespace is needed: inside this class the plain name would find the test slot itself.
    QCOMPARE(importer::decimalFitsReal(text), fits);
}

void TstAccessImport::singles()
{
    // Widening 0.1f directly would give about 0.100000001490; the expected result is the short
    // decimal that the Single stands for.
    QCOMPARE(singleAsDouble(0.1f), 0.1);
    QCOMPARE(singleAsDouble(-2.5f), -2.5);
    QCOMPARE(singleAsDouble(3.4028235e38f), 3.4028235e38);
    QCOMPARE(singleAsDouble(16777216.0f), 16777216.0);
    // Every Single comes back as itself when narrowed again.
    for (float f : {1.0f / 3.0f, 1e-40f, 123456.789f, -7.00001f})
        QCOMPARE(float(singleAsDouble(f)), f);
}

void TstAccessImport::commandLine()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath("calib_project.mdb");
    QVERIFY(QFile::copy(accessDir + "calib_project.mdb", source));

    // The time limit is one minute per run, so a hanging converter fails the test.
    const auto convert = [this](const QStringList& args) {
        return fixture::runProgram({.program = program(), .arguments = args, .timeoutMs = 60000});
    };
    fixture::Ended p = convert({source});
    QVERIFY2(p.exitedWith(0), qPrintable(p.describe()));
    // One line per table, name and row count separated by a tab, in the order of the conversion.
    QCOMPARE(QString::fromLocal8Bit(p.out), QStringLiteral("sites\t4\nmaster_int\t8\nparm_int\t0\nresults\t52\n"));
    QVERIFY(isQuorvelMadeProject(dir.filePath("calib_project.sqlite")));

    // A second run refuses; with --force it replaces its own project.
    p = convert({source});
    // The first run left a project under the default name, and without --force that is enough to
    // refuse.
    QVERIFY2(p.exitedWith(1), qPrintable(p.describe()));
    QVERIFY(p.out.isEmpty());
    QVERIFY(QString::fromLocal8Bit(p.err).contains("exists already"));

    // The blank checks that a path given as one argument stays in one piece.
    const QString target = dir.filePath("other name.sqlite");
    p = convert({"--force", source, target});
    QVERIFY2(p.exitedWith(0), qPrintable(p.describe()));
    QVERIFY(isQuorvelMadeProject(target));
}

void TstAccessImport::commandLineRefusals_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("stderrPart");
    // Exit code 2 means that the arguments were wrong and 1 that the conversion was refused.
    QTest::newRow("no arguments") << QStringList() << 2 << "Usage: quorvel-import";
    QTest::newRow("unknown option") << QStringList({"--replace", "a.mdb"}) << 2 << "unknown option --replace";
    QTest::newRow("three paths") << QStringList({"a.mdb", "b.sqlite", "c"}) << 2 << "Usage:";
    // A leading @ stands for the temporary folder, whose path is not known yet when the rows are
    // set up.
    QTest::newRow("not an Access file") << QStringList({"@notes.txt"}) << 1 << "is not an Access database file";
    QTest::newRow("missing file") << QStringList({"@none.mdb"}) << 1 << "no such file";
    QTest::newRow("foreign target with force")
        << QStringList({"--force", "@calib.mdb", "@notes.txt"}) << 1 << "is not replaced";
}

void TstAccessImport::commandLineRefusals()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, stderrPart);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(writeFile(dir.filePath("notes.txt"), "not a database\n"));
    QVERIFY(QFile::copy(accessDir + "calib_project.mdb", dir.filePath("calib.mdb")));
    // By reference, so that the paths replace the marked names in args itself.
    for (QString& a : args)
        if (a.startsWith('@'))
            a = dir.filePath(a.mid(1));

    const fixture::Ended p = fixture::runProgram(
        {.program = program(), .arguments = args, .folder = dir.path(), .timeoutMs = 60000});
    QVERIFY2(p.exitedWith(exitCode), qPrintable(p.describe()));
    const QString err = QString::fromLocal8Bit(p.err);
    QVERIFY2(err.contains(stderrPart), qPrintable(err));
    QVERIFY(p.out.isEmpty());
    // In the last row notes.txt is the target, so this shows that --force left a foreign file
    // alone.
    QCOMPARE(readAll(dir.filePath("notes.txt")), QByteArray("not a database\n"));
}

// The converter and Qt SQL need no window system, so a core application is enough.
QTEST_GUILESS_MAIN(TstAccessImport)
#include "tst_accessimport.moc"
