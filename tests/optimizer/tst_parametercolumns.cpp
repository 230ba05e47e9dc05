// optimizer.exe with parm_int's optional columns TRANSFORM, TIED, PRIOR and
// PRIOR_SD: what it refuses before any model runs, what a fit with all four
// records, and that empty columns change nothing.

#include "tests/support/sqlscript.h"

#include <QCoreApplication>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "tests/support/programs.h"

#include <cmath>

// Runs the real optimizer program on a small throwaway SQLite project and judges it by its exit
// status, its error text and the rows it leaves in the database. Each test gets a new folder with
// a database and a shell-script model; it then changes parm_int by SQL, calls runOptimizer() and
// reads the outcome back through column(). The optional columns are absent at first, so a test has
// to add them with optionColumns before it can fill them. The tests share only the folder and the
// database path, and both are replaced before every test and every data row.
class TstParameterColumns : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void refused_data();
    void refused();
    void allFourInOneFit();
    void emptyColumnsChangeNothing();

private:
    // Splits at every semicolon, including one inside a quoted SQL value, so no value passed here
    // may contain one. Empty parts are dropped, which makes a trailing semicolon harmless.
    void exec(const QString& sql) { fixture::runSql(m_db, sql.split(QLatin1Char(';'), Qt::SkipEmptyParts)); }
    QStringList column(const QString& sql);
    int runOptimizer(QString* err = nullptr, const QString& stepId = QString());

    // Held by pointer so that init() can swap in a new folder; the old one is deleted with its
    // contents at that moment.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_db;
};

namespace {

// y = b1 (1 - exp(-b2 x)) with a fixed wobble; the model notes each run in ran.txt.
const char* const projectSql
    = "CREATE TABLE parm_int (FNAME TEXT, PNAME TEXT, MINIMUM REAL, MAXIMUM REAL, IVAL REAL, STEP REAL, "
      "SELECTION INTEGER, alias TEXT, AVAL REAL, error REAL);"
      "INSERT INTO parm_int VALUES ('crop', 'b1', 1, 1000, 200, 20, 1, '', NULL, NULL),"
      "('crop', 'b2', 0.000001, 1, 0.001, 0.0001, 1, '', NULL, NULL),"
      "('crop', 'c', 3, 3, 3, 0, 1, '', NULL, NULL),"
      "('crop', 'z', -1, 1, 0, 0.1, 1, '', NULL, NULL),"
      "('crop', 'b3', 1, 3000, 600, 20, 1, '', NULL, NULL);"
      "CREATE TABLE results (x REAL, y REAL, sim REAL, var REAL);"
      "WITH RECURSIVE xs(x) AS (SELECT 50 UNION ALL SELECT x + 50 FROM xs WHERE x < 700) "
      "INSERT INTO results SELECT x, 240 * (1 - exp(-0.0005 * x)) + 0.3 * ((x / 50) % 3 - 1), NULL, 2.0 FROM xs";

// Works on project.sqlite by relative name, so it has to run in the project folder. b3 is
// multiplied by 0 and cannot affect the fit, yet it still needs an AVAL: in SQL 0 * NULL is NULL,
// which would blank every sim. The sqlite3 program must have the exp() function built in.
const char* const modelSh = "#!/bin/sh\necho run >> ran.txt\nexec sqlite3 project.sqlite \"UPDATE results SET sim = "
                            "(SELECT AVAL FROM parm_int WHERE PNAME='b1') * (1 - exp(-(SELECT AVAL FROM parm_int "
                            "WHERE PNAME='b2') * x)) + 0 * (SELECT AVAL FROM parm_int WHERE PNAME='b3')\"\n";

// The names are in mixed case on purpose of coverage: the refusals expect TRANSFORM and TIED in
// capitals whatever the table's spelling. With no default given, existing rows start out as NULL
// in all four columns.
const char* const optionColumns = "ALTER TABLE parm_int ADD COLUMN transform TEXT;"
                                  "ALTER TABLE parm_int ADD COLUMN Tied TEXT;"
                                  "ALTER TABLE parm_int ADD COLUMN PRIOR REAL;"
                                  "ALTER TABLE parm_int ADD COLUMN prior_sd REAL";

} // namespace

// A failed check here makes Qt Test skip all the tests, so a missing program shows up once instead
// of as a failure in every row.
void TstParameterColumns::initTestCase()
{
    QVERIFY(QFile::exists(QCoreApplication::applicationDirPath() + "/optimizer.exe"));
    QVERIFY2(!QStandardPaths::findExecutable("sqlite3").isEmpty(), "the sqlite3 program runs the test's model");
}

