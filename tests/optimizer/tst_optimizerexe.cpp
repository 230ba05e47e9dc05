// optimizer.exe as a program: a small SQLite project, a model that reads
// parm_int.AVAL and writes its predictions into the result table.

#include "nistproblems.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <cmath>

using namespace optimizer;

class TstOptimizerExe : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void fitsCertifiedProblem();
    void batchFileModel();
    void modelFailsAtStart_data();
    void modelFailsAtStart();
    void modelFailsAfterStart();
    void badArguments_data();
    void badArguments();
    void withoutGo();

private:
    void exec(const QString& sql);
    QStringList column(const QString& sql);
    QString parmDump() { return column(QStringLiteral("SELECT quote(AVAL) || '|' || quote(error) FROM parm_int ORDER BY rowid")).join(';'); }
    void writeModel(const QString& name, const QByteArray& text);
    int runOptimizer(const QStringList& words, QString* out = nullptr, QString* err = nullptr);
    QStringList standardWords(const QString& runFile) const;

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_db;
    nist::Problem m_problem;
};

namespace {
// The model in SQL: Misra1a, y = b1 * (1 - exp(-b2 * x)), for the rows of one treatment.
const QByteArray modelSql =
    "UPDATE results SET sim = (SELECT AVAL FROM parm_int WHERE PNAME='b1') "
    "* (1 - exp(-(SELECT AVAL FROM parm_int WHERE PNAME='b2') * x)) WHERE name='Misra 1a'";
} // namespace

void TstOptimizerExe::initTestCase()
{
    QVERIFY(QFile::exists(QCoreApplication::applicationDirPath() + "/optimizer.exe"));
    for (nist::Problem& p : nist::loadProblems(QStringLiteral(QUORVEL_TEST_DATA_DIR "/nist/cases.json")))
        if (p.name == QLatin1String("Misra1a"))
            m_problem = p;
    QCOMPARE(m_problem.y.size(), size_t(14));
    QVERIFY2(!QStandardPaths::findExecutable("sqlite3").isEmpty(), "the sqlite3 program runs the test's model");
}

void TstOptimizerExe::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_db = m_dir->filePath("project with blanks.sqlite");
    exec("CREATE TABLE parm_int (FNAME TEXT, PNAME TEXT, MINIMUM REAL, MAXIMUM REAL, IVAL REAL, STEP REAL, "
         "SELECTION INTEGER, alias TEXT, AVAL REAL, error REAL)");
    exec("INSERT INTO parm_int VALUES ('crop', 'b1', 0, 1000, 500, 50, 1, 'B1', 7, 8), "
         "('crop', 'c', 3, 3, 3, 0.5, 1, 'C', 7, 8), ('crop', 'b2', 0, 1, 0.0001, 0.00001, 1, 'B2', 7, 8)");
    exec("CREATE TABLE results (name TEXT, x REAL, y REAL, sim REAL, var REAL)");
    // Stored in reverse so only IX= gives the observations their order.
    for (size_t i = m_problem.y.size(); i-- > 0;)
        exec(QStringLiteral("INSERT INTO results VALUES ('Misra 1a', %1, %2, NULL, 2.0)")
                 .arg(m_problem.x[i], 0, 'g', 17).arg(m_problem.y[i], 0, 'g', 17));
    exec("INSERT INTO results VALUES ('other', 1, 1000, NULL, 1), ('Misra 1a', 999, NULL, NULL, NULL)");
    writeModel("model.sh", "#!/bin/sh\nexec sqlite3 'project with blanks.sqlite' \"" + modelSql + "\"\n");
}

void TstOptimizerExe::exec(const QString& sql)
{
    sqlite3* db = nullptr;
    QCOMPARE(sqlite3_open(m_db.toUtf8().constData(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &error);
    const QString message = error ? QString::fromUtf8(error) : QString();
    sqlite3_free(error);
    sqlite3_close(db);
    QVERIFY2(rc == SQLITE_OK, qPrintable(message));
}

QStringList TstOptimizerExe::column(const QString& sql)
{
    QStringList values;
    sqlite3* db = nullptr;
    sqlite3_open(m_db.toUtf8().constData(), &db);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &stmt, nullptr) == SQLITE_OK)
        while (sqlite3_step(stmt) == SQLITE_ROW)
            values.append(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))));
    else
        values.append(QStringLiteral("error: ") + QString::fromUtf8(sqlite3_errmsg(db)));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return values;
}

