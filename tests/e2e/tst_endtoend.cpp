// The demo calibration and a converted Access project, run unattended by the
// real program with the real optimizer and batch interpreter.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTest>

#include "tests/support/programs.h"
#include "tests/support/sqlscript.h"

#ifdef QUORVEL_HAVE_IMPORTER
#include "importer/accessimport.h"
#endif

namespace {

const QString kSource = QStringLiteral(QUORVEL_SOURCE_DIR);
const QString kTestData = QStringLiteral(QUORVEL_TEST_DATA_DIR);

// Looks for the programs beside the test's own executable. applicationDirPath() needs the
// QCoreApplication that the main macro creates, so call this from test functions and not from a
// constant's initializer.
QString program(const QString& name)
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + name;
}

struct Run {
    // Stays -1 when the program did not finish, so a check for a real exit code fails and errors
    // says why.
    int exitCode = -1;
    QStringList log; // stdout lines
    QString errors;
};

Run runQuorvel(const QString& folder, const QStringList& args)
{
    // QUIT must go headless by itself.
    const fixture::Ended end = fixture::runProgram(
        {.program = program(QStringLiteral("quorvel")),
         .arguments = args,
         .folder = folder,
         .unset = {QStringLiteral("DISPLAY"), QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("QT_QPA_PLATFORM")}});
    Run r;
    if (!end.finished) {
        r.errors = QStringLiteral("quorvel did not end");
        return r;
    }
    r.exitCode = end.status();
    // Empty lines are dropped, so log.last() is the last line with text even when the output ends
    // in a newline.
    r.log = QString::fromLocal8Bit(end.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    r.errors = QString::fromLocal8Bit(end.err);
    return r;
}

fixture::Ended loadDemoSql(const QString& database)
{
    return fixture::runSqlFile(database, kSource + "/examples/demo/demo.sql");
}

// site -> PNAME -> (aVAL, error); null reads as NaN.
using Fits = QMap<QString, QMap<QString, QPair<double, double>>>;

// Rows are keyed by site and PNAME, so a later row with the same pair would replace an earlier
// one. The field name is put into the SQL in double quotes because a column name cannot be bound
// as a value.
Fits readFits(const QString& dbPath, const QString& controlField)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Fits fits;
    for (const QVariantList& r :
         fixture::sqlRows(dbPath, QStringLiteral("SELECT \"%1\", PNAME, aVAL, error FROM master_int").arg(controlField)))
        fits[r[0].toString()][r[1].toString()] = {r[2].isNull() ? nan : r[2].toDouble(),
                                                  r[3].isNull() ? nan : r[3].toDouble()};
    return fits;
}

QMap<QString, int> readStates(const QString& dbPath, const QString& table, const QString& controlField)
{
    QMap<QString, int> states;
    for (const QVariantList& r :
         fixture::sqlRows(dbPath, QStringLiteral("SELECT \"%1\", state FROM \"%2\"").arg(controlField, table)))
        states[r[0].toString()] = r[1].toInt();
    return states;
}

bool copyFile(const QString& from, const QString& to)
{
    // QFile::copy takes the source's permissions along, and fails when the target exists. Owner
    // write is added for copies made from a read-only source tree, since a test may rewrite its
    // model.sh.
    return QFile::copy(from, to) && QFile::setPermissions(to, QFile::permissions(from) | QFileDevice::WriteOwner);
}

// The demo project in `folder`, its model files beside it.
bool makeDemo(const QString& folder)
{
    // Failures go back as a bool for the caller's QVERIFY, because QVERIFY itself returns without
    // a value and so fits only void functions.
    for (const char* f : {"model.bat", "model.sh", "post.bat", "post.sh"})
        if (!copyFile(kSource + "/examples/demo/" + f, folder + '/' + f))
            return false;
    return loadDemoSql(folder + "/demo.sqlite").exitedWith(0);
}

// Rows as exact text, for comparing two runs bit for bit.
QStringList exactRows(const QString& dbPath, const QString& sql)
{
    QStringList out;
    // Seventeen significant digits tell any two different doubles apart, so equal text means the
    // same number. A null becomes empty text and reads like an empty string.
    for (const QVariantList& r : fixture::sqlRows(dbPath, sql)) {
        QStringList cells;
        for (const QVariant& v : r)
            cells << (v.typeId() == QMetaType::Double ? QString::number(v.toDouble(), 'g', 17) : v.toString());
        out << cells.join('|');
    }
    return out;
}