// Qt Test calls this before each test function and before each row of refused_data(), so one row's
// UPDATE never reaches the next.
void TstParameterColumns::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_db = m_dir->filePath("project.sqlite");
    exec(QString::fromLatin1(projectSql));
    QFile model(m_dir->filePath("model.sh"));
    QVERIFY(model.open(QIODevice::WriteOnly));
    model.write(modelSh);
    // Closed before any run, so the script is fully on disk and no longer open for writing when it
    // is executed.
    model.close();
    // A newly written file has no execute permission, and the optimizer is given this path as its
    // model.
    model.setPermissions(model.permissions() | QFileDevice::ExeOwner);
}

QStringList TstParameterColumns::column(const QString& sql)
{
    QStringList values;
    QString error;
    for (const QVariantList& row : fixture::sqlRows(m_db, sql, &error))
        values << (row.value(0).isNull() ? QStringLiteral("NULL") : row.value(0).toString());
    if (!error.isEmpty())
        values << QStringLiteral("error: ") + error;
    return values;
}

int TstParameterColumns::runOptimizer(QString* err, const QString& stepId)
{
    // The working folder is the project's own, which is where the tests look for ran.txt and
    // optimizer.log.
    fixture::Program program {.program = QCoreApplication::applicationDirPath() + "/optimizer.exe",
                              .arguments = {"DB=" + m_db, "RT=results", "CD=", "OB=y", "OV=var", "MO=sim", "IX=x",
                                            "EF=SSE", "NX=200", "KR=1e-10", "RS_test",
                                            "RF=" + m_dir->filePath("model.sh"), "GO"},
                              .folder = m_dir->path(),
                              .timeoutMs = 120000};
    // Without a step, both variables are removed from the environment, so values inherited from
    // the shell that started the test cannot turn a plain run into a recorded one. With a step,
    // the run id is R1, matching the row that allFourInOneFit() inserts.
    if (stepId.isEmpty())
        program.unset = {QStringLiteral("QUORVEL_RUN_ID"), QStringLiteral("QUORVEL_STEP_ID")};
    else
        program.environment = {QStringLiteral("QUORVEL_RUN_ID=R1"), QStringLiteral("QUORVEL_STEP_ID=") + stepId};
    const fixture::Ended process = fixture::runProgram(program);
    if (err)
        *err = QString::fromUtf8(process.err);
    return process.status();
}