void TstOptimizerExe::writeModel(const QString& name, const QByteArray& text)
{
    QFile file(m_dir->filePath(name));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
    file.close();
    file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
}

// The words as the batch interpreter hands over the program's line.
QStringList TstOptimizerExe::standardWords(const QString& runFile) const
{
    return {"DB=" + m_db, "RT=results", "CD=name='Misra 1a' AND x < 999", "OB=y", "OV=var", "MO=sim", "IX=x",
            "EF=NSE", "NX=200", "KR=1e-10", "RS_winter", "wheat", "RF=" + runFile, "GO"};
}

int TstOptimizerExe::runOptimizer(const QStringList& words, QString* out, QString* err)
{
    QProcess process;
    process.setWorkingDirectory(m_dir->path());
    process.start(QCoreApplication::applicationDirPath() + "/optimizer.exe", words);
    if (!process.waitForFinished(120000))
        return -1;
    if (out)
        *out = QString::fromUtf8(process.readAllStandardOutput());
    if (err)
        *err = QString::fromUtf8(process.readAllStandardError());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

void TstOptimizerExe::fitsCertifiedProblem()
{
    QString out, err;
    QCOMPARE(runOptimizer(standardWords(m_dir->filePath("model.sh")), &out, &err), 0);
    const QStringList aval = column("SELECT AVAL FROM parm_int ORDER BY rowid");
    const QStringList error = column("SELECT quote(error) FROM parm_int ORDER BY rowid");
    QCOMPARE(aval.size(), 3);
    // Equal weights leave values and standard errors as certified.
    QVERIFY2(nist::digitsAgreeing(aval[0].toDouble(), m_problem.certifiedValues[0]) >= 4.0, qPrintable(aval[0]));
    QVERIFY2(nist::digitsAgreeing(aval[2].toDouble(), m_problem.certifiedValues[1]) >= 4.0, qPrintable(aval[2]));
    QVERIFY2(nist::digitsAgreeing(error[0].toDouble(), m_problem.certifiedStdDev[0]) >= 4.0, qPrintable(error[0]));
    QVERIFY2(nist::digitsAgreeing(error[2].toDouble(), m_problem.certifiedStdDev[1]) >= 4.0, qPrintable(error[2]));
    // The fixed parameter keeps its value and gets no error.
    QCOMPARE(aval[1].toDouble(), 3.0);
    QCOMPARE(error[1], QStringLiteral("NULL"));
    // The result table is left as the best values make it.
    const double b1 = aval[0].toDouble(), b2 = aval[2].toDouble();
    const QStringList sims = column("SELECT x || ' ' || sim FROM results WHERE name='Misra 1a' AND x < 999");
    QCOMPARE(sims.size(), 14);
    for (const QString& row : sims) {
        const double x = row.section(' ', 0, 0).toDouble(), sim = row.section(' ', 1, 1).toDouble();
        QVERIFY(std::abs(sim - b1 * (1 - std::exp(-b2 * x))) <= 1e-9 * std::abs(sim));
    }
    QCOMPARE(column("SELECT quote(sim) FROM results WHERE name='other'"), QStringList{"NULL"});
    QVERIFY2(out.contains("winter wheat") && out.contains("NSE = "), qPrintable(out));
    QFile log(m_dir->filePath("optimizer.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.readAll().contains("NSE = "));
}

// The run file as a batch file, run by our batch interpreter next to optimizer.exe.
void TstOptimizerExe::batchFileModel()
{
    if (!QFile::exists(QCoreApplication::applicationDirPath() + "/quorvel-batch"))
        QSKIP("quorvel-batch is not built in this build directory");
    writeModel("tmp_modcall.bat", "@echo off\r\nrem the model\r\nsqlite3 \"project with blanks.sqlite\" \"" + modelSql + "\"\r\n");
    QString err;
    QCOMPARE(runOptimizer(standardWords(m_dir->filePath("tmp_modcall.bat")), nullptr, &err), 0);
    const QStringList aval = column("SELECT AVAL FROM parm_int WHERE PNAME IN ('b1', 'b2') ORDER BY rowid");
    QVERIFY2(nist::digitsAgreeing(aval.value(0).toDouble(), m_problem.certifiedValues[0]) >= 4.0, qPrintable(err));
    QVERIFY(nist::digitsAgreeing(aval.value(1).toDouble(), m_problem.certifiedValues[1]) >= 4.0);
}

void TstOptimizerExe::modelFailsAtStart_data()
{
    QTest::addColumn<QByteArray>("model");
    QTest::addColumn<QString>("message");
    QTest::newRow("nonzero exit") << QByteArray("#!/bin/sh\nexit 3\n") << "status 3";
    QTest::newRow("no model values") << QByteArray("#!/bin/sh\nexit 0\n") << "null";
    QTest::newRow("no rows") << QByteArray("#!/bin/sh\nexec sqlite3 'project with blanks.sqlite' \"DELETE FROM results\"\n")
                             << "no row";
}

// AVAL and error end empty, not holding a trial value, and the status says so.
void TstOptimizerExe::modelFailsAtStart()
{
    QFETCH(QByteArray, model);
    QFETCH(QString, message);
    writeModel("broken.sh", model);
    QString err;
    QCOMPARE(runOptimizer(standardWords(m_dir->filePath("broken.sh")), nullptr, &err), 1);
    QCOMPARE(parmDump(), QStringLiteral("NULL|NULL;NULL|NULL;NULL|NULL"));
    QVERIFY2(err.contains(message), qPrintable(err));
}

// The model runs once and then fails: status 1, AVAL keeps the start values
// (the best known), error stays empty.
void TstOptimizerExe::modelFailsAfterStart()
{
    writeModel("once.sh", "#!/bin/sh\n[ -e ran ] && exit 1\ntouch ran\nexec ./model.sh\n");
    QString err;
    QCOMPARE(runOptimizer(standardWords(m_dir->filePath("once.sh")), nullptr, &err), 1);
    QCOMPARE(parmDump(), QStringLiteral("500.0|NULL;3.0|NULL;0.0001|NULL"));
    QVERIFY2(err.contains("kept failing"), qPrintable(err));
}

void TstOptimizerExe::badArguments_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("replacement");   // empty: the word is left out
    QTest::addColumn<QString>("named");
    QTest::newRow("DB missing") << "DB=" << "" << "DB=";
    QTest::newRow("DB no file") << "DB=" << "DB=nowhere.sqlite" << "DB=nowhere.sqlite";
    QTest::newRow("DB no database") << "DB=" << "DB=model.sh" << "DB=";
    QTest::newRow("RT no table") << "RT=" << "RT=nothing" << "nothing";
    QTest::newRow("OB no field") << "OB=" << "OB=yy" << "yy";
    QTest::newRow("IX no field") << "IX=" << "IX=day" << "day";
    QTest::newRow("CD not SQL") << "CD=" << "CD=x <" << "CD=";
    QTest::newRow("CD two statements") << "CD=" << "CD=1); DELETE FROM parm_int; SELECT (1" << "more than one";
    QTest::newRow("RF no file") << "RF=" << "RF=nothing.bat" << "RF=nothing.bat";
    QTest::newRow("EF unknown") << "EF=" << "EF=MAE" << "EF=MAE";
    QTest::newRow("NX missing") << "NX=" << "" << "NX=";
}

// Status 2, a message naming the argument, parm_int untouched, no model run.
void TstOptimizerExe::badArguments()
{
    QFETCH(QString, key);
    QFETCH(QString, replacement);
    QFETCH(QString, named);
    QStringList words = standardWords(m_dir->filePath("model.sh"));
    for (QString& w : words)
        if (w.startsWith(key))
            w = replacement;
    words.removeAll(QString());
    const QString before = parmDump();
    QString err;
    QCOMPARE(runOptimizer(words, nullptr, &err), 2);
    QVERIFY2(err.contains(named), qPrintable(err));
    QCOMPARE(parmDump(), before);
    QCOMPARE(column("SELECT count(*) FROM results WHERE sim IS NOT NULL"), QStringList{"0"});
}

void TstOptimizerExe::withoutGo()
{
    QStringList words = standardWords(m_dir->filePath("model.sh"));
    words.removeLast();
    const QString before = parmDump();
    QString out;
    QCOMPARE(runOptimizer(words, &out), 0);
    QVERIFY(out.contains("without GO"));
    QCOMPARE(parmDump(), before);
    QCOMPARE(column("SELECT count(*) FROM results WHERE sim IS NOT NULL"), QStringList{"0"});
}

QTEST_GUILESS_MAIN(TstOptimizerExe)
#include "tst_optimizerexe.moc"