// The tolerance scales with the expected value: near(x, 3.0, 0.01) accepts about 2.97 to 3.03. An
// expected 0 would leave no tolerance at all, and NaN is refused because the comparison is false.
bool near(double value, double expected, double relative)
{
    return std::abs(value - expected) <= relative * std::abs(expected);
}

} // namespace

// Runs quorvel and its companion programs as separate processes in temporary project folders and
// reads their effect back from exit codes, output, files and the SQLite project. The helpers above
// build a project, start the program and turn tables into maps or text rows. The tests compare
// fits with known curve parameters, four workers with one, and refused or timed-out runs with the
// state they must leave behind. Each test makes a folder of its own, so none depends on another's
// results.
class TstEndToEnd : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void demoCalibration()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString folder = dir.path();
        for (const char* f : {"model.bat", "model.sh", "post.bat", "post.sh"})
            QVERIFY(copyFile(kSource + "/examples/demo/" + f, folder + '/' + f));
        const fixture::Ended sqlite = loadDemoSql(folder + "/demo.sqlite");
        QVERIFY2(sqlite.exitedWith(0), qPrintable(sqlite.describe()));
        const Fits before = readFits(folder + "/demo.sqlite", QStringLiteral("site_id"));

        const Run run = runQuorvel(
            folder, {"DB=" + folder + "/demo.sqlite", "MT=sites", "MF=site_id", "PF=post.bat", "GO", "QUIT"});
        QVERIFY2(run.exitCode == 0, qPrintable(run.errors));

        // The log reaches stdout as it is written, ending with "list finished".
        QCOMPARE(run.log.last(), QStringLiteral("list finished"));
        for (const char* site : {"S01", "S02", "S04", "S05"})
            QVERIFY(run.log.contains(QStringLiteral(" step %1 finished; 3 parameter records saved").arg(site)));
        QVERIFY(!run.log.join('\n').contains(QStringLiteral("step S03")));

        const QMap<QString, QPair<double, double>> generated {
            {"S01", {3.0, 0.08}}, {"S02", {2.0, 0.05}}, {"S04", {2.5, 0.03}}, {"S05", {3.5, 0.10}}};
        const Fits fits = readFits(folder + "/demo.sqlite", QStringLiteral("site_id"));
        for (auto it = generated.begin(); it != generated.end(); ++it) {
            // On a const QMap, operator[] returns a copy, or a default value for a missing key. A
            // missing site would thus read as 0.0 and fail near(): for S01 the distance 3.0 is
            // more than the allowed 0.03.
            const auto& site = fits[it.key()];
            QVERIFY2(near(site["rmax"].first, it.value().first, 0.01), qPrintable(it.key()));
            QVERIFY2(near(site["k"].first, it.value().second, 0.01), qPrintable(it.key()));
            QVERIFY(site["rmax"].second > 0 && site["rmax"].second < 0.05);
            QVERIFY(site["k"].second > 0 && site["k"].second < 0.005);
            // A missing lag would read as 0.0 as well; the NaN error on the next line, which comes
            // from a null, shows that the record is really there.
            QCOMPARE(site["lag"].first, 0.0); // fixed
            QVERIFY(std::isnan(site["lag"].second));
        }
        // The skipped site keeps its earlier calibration.
        QCOMPARE(fits["S03"]["rmax"], before["S03"]["rmax"]);
        QCOMPARE(fits["S03"]["k"], before["S03"]["k"]);
        // NaN is unequal even to itself, so the null lag of S03 cannot be compared with its
        // earlier value as rmax and k are.
        QVERIFY(std::isnan(fits["S03"]["lag"].first) && std::isnan(fits["S03"]["lag"].second));
        const QMap<QString, int> states = readStates(folder + "/demo.sqlite", "sites", "site_id");
        QCOMPARE(states, (QMap<QString, int> {{"S01", 0}, {"S02", 0}, {"S03", -99}, {"S04", 0}, {"S05", 0}}));
        // The post-call ran once per calibrated site.
        QFile post(folder + "/post.log");
        QVERIFY(post.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(post.readAll()).count('\n'), 4);
    }

    void workersGiveTheSameCalibration_data()
    {
        QTest::addColumn<QStringList>("workerKeys");
        QTest::addColumn<QString>("lineEnd"); // of tmp_opti.bat's line 1
        QTest::newRow("copies") << QStringList {"WORKERS=4"} << " WORKERS=4 GO";
        // The model call is the workers' own all the same: run from the
        // project folder it would write the project.
        QTest::newRow("batch files left out")
            << QStringList {"WORKERS=4", "LEAVE=tmp_*.bat"} << " WORKERS=4 LEAVE=tmp_*.bat GO";
    }

    // Four workers calibrate the demo exactly as one does, through quorvel,
    // the batch interpreter and optimizer.exe; the step records say how many.
    void workersGiveTheSameCalibration()
    {
        QFETCH(QStringList, workerKeys);
        QFETCH(QString, lineEnd);
        QTemporaryDir one, four;
        QVERIFY(makeDemo(one.path()) && makeDemo(four.path()));
        const QStringList keys {"MT=sites", "MF=site_id", "GO", "QUIT"};
        Run run = runQuorvel(one.path(), QStringList {"DB=" + one.path() + "/demo.sqlite"} + keys);
        QVERIFY2(run.exitCode == 0, qPrintable(run.errors));
        // The worker keys are placed before GO, and tmp_opti.bat must pass them on in that order:
        // its first line then ends in "WORKERS=4 GO".
        run = runQuorvel(four.path(), QStringList {"DB=" + four.path() + "/demo.sqlite"} + workerKeys + keys);
        QVERIFY2(run.exitCode == 0, qPrintable(run.errors));
        QFile line(four.path() + "/tmp_opti.bat");
        QVERIFY(line.open(QIODevice::ReadOnly));
        QVERIFY2(line.readLine().trimmed().endsWith(lineEnd.toUtf8()), "line 1 carries the keys before GO");

        // ORDER BY makes the rows comparable one by one, as SQLite promises no order without it.
        // The workers column is left out of the quorvel_steps query because it has to differ; it
        // is checked on its own below.
        for (const char* sql :
             {"SELECT site_id, PNAME, aVAL, error FROM master_int ORDER BY rowid",
              "SELECT rowid, sim FROM results ORDER BY rowid",
              "SELECT step_id, iteration, objective, model_runs, parameters FROM quorvel_iterations"
              " ORDER BY step_id, iteration",
              "SELECT step_id, status, saved, objective, iterations FROM quorvel_steps ORDER BY step_id"}) {
            const QStringList expected = exactRows(one.path() + "/demo.sqlite", QLatin1String(sql));
            // Two empty results would compare equal, so an empty one is ruled out first.
            QVERIFY(!expected.isEmpty());
            QCOMPARE(exactRows(four.path() + "/demo.sqlite", QLatin1String(sql)), expected);
        }
        QCOMPARE(exactRows(one.path() + "/demo.sqlite", "SELECT DISTINCT workers FROM quorvel_steps"), QStringList {"1"});
        QCOMPARE(exactRows(four.path() + "/demo.sqlite", "SELECT DISTINCT workers FROM quorvel_steps"),
                 QStringList {"4"});
        QVERIFY(!QFileInfo::exists(four.path() + "/.quorvel-workers")); // nor an empty folder of sets
    }

    void numberKeysOutOfRange_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("named");
        QTest::addColumn<bool>("optimizerKey"); // optimizer.exe takes it too
        const auto row = [](const char* name, const char* argument, const char* named, bool optimizerKey = true) {
            QTest::newRow(name) << argument << named << optimizerKey;
        };
        row("no workers", "WORKERS=0", "WORKERS=0: ");
        row("workers above the limit", "WORKERS=1025", "WORKERS=1025 is too many: a fit makes at most 1024");
        row("workers, largest int", "WORKERS=2147483647", "WORKERS=2147483647 is too many");
        // Twenty nines overflow even an unsigned 64-bit integer, which ends at
        // 18446744073709551615, yet the refusal must still say "too many" and not treat the value
        // as text.
        row("workers beyond int", "WORKERS=99999999999999999999", "WORKERS=99999999999999999999 is too many");
        row("workers as text", "WORKERS=four", "WORKERS=four: ");
        row("no starts", "STARTS=0", "STARTS=0: the number of descents must be a whole number from 1 to 64");
        row("starts above 64", "STARTS=65", "STARTS=65: ");
        row("starts as a fraction", "STARTS=2.5", "STARTS=2.5: ");
        row("warm neither 0 nor 1", "WARM=2", "WARM=2: a warm start is 0 (off) or 1 (on)");
        row("warm as a word", "WARM=yes", "WARM=yes: ");
        row("negative retries", "RETRY=-1", "RETRY=-1: the retries of a failed model run must be a whole number");
        row("retries above 10", "RETRY=11", "RETRY=11: ");
        row("no run time", "RUNTL=0", "RUNTL=0: a model run's time limit must be a number of seconds above 0");
        // In milliseconds 2147484 s is 2147484000, just past the largest 32-bit int, 2147483647;
        // 2147483 s would still fit.
        row("run time beyond TL's maximum", "RUNTL=2147484", "RUNTL=2147484: ");
        row("run time not a number", "RUNTL=nan", "RUNTL=nan: ");
        row("negative iteration limit", "NX=-1", "NX=-1: the iteration limit must be a whole number, 0 or more");
        row("iteration limit as text", "NX=ten", "NX=ten: ");
        row("negative criterion", "KR=-0.1", "KR=-0.1: the break-off criterion must be a number, 0 or more");
        row("infinite criterion", "KR=inf", "KR=inf: ");
        row("no step time", "TL=0", "TL= takes a time limit per step in seconds", false);
        row("step time too long", "TL=2147484", "TL=2147484 is too long", false);
    }

    // A number key no fit can serve is refused by each program that takes it,
    // naming the key, before it changes anything: no lock file, no worker
    // folder, no model run, the project as it was.
    void numberKeysOutOfRange()
    {
        QFETCH(QString, argument);
        QFETCH(QString, named);
        QFETCH(bool, optimizerKey);
        QTemporaryDir dir;
        QVERIFY(makeDemo(dir.path()));
        const QString db = dir.path() + "/demo.sqlite";
        // The parameters of S01 are laid out as a table of their own before the state is recorded,
        // so this change counts as part of the project as it was.
        QVERIFY(fixture::sqlRows(db,
                                 "CREATE TABLE parm_int AS SELECT FNAME, PNAME, MINIMUM, MAXIMUM, IVAL, STEP, "
                                 "SELECTION, alias, aVAL AS AVAL, error FROM master_int WHERE site_id = 'S01'")
                    .isEmpty());
        // The listing includes hidden entries, so a leftover .quorvel-workers folder or lock file
        // shows up. The database's bytes follow in base64, which carries them unharmed in a
        // QString.
        const auto state = [&] {
            QFile file(db);
            QStringList s = QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
            s << (file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll().toBase64()) : QString());
            return s;
        };
        const QStringList before = state();
        struct Case {
            QString program;
            QStringList args;
            int status;
        };
        QList<Case> cases {{"quorvel", {"DB=" + db, "MT=sites", "MF=site_id", argument, "GO", "QUIT"}, 1},
                           {"quorvel-parallel", {"DB=" + db, "MT=sites", "MF=site_id", argument}, 1}};
        if (optimizerKey) {
            // NX= and KR= come last, so that the one under test wins.
            cases.append({"optimizer.exe",
                          {"DB=" + db, "RT=results", "CD=site_id='S01'", "OB=obs", "OV=var", "MO=sim", "RS_wheat",
                           "RF=model.sh", argument.startsWith("NX=") ? argument : "NX=10",
                           argument.startsWith("KR=") ? argument : "KR=0.001", argument, "GO"},
                          2});
            // For NX=-1 the list ends in NX=-1, KR=0.001, NX=-1, GO. Index size - 2 is the entry
            // before GO, so the second NX=-1 goes and the first stays, in the place that NX=10 has
            // for other keys.
            if (argument.startsWith("NX=") || argument.startsWith("KR="))
                cases.last().args.removeAt(cases.last().args.size() - 2); // given twice is an error of its own
        }
        for (const Case& c : cases) {
            const fixture::Ended p = fixture::runProgram(
                {.program = program(c.program), .arguments = c.args, .folder = dir.path(), .timeoutMs = 60000});
            QVERIFY2(p.finished, qPrintable(c.program));
            const QString errors = QString::fromLocal8Bit(p.err + p.out);
            QVERIFY(p.started && !p.crashed);
            QVERIFY2(p.exitCode == c.status, qPrintable(c.program + ": " + errors));
            QVERIFY2(errors.contains(named), qPrintable(c.program + ": " + errors));
            // Compared after each program, so a change is laid to the one that made it and not to
            // the next.
            QCOMPARE(state(), before);
        }
    }

    // A model that hangs in a worker is ended with its step by TL=, as in place.
    void hangingWorkerEndsWithTheStep()
    {
        QTemporaryDir dir;
        QVERIFY(makeDemo(dir.path()));
        const QString db = dir.path() + "/demo.sqlite";
        QVERIFY(fixture::sqlRows(db, "UPDATE sites SET state = -99 WHERE site_id <> 'S01'").isEmpty());
        QFile model(dir.path() + "/model.sh");
        QVERIFY(model.open(QIODevice::ReadOnly));
        const QByteArray original = model.readAll();
        model.close();
        QVERIFY(model.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // In a worker folder the script notes its process id three levels up, in the project
        // folder, and then hangs. Since exec puts sleep in the shell's place under the same id,
        // the id in hung.txt is that of the hanging process itself. Elsewhere the case does not
        // match and the original script runs, its own first line now a mere comment. The 300 s far
        // outlast TL=4, so the limit must end the step.
        model.write("#!/bin/sh\ncase \"$(pwd)\" in *.quorvel-workers*) echo $$ >> ../../../hung.txt; exec sleep 300;; esac\n"
                    + original);
        model.close();
        const Run run = runQuorvel(dir.path(), {"DB=" + db, "MT=sites", "MF=site_id", "TL=4", "WORKERS=2", "GO", "QUIT"});
        QVERIFY2(run.log.join('\n').contains(" step S01 failed: time limit"), qPrintable(run.log.join('\n')));
        QFile hung(dir.path() + "/hung.txt");
        QVERIFY(hung.open(QIODevice::ReadOnly));
        const QList<QByteArray> pids = hung.readAll().split('\n');
        // Splitting "123\n" gives "123" and an empty piece, so more than one piece means that a
        // model did start; an empty file gives a single piece.
        QVERIFY(pids.size() > 1);
        for (const QByteArray& pid : pids) {
            if (pid.trimmed().isEmpty())
                continue;
            // The entry under /proc vanishes once a process is gone. A Z after the name in
            // parentheses marks one that has ended but has not been waited for by its parent yet,
            // which counts as ended too.
            QFile stat("/proc/" + QString::fromLatin1(pid.trimmed()) + "/stat");
            QVERIFY2(!stat.open(QIODevice::ReadOnly) || stat.readAll().contains(") Z"), pid.constData());
        }
        // The fit ended by the time limit removed its worker folders as it ended.
        QVERIFY(!QFileInfo::exists(dir.path() + "/.quorvel-workers"));
        // State 0 makes S01 due again, and the plain model goes back in place, to show that the
        // failed step leaves nothing in the way of a later run.
        QVERIFY(fixture::sqlRows(db, "UPDATE sites SET state = 0 WHERE site_id = 'S01'").isEmpty());
        QVERIFY(model.open(QIODevice::WriteOnly | QIODevice::Truncate));
        model.write(original);
        model.close();
        const Run again = runQuorvel(dir.path(), {"DB=" + db, "MT=sites", "MF=site_id", "ID=-1", "GO", "QUIT"});
        QVERIFY2(again.exitCode == 0, qPrintable(again.errors));
        QVERIFY(!QFileInfo::exists(dir.path() + "/.quorvel-workers"));
    }

    void convertedAccessProject()
    {
#ifndef QUORVEL_HAVE_IMPORTER
        QSKIP("built without the Access importer");
#else
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString folder = dir.path();
        const QString mdb = folder + "/calib_project.mdb";
        QVERIFY(QFile::copy(kTestData + "/access/calib_project.mdb", mdb));
        const importer::ImportResult imported = importer::importAccess(mdb, QString());
        const QString project = imported.target;
        QCOMPARE(project, folder + "/calib_project.sqlite");

        // A model of our own: the growth curve from parm_int into results.sim.
        QFile bat(folder + "/model.bat");
        QVERIFY(bat.open(QIODevice::WriteOnly));
        // What $P yields reaches model.sh as $1, where it picks the rows of one site_id.
        bat.write("@echo off\r\nsh model.sh $P\r\n");
        bat.close();
        QFile sh(folder + "/model.sh");
        QVERIFY(sh.open(QIODevice::WriteOnly));
        // The here-document's end word is unquoted, so the shell fills in $1 inside it. The option
        // -bail stops at the first SQL error, and .timeout waits up to 10 s for a lock held by
        // another process. The curve is rmax * (1 - exp(-k * day)): with rmax 3.0 and k 0.08, day
        // 10 gives 3.0 * (1 - exp(-0.8)), about 1.65.
        sh.write("sqlite3 -bail calib_project.sqlite <<SQL\n"
                 ".timeout 10000\n"
                 "UPDATE results SET sim = (SELECT AVAL FROM parm_int WHERE PNAME = 'rmax')\n"
                 "  * (1 - exp(-(SELECT AVAL FROM parm_int WHERE PNAME = 'k') * day))\n"
                 "WHERE site_id = '$1';\n"
                 "SQL\n");
        sh.close();

        const Run run = runQuorvel(folder,
                                   {"DB=" + project, "MT=sites", "MF=site_id", "GO", "QUIT", "REPORT=report.html"});
        QVERIFY2(run.exitCode == 0, qPrintable(run.errors));
        QVERIFY(run.log.contains(QStringLiteral("list finished")));
        // REPORT=: the calibration report follows the run, with the fits it made.
        QCOMPARE(run.log.last(), QStringLiteral("report written: report.html"));
        QFile report(folder + "/report.html");
        QVERIFY(report.open(QIODevice::ReadOnly));
        const QString html = QString::fromUtf8(report.readAll());
        // The dot in this pattern does not match a newline, so a step's heading and its fitted
        // chart must stand on one line of the page.
        for (const char* site : {"S01", "S03", "S04"})
            QVERIFY2(html.contains(QRegularExpression(
                         QStringLiteral("data-step=\"%1\"><summary>.*?<figure class=\"chart fit\"><svg")
                             .arg(QLatin1String(site)))),
                     site);

        const Fits fits = readFits(project, QStringLiteral("site_id"));
        const QMap<QString, QPair<double, double>> generated {
            {"S01", {3.0, 0.08}}, {"S03", {4.0, 0.12}}, {"S04", {2.5, 0.03}}};
        for (auto it = generated.begin(); it != generated.end(); ++it) {
            QVERIFY2(near(fits[it.key()]["rmax"].first, it.value().first, 0.02), qPrintable(it.key()));
            QVERIFY2(near(fits[it.key()]["k"].first, it.value().second, 0.02), qPrintable(it.key()));
            QVERIFY(fits[it.key()]["rmax"].second > 0);
        }
        // S02 is skipped and keeps its values.
        QCOMPARE(fits["S02"]["rmax"], qMakePair(1.5, 0.25));
        // The Access file itself is never changed.
        QFile original(kTestData + "/access/calib_project.mdb"), copy(mdb);
        QVERIFY(original.open(QIODevice::ReadOnly) && copy.open(QIODevice::ReadOnly));
        QVERIFY(original.readAll() == copy.readAll());
#endif
    }

    void accessFileNamedWithQuitSaysHowToConvert()
    {
#ifndef QUORVEL_HAVE_IMPORTER
        QSKIP("built without the Access importer");
#else
        QTemporaryDir dir;
        const QString mdb = dir.path() + "/calib_project.mdb";
        QVERIFY(QFile::copy(kTestData + "/access/calib_project.mdb", mdb));
        // With QUIT the run is unattended and cannot ask about converting, so the program ends
        // with 1, names the tool that converts and creates no project.
        const Run run = runQuorvel(dir.path(), {"DB=" + mdb, "MT=sites", "MF=site_id", "GO", "QUIT"});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.errors.contains(QStringLiteral("quorvel-import")), qPrintable(run.errors));
        QVERIFY(!QFile::exists(dir.path() + "/calib_project.sqlite"));
#endif
    }
};

QTEST_GUILESS_MAIN(TstEndToEnd)
#include "tst_endtoend.moc"