void TstParameterColumns::refused_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("named"); // the parameter and the column the message names
    QTest::newRow("unknown transform") << "UPDATE parm_int SET transform = 'sqrt' WHERE PNAME = 'b1'"
                                       << "parameter b1, column TRANSFORM";
    QTest::newRow("log with a bound at zero") << "UPDATE parm_int SET transform = 'log', MINIMUM = 0 WHERE PNAME = 'b2'"
                                              << "parameter b2, column TRANSFORM";
    // The values are in order, -5 < -2 < -1, so their sign is the only thing wrong with them.
    QTest::newRow("log with bounds below zero")
        << "UPDATE parm_int SET transform = 'log', MINIMUM = -5, MAXIMUM = -1, IVAL = -2 WHERE PNAME = 'b2'"
        << "parameter b2, column TRANSFORM";
    QTest::newRow("log with an open lower bound")
        << "UPDATE parm_int SET transform = 'log', MINIMUM = NULL WHERE PNAME = 'b2'"
        << "parameter b2, column TRANSFORM";
    // IVAL 2000 lies above b1's MAXIMUM of 1000. The spelling 'Log' also differs in case from the
    // other rows.
    QTest::newRow("log with IVAL outside the bounds")
        << "UPDATE parm_int SET transform = 'Log', IVAL = 2000 WHERE PNAME = 'b1'"
        << "parameter b1, column TRANSFORM";
    // A tie is written as a bare PNAME; 'crop/b1', with the FNAME in front, matches none.
    QTest::newRow("tie to no parameter") << "UPDATE parm_int SET tied = 'crop/b1' WHERE PNAME = 'b3'"
                                         << "parameter b3, column TIED";
    // c counts as fixed because its MINIMUM and MAXIMUM are both 3.
    QTest::newRow("tie to a fixed one") << "UPDATE parm_int SET tied = 'c' WHERE PNAME = 'b3'"
                                        << "parameter b3, column TIED";
    // Makes the chain b3 to b1 to b2. The message is expected at b3, whose target is itself tied,
    // and not at b1, whose own tie is allowed.
    QTest::newRow("tie to a tied one") << "UPDATE parm_int SET tied = 'b1' WHERE PNAME = 'b3';"
                                          "UPDATE parm_int SET tied = 'b2' WHERE PNAME = 'b1'"
                                       << "parameter b3, column TIED";
    QTest::newRow("tie to itself") << "UPDATE parm_int SET tied = 'b3' WHERE PNAME = 'b3'"
                                   << "parameter b3, column TIED";
    QTest::newRow("ties in a cycle") << "UPDATE parm_int SET tied = 'b1' WHERE PNAME = 'b3';"
                                        "UPDATE parm_int SET tied = 'b3' WHERE PNAME = 'b1'"
                                     << "parameter b1, column TIED";
    // A tie keeps the ratio of the two IVALs, here 600 / 0, which has no value.
    QTest::newRow("tie to an IVAL of 0") << "UPDATE parm_int SET tied = 'z' WHERE PNAME = 'b3'"
                                         << "parameter b3, column TIED";
    QTest::newRow("a fixed one tied") << "UPDATE parm_int SET tied = 'b1' WHERE PNAME = 'c'"
                                      << "parameter c, column TIED";
    QTest::newRow("PRIOR_SD zero") << "UPDATE parm_int SET prior = 1, prior_sd = 0 WHERE PNAME = 'b1'"
                                   << "parameter b1, column PRIOR_SD";
    QTest::newRow("PRIOR_SD negative") << "UPDATE parm_int SET prior = 1, prior_sd = -2 WHERE PNAME = 'b1'"
                                       << "parameter b1, column PRIOR_SD";
    // SQLite keeps text that is not a number as text even in a REAL column, so 'wide' reaches the
    // optimizer unchanged.
    QTest::newRow("PRIOR_SD no number") << "UPDATE parm_int SET prior = 1, prior_sd = 'wide' WHERE PNAME = 'b1'"
                                        << "parameter b1, column PRIOR_SD";
    QTest::newRow("PRIOR no number") << "UPDATE parm_int SET prior = 'about 3', prior_sd = 1 WHERE PNAME = 'b1'"
                                     << "parameter b1, column PRIOR";
    QTest::newRow("PRIOR without PRIOR_SD") << "UPDATE parm_int SET prior = 1 WHERE PNAME = 'b1'"
                                            << "parameter b1, column PRIOR_SD";
    QTest::newRow("PRIOR_SD without PRIOR") << "UPDATE parm_int SET prior_sd = 1 WHERE PNAME = 'b1'"
                                            << "parameter b1, column PRIOR";
    // A prior on a log-scaled parameter needs a logarithm, and 0 has none.
    QTest::newRow("PRIOR at zero on a log one")
        << "UPDATE parm_int SET transform = 'log', prior = 0, prior_sd = 1 WHERE PNAME = 'b1'"
        << "parameter b1, column PRIOR";
}

// Exit status 2 and a message naming the parameter and the column, before
// the model ever runs; parm_int is left as it was.
void TstParameterColumns::refused()
{
    QFETCH(QString, change);
    QFETCH(QString, named);
    exec(QString::fromLatin1(optionColumns));
    exec(change);
    // quote() turns NULL into the text NULL; without it, one NULL operand would make the whole ||
    // result NULL and hide a change in the other value.
    const QStringList before = column("SELECT quote(AVAL) || quote(error) FROM parm_int ORDER BY rowid");
    QString err;
    QCOMPARE(runOptimizer(&err), 2);
    QVERIFY2(err.contains(named), qPrintable(err));
    // The model's first command appends to ran.txt, so a missing file shows that it was never
    // started.
    QVERIFY(!QFile::exists(m_dir->filePath("ran.txt")));
    QCOMPARE(column("SELECT quote(AVAL) || quote(error) FROM parm_int ORDER BY rowid"), before);
}

// b1 with a prior, b2 on the log scale, b3 tied to b1: the step's records
// hold the data's objective, the priors' part beside it, and the flags.
void TstParameterColumns::allFourInOneFit()
{
    exec(QString::fromLatin1(optionColumns));
    // The steps table is created without prior_objective, although that column is read further
    // down, so the run has to add it. The R1/S1 row must exist beforehand, as its ids are the ones
    // handed over in the environment.
    exec("UPDATE parm_int SET prior = 250, prior_sd = 0.5 WHERE PNAME = 'b1';"
         "UPDATE parm_int SET transform = 'log' WHERE PNAME = 'b2';"
         "UPDATE parm_int SET tied = 'b1' WHERE PNAME = 'b3';"
         "CREATE TABLE quorvel_steps (run_id TEXT NOT NULL, step_id TEXT NOT NULL, started TEXT NOT NULL, ended TEXT,"
         " status INTEGER, saved INTEGER NOT NULL DEFAULT 0, reason TEXT, objective REAL, model_runs INTEGER,"
         " iterations INTEGER, PRIMARY KEY (run_id, step_id));"
         "INSERT INTO quorvel_steps (run_id, step_id, started) VALUES ('R1', 'S1', 'now')");
    QString err;
    QCOMPARE(runOptimizer(&err, QStringLiteral("S1")), 0);
    const double b1 = column("SELECT AVAL FROM parm_int WHERE PNAME = 'b1'").value(0).toDouble();
    const double b3 = column("SELECT AVAL FROM parm_int WHERE PNAME = 'b3'").value(0).toDouble();
    // The tie holds b3 at the ratio of the starting values, 600 / 200 = 3.
    QCOMPARE(b3, 3.0 * b1);
    // The prior pulls b1 from about 240 towards 250.
    QVERIFY2(b1 > 245.0 && b1 < 250.0, qPrintable(QString::number(b1)));
    // Recomputed from the sim values left in results, so the recorded objective must belong to
    // those rows and must leave out the prior's part.
    const double sse = column("SELECT sum((y - sim) * (y - sim) / var) FROM results").value(0).toDouble();
    QVERIFY2(std::abs(column("SELECT objective FROM quorvel_steps").value(0).toDouble() - sse) <= 1e-9 * sse,
             qPrintable(column("SELECT objective FROM quorvel_steps").value(0)));
    const double prior = column("SELECT prior_objective FROM quorvel_steps").value(0).toDouble();
    // The prior's part is the squared distance in units of PRIOR_SD: b1 = 249 would give ((249 -
    // 250) / 0.5)² = 4.
    QVERIFY2(std::abs(prior - std::pow((b1 - 250.0) / 0.5, 2)) <= 1e-9 * prior, qPrintable(QString::number(prior)));
    QCOMPARE(column("SELECT flags FROM quorvel_estimates WHERE parameter = 'b3'"), QStringList {"tied to b1"});
    QVERIFY(column("SELECT flags FROM quorvel_estimates WHERE parameter = 'b1'").value(0).contains("set by prior"));
    // b3 only follows b1, so it has no correlation of its own to report.
    QCOMPARE(column("SELECT count(*) FROM quorvel_correlations WHERE 'b3' IN (parameter_1, parameter_2)"),
             QStringList {"0"});
    // b2's interval is the back-transformed one: above zero, wider above the value.
    const QStringList b2 = column("SELECT value || ' ' || ci_low || ' ' || ci_high FROM quorvel_estimates "
                                  "WHERE parameter = 'b2'")
                               .value(0)
                               .split(' ');
    // Guards the indexing below. If the value or either limit were NULL, the joined text would be
    // NULL and split into a single piece.
    QCOMPARE(b2.size(), 3);
    QVERIFY(b2[1].toDouble() > 0.0);
    // An interval symmetric in log10 is lopsided once taken back: 0.1 either way multiplies by
    // 1.259 or 0.794, so it reaches 0.259 of the value above but only 0.206 below.
    QVERIFY(b2[2].toDouble() - b2[0].toDouble() > b2[0].toDouble() - b2[1].toDouble());
}

// The columns there but empty (null, '' or none): the same fit, to the last
// bit, as without them.
void TstParameterColumns::emptyColumnsChangeNothing()
{
    // quote() writes a REAL with enough digits to read back as the same number, so comparing the
    // texts compares the exact values.
    const QString values = QStringLiteral("SELECT quote(AVAL) || quote(error) FROM parm_int ORDER BY rowid");
    const QString results = QStringLiteral("SELECT quote(sim) FROM results ORDER BY rowid");
    QCOMPARE(runOptimizer(), 0);
    const QStringList plainValues = column(values), plainResults = column(results);
    QFile::remove(m_dir->filePath("optimizer.log"));
    // Clears the first run's output, so the second comparison cannot pass on leftover values.
    exec("UPDATE parm_int SET AVAL = NULL, error = NULL; UPDATE results SET sim = NULL");
    exec(QString::fromLatin1(optionColumns));
    // Covers the different ways of being empty: 'none' and '' on b1, '' and NULL on b2, and
    // untouched NULLs on the other rows. The '' in PRIOR stays text despite the REAL column.
    exec("UPDATE parm_int SET transform = 'none', tied = '' WHERE PNAME = 'b1';"
         "UPDATE parm_int SET transform = '', prior = '', prior_sd = NULL WHERE PNAME = 'b2'");
    QCOMPARE(runOptimizer(), 0);
    QCOMPARE(column(values), plainValues);
    QCOMPARE(column(results), plainResults);
}

// Creates a QCoreApplication without a display; applicationDirPath() depends on it, and
// optimizer.exe has to lie in the same folder as this test program.
QTEST_GUILESS_MAIN(TstParameterColumns)
#include "tst_parametercolumns.moc"
