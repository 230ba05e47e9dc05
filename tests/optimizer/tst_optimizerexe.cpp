// optimizer.exe as a program: a small SQLite project, a model that reads
// parm_int.AVAL and writes its predictions into the result table.

#include "tests/support/nistproblems.h"
#include "tests/support/programs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <cmath>
#include <csignal>
#include <unistd.h>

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
    void iterationHistory();
    void historyWithoutStep_data();
    void historyWithoutStep();
    void historyOfFailedStart();
    void nonFiniteObservationsAreNamed_data();
    void nonFiniteObservationsAreNamed();
    void unusableDataIsNamed_data();
    void unusableDataIsNamed();
    void stepWiderThanTheRange_data();
    void stepWiderThanTheRange();
    void endlessConditionIsStopped();
    void judgedFits_data();
    void judgedFits();
    void workersGiveTheSameFit_data();
    void workersGiveTheSameFit();
    void modelEscapingItsFolder();
    void writesBesideTheStep_data();
    void writesBesideTheStep();
    void workerFoldersAsPointsAtOnce();
    void workerLinks_data();
    void workerLinks();
    void workersKeepTheirModelCall_data();
    void workersKeepTheirModelCall();
    void workersCopiedWhileTheModelRewrites();
    void workersOnAFullDisk();
    void killedMidJacobian();
    void notFiniteValues_data();
    void notFiniteValues();
    void modelIgnoringItsParameters();
    void labelsKeepParametersApart_data();
    void labelsKeepParametersApart();
    void retriedRunsGiveTheSameFit_data();
    void retriedRunsGiveTheSameFit();
    void stopReasons_data();
    void stopReasons();
    void tooFewObservations();
    void endedBySignalMidJacobian_data();
    void endedBySignalMidJacobian();

private:
    void exec(const QString& sql);
    QStringList column(const QString& sql);
    QString parmDump()
    {
        return column(QStringLiteral("SELECT quote(AVAL) || '|' || quote(error) FROM parm_int ORDER BY rowid")).join(';');
    }
    void writeModel(const QString& name, const QByteArray& text);
    int runOptimizer(const QStringList& words, QString* out = nullptr, QString* err = nullptr,
                     const QStringList& env = withoutStep());
    // optimizer.exe in the test's folder, with `env` ("NAME=value") and no step
    // of ours unless `env` names one.
    fixture::Program optimizerRun(const QStringList& words, const QStringList& env = withoutStep()) const;
    static QStringList withoutStep();
    static QStringList forStep(const QString& runId, const QString& stepId);
    void createStepTables();
    QStringList standardWords(const QString& runFile) const;
    // A fit of table `fit` (x, y, sim) over all its rows with `runFile` as the model.
    QStringList fitTableWords(const QString& runFile) const;
    // Fits with `words` plus WORKERS=k from the same project; what each left.
    struct Fit {
        int status = -1;
        QString out;
        QStringList parameters, results, iterations;
    };
    Fit fitWith(const QStringList& words, int workers);
    QStringList workerSets() const;

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_db;
    nist::Problem m_problem;
};

namespace {
// The model in SQL: Misra1a, y = b1 * (1 - exp(-b2 * x)), for the rows of one treatment.
const QByteArray modelSql = "UPDATE results SET sim = (SELECT AVAL FROM parm_int WHERE PNAME='b1') "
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
                 .arg(m_problem.x[i], 0, 'g', 17)
                 .arg(m_problem.y[i], 0, 'g', 17));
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
    return {"DB=" + m_db,    "RT=results", "CD=name='Misra 1a' AND x < 999",
            "OB=y",          "OV=var",     "MO=sim",
            "IX=x",          "EF=NSE",     "NX=200",
            "KR=1e-10",      "RS_winter",  "wheat",
            "RF=" + runFile, "GO"};
}

QStringList TstOptimizerExe::fitTableWords(const QString& runFile) const
{
    return {"DB=" + m_db, "RT=fit", "CD=",      "OB=y",    "OV=?",          "MO=sim",
            "IX=x",       "NX=200", "KR=1e-10", "RS_line", "RF=" + runFile, "GO"};
}

QStringList TstOptimizerExe::withoutStep()
{
    return {};
}

QStringList TstOptimizerExe::forStep(const QString& runId, const QString& stepId)
{
    return {QStringLiteral("QUORVEL_RUN_ID=") + runId, QStringLiteral("QUORVEL_STEP_ID=") + stepId};
}

fixture::Program TstOptimizerExe::optimizerRun(const QStringList& words, const QStringList& env) const
{
    return {.program = QCoreApplication::applicationDirPath() + "/optimizer.exe",
            .arguments = words,
            .folder = m_dir->path(),
            .environment = env,
            .unset = {QStringLiteral("QUORVEL_RUN_ID"), QStringLiteral("QUORVEL_STEP_ID")},
            .timeoutMs = 120000};
}

// The run's tables as the run creates them, with the step's row.
void TstOptimizerExe::createStepTables()
{
    exec("CREATE TABLE quorvel_steps (run_id TEXT NOT NULL, step_id TEXT NOT NULL, started TEXT NOT NULL, ended TEXT, "
         "status INTEGER, saved INTEGER NOT NULL DEFAULT 0, reason TEXT, objective REAL, model_runs INTEGER, "
         "iterations INTEGER, PRIMARY KEY (run_id, step_id))");
    exec("CREATE TABLE quorvel_iterations (run_id TEXT NOT NULL, step_id TEXT NOT NULL, iteration INTEGER NOT NULL, "
         "objective REAL, model_runs INTEGER NOT NULL, parameters TEXT NOT NULL, PRIMARY KEY (run_id, step_id, iteration))");
    exec("INSERT INTO quorvel_steps (run_id, step_id, started) VALUES ('R1', 'S 1', '2026-12-16T03:50:12.345Z'), "
         "('R1', 'S 2', '2026-12-16T03:50:12.345Z')");
}

int TstOptimizerExe::runOptimizer(const QStringList& words, QString* out, QString* err, const QStringList& env)
{
    const fixture::Ended end = fixture::runProgram(optimizerRun(words, env));
    if (!end.finished)
        return -1;
    if (out)
        *out = QString::fromUtf8(end.out);
    if (err)
        *err = QString::fromUtf8(end.err);
    return end.status();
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
    QCOMPARE(column("SELECT quote(sim) FROM results WHERE name='other'"), QStringList {"NULL"});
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
    writeModel("tmp_modcall.bat",
               "@echo off\r\nrem the model\r\nsqlite3 \"project with blanks.sqlite\" \"" + modelSql + "\"\r\n");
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
    QTest::addColumn<QString>("blame");
    QTest::newRow("nonzero exit") << QByteArray("#!/bin/sh\nexit 3\n") << "model run 1 failed: the model call"
                                  << "the model failed at the start point";
    QTest::newRow("no model values") << QByteArray("#!/bin/sh\nexit 0\n") << "the model value sim is null where x is "
                                     << "the model ran, but its result table gives nothing to fit";
    QTest::newRow("no rows") << QByteArray("#!/bin/sh\nexec sqlite3 'project with blanks.sqlite' \"DELETE FROM results\"\n")
                             << "no row"
                             << "the model ran, but its result table gives nothing to fit";
}

// AVAL and error end empty, not holding a trial value, and the status says so.
void TstOptimizerExe::modelFailsAtStart()
{
    QFETCH(QByteArray, model);
    QFETCH(QString, message);
    QFETCH(QString, blame);
    writeModel("broken.sh", model);
    QString out, err;
    QCOMPARE(runOptimizer(standardWords(m_dir->filePath("broken.sh")), &out, &err), 1);
    QCOMPARE(parmDump(), QStringLiteral("NULL|NULL;NULL|NULL;NULL|NULL"));
    QVERIFY2(err.contains(message), qPrintable(err));
    QVERIFY2(err.contains(blame), qPrintable(err));
    // No observation count where none was read.
    QVERIFY2(!out.contains("observations"), qPrintable(out));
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
    QTest::addColumn<QString>("replacement"); // empty: the word is left out
    QTest::addColumn<QString>("named");
    QTest::newRow("DB missing") << "DB="
                                << ""
                                << "DB=";
    QTest::newRow("DB no file") << "DB="
                                << "DB=nowhere.sqlite"
                                << "DB=nowhere.sqlite";
    QTest::newRow("DB no database") << "DB="
                                    << "DB=model.sh"
                                    << "DB=";
    QTest::newRow("RT no table") << "RT="
                                 << "RT=nothing"
                                 << "nothing";
    QTest::newRow("OB no field") << "OB="
                                 << "OB=yy"
                                 << "yy";
    QTest::newRow("IX no field") << "IX="
                                 << "IX=day"
                                 << "day";
    QTest::newRow("CD not SQL") << "CD="
                                << "CD=x <"
                                << "CD=";
    QTest::newRow("CD two statements") << "CD="
                                       << "CD=1); DELETE FROM parm_int; SELECT (1"
                                       << "more than one";
    QTest::newRow("RF no file") << "RF="
                                << "RF=nothing.bat"
                                << "RF=nothing.bat";
    QTest::newRow("EF unknown") << "EF="
                                << "EF=MAE"
                                << "EF=MAE";
    QTest::newRow("NX missing") << "NX="
                                << ""
                                << "NX=";
    QTest::newRow("LEAVE no pattern") << "LEAVE="
                                      << "LEAVE=*.nc;[a-"
                                      << "LEAVE=*.nc;[a-: \"[a-\" is no wildcard pattern";
    QTest::newRow("LINK no pattern") << "LINK="
                                     << "LINK=["
                                     << "LINK=[: \"[\" is no wildcard pattern";
}

// Status 2, a message naming the argument, parm_int untouched, no model run.
void TstOptimizerExe::badArguments()
{
    QFETCH(QString, key);
    QFETCH(QString, replacement);
    QFETCH(QString, named);
    QStringList words = standardWords(m_dir->filePath("model.sh"));
    bool replaced = false;
    for (QString& w : words)
        if (w.startsWith(key)) {
            w = replacement;
            replaced = true;
        }
    if (!replaced)
        words.insert(words.size() - 1, replacement);
    words.removeAll(QString());
    const QString before = parmDump();
    QString err;
    QCOMPARE(runOptimizer(words, nullptr, &err), 2);
    QVERIFY2(err.contains(named), qPrintable(err));
    QCOMPARE(parmDump(), before);
    QCOMPARE(column("SELECT count(*) FROM results WHERE sim IS NOT NULL"), QStringList {"0"});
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
    QCOMPARE(column("SELECT count(*) FROM results WHERE sim IS NOT NULL"), QStringList {"0"});
}

// Started for a run step, the optimizer records every iteration and the step's
// totals; the figures agree with its report and with the model runs counted by
// the model itself. A second search of the same step replaces the first's rows.
void TstOptimizerExe::iterationHistory()
{
    createStepTables();
    // A repeated PNAME is told apart by its FNAME.
    exec("INSERT INTO parm_int VALUES ('soil \"A\"', 'c', NULL, NULL, -2.5, 0, 1, 'C2', NULL, NULL)");
    writeModel("counted.sh", "#!/bin/sh\necho run >> runs.txt\nexec ./model.sh\n");
    const QStringList words = standardWords(m_dir->filePath("counted.sh"));
    for (int round = 0; round < 2; ++round) {
        QFile::remove(m_dir->filePath("runs.txt"));
        QString out, err;
        QCOMPARE(runOptimizer(words, &out, &err, forStep("R1", "S 1")), 0);
        QFile runsFile(m_dir->filePath("runs.txt"));
        QVERIFY(runsFile.open(QIODevice::ReadOnly));
        const int runs = runsFile.readAll().count('\n');
        const QRegularExpressionMatch status = QRegularExpression("after (\\d+) iterations, (\\d+) model runs").match(out);
        QVERIFY2(status.hasMatch(), qPrintable(out));
        const int iterations = status.captured(1).toInt();
        QCOMPARE(status.captured(2).toInt(), runs);
        const QRegularExpressionMatch nse = QRegularExpression("NSE = (\\S+)").match(out);
        QVERIFY(nse.hasMatch());

        QCOMPARE(column("SELECT model_runs || ' ' || iterations FROM quorvel_steps WHERE step_id = 'S 1'"),
                 QStringList {QStringLiteral("%1 %2").arg(runs).arg(iterations)});
        const double objective = column("SELECT objective FROM quorvel_steps WHERE step_id = 'S 1'").value(0).toDouble();
        QVERIFY(std::abs(objective - nse.captured(1).toDouble()) <= 1e-9);
        QCOMPARE(column("SELECT quote(objective) FROM quorvel_steps WHERE step_id = 'S 2'"), QStringList {"NULL"});

        const QStringList rows = column(
            "SELECT iteration || '|' || objective || '|' || model_runs || '|' || parameters "
            "FROM quorvel_iterations WHERE run_id = 'R1' AND step_id = 'S 1' ORDER BY iteration");
        QCOMPARE(rows.size(), iterations + 1);
        double lastObjective = -qInf();
        int lastRuns = 0;
        QJsonObject values;
        for (int i = 0; i < rows.size(); ++i) {
            const QStringList f = rows[i].split('|');
            QCOMPARE(f[0].toInt(), i);
            // NSE never falls (the last steps gain less than it shows); the runs only grow.
            QVERIFY2(f[1].toDouble() >= lastObjective, qPrintable(rows[i]));
            QVERIFY(f[2].toInt() > lastRuns);
            QVERIFY(f[2].toInt() <= runs);
            lastObjective = f[1].toDouble();
            lastRuns = f[2].toInt();
            QJsonParseError error;
            values = QJsonDocument::fromJson(f[3].toUtf8(), &error).object();
            QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(f[3]));
            QCOMPARE(values.keys(), (QStringList {"b1", "b2", "crop/c", "soil \"A\"/c"}));
            QCOMPARE(values.value("crop/c").toDouble(), 3.0);
            QCOMPARE(values.value("soil \"A\"/c").toDouble(), -2.5);
            if (i == 0 && round == 0) {
                QCOMPARE(f[2].toInt(), 1);
                QCOMPARE(values.value("b1").toDouble(), 500.0);
                QCOMPARE(values.value("b2").toDouble(), 0.0001);
            }
        }
        QCOMPARE(lastObjective, objective);
        if (round == 0)
            QVERIFY(objective > rows[0].split('|')[1].toDouble());
        // The last iteration holds the values written to AVAL.
        const QStringList aval = column("SELECT AVAL FROM parm_int ORDER BY rowid");
        QCOMPARE(values.value("b1").toDouble(), aval[0].toDouble());
        QCOMPARE(values.value("b2").toDouble(), aval[2].toDouble());
        // The second round starts at the solution, so it takes fewer iterations.
        exec("UPDATE parm_int SET IVAL = AVAL WHERE PNAME IN ('b1', 'b2')");
    }
    QCOMPARE(column("SELECT count(*) FROM quorvel_iterations WHERE step_id <> 'S 1'"), QStringList {"0"});
}

void TstOptimizerExe::historyWithoutStep_data()
{
    QTest::addColumn<QString>("runId");
    QTest::addColumn<QString>("stepId");
    QTest::addColumn<bool>("recorded");
    QTest::newRow("no run id") << ""
                               << "S 1" << false;
    QTest::newRow("no step id") << "R1"
                                << "" << false;
    // Run by hand with both set: no step row to update is no fault, and the
    // tables are created for the history.
    QTest::newRow("no tables yet") << "R9"
                                   << "S 9" << true;
}

void TstOptimizerExe::historyWithoutStep()
{
    QFETCH(QString, runId);
    QFETCH(QString, stepId);
    QFETCH(bool, recorded);
    QString err;
    QCOMPARE(runOptimizer(standardWords(m_dir->filePath("model.sh")), nullptr, &err, forStep(runId, stepId)), 0);
    QVERIFY2(nist::digitsAgreeing(column("SELECT AVAL FROM parm_int").value(0).toDouble(), m_problem.certifiedValues[0])
                 >= 4.0,
             qPrintable(err));
    const QStringList tables = column(
        "SELECT name FROM sqlite_master WHERE name LIKE 'quorvel%' AND type = 'table' ORDER BY name");
    if (!recorded) {
        QCOMPARE(tables, QStringList());
        return;
    }
    QCOMPARE(tables, (QStringList {"quorvel_correlations", "quorvel_estimates", "quorvel_iterations", "quorvel_steps"}));
    QCOMPARE(column("SELECT count(*) FROM quorvel_steps"), QStringList {"0"});
    QVERIFY(column("SELECT count(*) FROM quorvel_iterations WHERE run_id = 'R9' AND step_id = 'S 9'").value(0).toInt()
            > 1);
}

// A model that fails at once: the step's row says one model run and no
// objective, and its only iteration holds the start values.
void TstOptimizerExe::historyOfFailedStart()
{
    createStepTables();
    writeModel("broken.sh", "#!/bin/sh\nexit 3\n");
    QCOMPARE(runOptimizer(standardWords(m_dir->filePath("broken.sh")), nullptr, nullptr, forStep("R1", "S 2")), 1);
    QCOMPARE(parmDump(), QStringLiteral("NULL|NULL;NULL|NULL;NULL|NULL"));
    QCOMPARE(
        column("SELECT quote(objective) || ' ' || model_runs || ' ' || iterations FROM quorvel_steps WHERE step_id = 'S 2'"),
        QStringList {"NULL 1 0"});
    QCOMPARE(
        column("SELECT iteration || ' ' || quote(objective) || ' ' || model_runs || ' ' || parameters FROM quorvel_iterations"),
        QStringList {R"(0 NULL 1 {"b1":500,"c":3,"b2":0.0001})"});
}

void TstOptimizerExe::nonFiniteObservationsAreNamed_data()
{
    QTest::addColumn<QString>("values"); // y of the two smallest x, as SQL
    QTest::addColumn<QString>("named");
    QTest::newRow("NaN as text") << "'NaN', 'nan'"
                                 << "the observations hold NaN where x is ";
    QTest::newRow("infinite") << "9e999, -9e999"
                              << "the observations hold inf where x is ";
    QTest::newRow("both") << "'NaN', 9e999"
                          << "the observations hold NaN and inf where x is ";
}

// Named before anything runs: status 2, parm_int untouched, no model run.
void TstOptimizerExe::nonFiniteObservationsAreNamed()
{
    QFETCH(QString, values);
    QFETCH(QString, named);
    const QStringList xs = column("SELECT x FROM results WHERE name='Misra 1a' AND x < 999 ORDER BY x LIMIT 2");
    QCOMPARE(xs.size(), 2);
    const QStringList y = values.split(", ");
    exec(QStringLiteral("UPDATE results SET y = %1 WHERE x = %2").arg(y[0], xs[0]));
    exec(QStringLiteral("UPDATE results SET y = %1 WHERE x = %2").arg(y[1], xs[1]));
    const QString before = parmDump();
    QString err;
    QCOMPARE(runOptimizer(standardWords(m_dir->filePath("model.sh")), nullptr, &err), 2);
    QVERIFY2(err.contains(named + xs.join(", ")), qPrintable(err));
    QCOMPARE(parmDump(), before);
    QCOMPARE(column("SELECT count(*) FROM results WHERE sim IS NOT NULL"), QStringList {"0"});
}

void TstOptimizerExe::unusableDataIsNamed_data()
{
    QTest::addColumn<QString>("change"); // %1: x of the row changed
    QTest::addColumn<bool>("indexed");
    QTest::addColumn<QString>("named"); // %1: x of that row
    QTest::newRow("observation as text") << "UPDATE results SET y = 'n/a' WHERE x = %1" << true
                                         << "the observation y is no number where x is %1";
    QTest::newRow("variance zero") << "UPDATE results SET var = 0 WHERE x = %1" << true
                                   << "the variance var is not a positive number where x is %1";
    // Without IX= the place is the row's among those selected, as stored.
    QTest::newRow("variance negative, no index") << "UPDATE results SET var = -1 WHERE x = %1" << false
                                                 << "the variance var is not a positive number in selected row 14";
}

// Data that no fit can use is named before anything runs, as a bad argument:
// status 2, parm_int untouched, no model run, and no model blamed.
void TstOptimizerExe::unusableDataIsNamed()
{
    QFETCH(QString, change);
    QFETCH(bool, indexed);
    QFETCH(QString, named);
    const QString x = column("SELECT x FROM results WHERE name='Misra 1a' AND x < 999 ORDER BY x LIMIT 1").value(0);
    exec(change.arg(x));
    QStringList words = standardWords(m_dir->filePath("model.sh"));
    if (!indexed)
        words.removeAll(QStringLiteral("IX=x"));
    const QString before = parmDump();
    QString err;
    QCOMPARE(runOptimizer(words, nullptr, &err), 2);
    QVERIFY2(err.contains(named.arg(x)), qPrintable(err));
    QVERIFY2(!err.contains("model run"), qPrintable(err));
    QCOMPARE(parmDump(), before);
    QCOMPARE(column("SELECT count(*) FROM results WHERE sim IS NOT NULL"), QStringList {"0"});
}

void TstOptimizerExe::stepWiderThanTheRange_data()
{
    QTest::addColumn<QString>("pname");
    QTest::addColumn<QString>("step");
    QTest::addColumn<bool>("bounded");
    QTest::newRow("b2, 1e20") << "b2"
                              << "1e20" << true;
    QTest::newRow("b1, 1e20") << "b1"
                              << "1e20" << true;
    // No range to bring it into, and the start value is lost beside it: refused.
    QTest::newRow("b2, 1e20, no bounds") << "b2"
                                         << "1e20" << false;
    QTest::newRow("b1, 1e20, no bounds") << "b1"
                                         << "1e20" << false;
}

// A STEP wider than the bounds is brought into them: the parameter is fitted,
// not left at its start value as "converged". Without bounds, a STEP beside
// which the start value is lost is refused, parm_int untouched.
void TstOptimizerExe::stepWiderThanTheRange()
{
    QFETCH(QString, pname);
    QFETCH(QString, step);
    QFETCH(bool, bounded);
    exec(QStringLiteral("UPDATE parm_int SET STEP = %1 WHERE PNAME = '%2'").arg(step, pname));
    if (!bounded)
        exec(QStringLiteral("UPDATE parm_int SET MINIMUM = NULL, MAXIMUM = NULL WHERE PNAME = '%1'").arg(pname));
    QString out, err;
    if (!bounded) {
        const QString before = parmDump();
        // As every other refused parm_int row.
        QCOMPARE(runOptimizer(standardWords(m_dir->filePath("model.sh")), &out, &err), 1);
        QVERIFY2(err.contains(QStringLiteral("(PNAME %1): STEP 1e+20 is so wide that IVAL").arg(pname)), qPrintable(err));
        QCOMPARE(parmDump(), before);
        return;
    }
    QCOMPARE(runOptimizer(standardWords(m_dir->filePath("model.sh")), &out, &err), 0);
    const QStringList aval = column("SELECT AVAL FROM parm_int WHERE PNAME IN ('b1', 'b2') ORDER BY rowid");
    QVERIFY2(nist::digitsAgreeing(aval.value(0).toDouble(), m_problem.certifiedValues[0]) >= 4.0, qPrintable(out + err));
    QVERIFY2(nist::digitsAgreeing(aval.value(1).toDouble(), m_problem.certifiedValues[1]) >= 4.0, qPrintable(out + err));
}

// A condition that never finishes is stopped after the queries' time limit
// (shortened here through the fault hook) with a message, as a bad argument.
void TstOptimizerExe::endlessConditionIsStopped()
{
    QStringList words = standardWords(m_dir->filePath("model.sh"));
    for (QString& w : words)
        if (w.startsWith("CD="))
            w += " AND (WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c) SELECT count(*) FROM c) > 0";
    const QStringList env {QStringLiteral("QUORVEL_FAULT_QUERY_LIMIT_MS=1500")};
    const QString before = parmDump();
    QString err;
    QCOMPARE(runOptimizer(words, nullptr, &err, env), 2);
    QVERIFY2(err.contains("the query ran longer than 1.5 s and was stopped (a condition that never finishes?)"),
             qPrintable(err));
    QCOMPARE(parmDump(), before);
}

void TstOptimizerExe::judgedFits_data()
{
    QTest::addColumn<QString>("parameters"); // PNAME MINIMUM MAXIMUM IVAL STEP, rows split by ';'
    QTest::addColumn<QString>("model");      // sim as an SQL expression of a, b, c and x
    QTest::addColumn<QString>("flags");      // per parameter: PNAME=pattern, split by ','
    QTest::addColumn<double>("t");           // t(0.975, n - p) from printed tables; 0: n - p <= 0
    QTest::addColumn<int>("observations");
    QTest::newRow("well determined") << "a NULL NULL 1 0.5;b NULL NULL 1 0.5"
                                     << "a + b * x"
                                     << "a=^$,b=^$" << 2.306004 << 10;
    // Only the product a*b shows: the data tell a and b apart by rounding alone, or
    // not at all (then b is held and a determined only with it).
    QTest::newRow("product") << "a NULL NULL 1 0.5;b NULL NULL 1.5 0.5;c NULL NULL 1 0.5"
                             << "c + a * b * x"
                             << "a=^(correlated with b \\(r = -1\\.000\\)|determined only with b)$,"
                                "b=^(correlated with a \\(r = -1\\.000\\)|not identifiable)$,c=^$"
                             << 2.364624 << 10;
    QTest::newRow("ignored") << "a NULL NULL 1 0.5;b NULL NULL 1 0.5;c NULL NULL 4 0.5"
                             << "a + b * x"
                             << "a=^$,b=^$,c=^insensitive; not identifiable$" << 2.364624 << 10;
    // Past 2.5 the model no longer moves with a, nor ever with b: the search
    // ends on a zero Jacobian, and the condition number is "singular".
    QTest::newRow("saturated") << "a NULL NULL 1 0.5;b NULL NULL 1 0.5"
                               << "min(a, 2.5) + 0 * b"
                               << "a=^insensitive; not identifiable$,b=^insensitive; not identifiable$" << 2.306004
                               << 10;
    // The best b is 2: held at its maximum, it no longer counts.
    QTest::newRow("at bound") << "a NULL NULL 1 0.5;b 0 1.5 1 0.5"
                              << "a + b * x"
                              << "a=^$,b=^at bound$" << 2.262157 << 10;
    // Two observations, three parameters: the third adds nothing the first two
    // cannot (they are determined only with it), and no interval has a degree of freedom.
    QTest::newRow("too few observations") << "a NULL NULL 1 0.5;b NULL NULL 1 0.5;c NULL NULL 1 0.5"
                                          << "a + b * x + c * x * x"
                                          << "a=^(correlated with b \\(r = -?[0-9.]+\\); )?determined only with c$,"
                                             "b=^(correlated with a \\(r = -?[0-9.]+\\); )?determined only with c$,"
                                             "c=^(insensitive; )?not identifiable$"
                                          << 0.0 << 2;
}

// Each small fit shows its flag in the log and in the step's records; a
// parameter without a covariance has no error and no interval, and nothing
// stored is NaN or infinite. The steps table is an old one, without the
// condition number: it gains the column.
void TstOptimizerExe::judgedFits()
{
    QFETCH(QString, parameters);
    QFETCH(QString, model);
    QFETCH(QString, flags);
    QFETCH(double, t);
    QFETCH(int, observations);
    createStepTables();
    exec("DELETE FROM parm_int");
    for (const QString& row : parameters.split(';')) {
        const QStringList f = row.split(' ');
        exec(QStringLiteral(
                 "INSERT INTO parm_int (FNAME, PNAME, MINIMUM, MAXIMUM, IVAL, STEP) VALUES ('line', '%1', %2, %3, %4, %5)")
                 .arg(f[0], f[1], f[2], f[3], f[4]));
    }
    exec("CREATE TABLE fit (x REAL, y REAL, sim REAL)");
    for (int i = 0; i < observations; ++i) {
        const double x = i - 4;
        exec(QStringLiteral("INSERT INTO fit VALUES (%1, %2, NULL)")
                 .arg(x)
                 .arg(3.0 + 2.0 * x + 0.1 * std::sin(7.0 * x), 0, 'g', 17));
    }
    QString sql = model;
    for (const char* name : {"a", "b", "c"})
        sql.replace(QRegularExpression(QStringLiteral("\\b%1\\b").arg(name)),
                    QStringLiteral("(SELECT AVAL FROM parm_int WHERE PNAME='%1')").arg(name));
    writeModel("line.sh",
               "#!/bin/sh\nexec sqlite3 'project with blanks.sqlite' \"UPDATE fit SET sim = " + sql.toUtf8() + "\"\n");
    const QStringList words = fitTableWords(m_dir->filePath("line.sh"));
    QString out, err;
    // Fewer observations than free parameters: refused, nothing fitted or stored.
    if (observations < 3 && t == 0.0) {
        QCOMPARE(runOptimizer(words, &out, &err, forStep("R1", "S 1")), 2);
        QVERIFY2(err.contains("2 observations for 3 free parameters"), qPrintable(err));
        QCOMPARE(column("SELECT count(*) FROM fit WHERE sim IS NOT NULL"), QStringList {"0"});
        return;
    }
    QCOMPARE(runOptimizer(words, &out, &err, forStep("R1", "S 1")), 0);
    QFile logFile(m_dir->filePath("optimizer.log"));
    QVERIFY(logFile.open(QIODevice::ReadOnly));
    const QString log = QString::fromUtf8(logFile.readAll());
    QVERIFY2(log.contains("95 % confidence intervals") && log.contains("correlation matrix:")
                 && log.contains("condition number of the scaled normal matrix: "),
             qPrintable(log));

    const QStringList names = column("SELECT PNAME FROM parm_int ORDER BY rowid");
    QCOMPARE(column("SELECT parameter FROM quorvel_estimates WHERE run_id = 'R1' AND step_id = 'S 1' ORDER BY rowid"),
             names);
    for (const QString& expected : flags.split(',')) {
        const QString name = expected.section('=', 0, 0);
        const QRegularExpression pattern(expected.section('=', 1));
        const QString where = QStringLiteral(" FROM quorvel_estimates WHERE step_id = 'S 1' AND parameter = '%1'").arg(name);
        const QString flagged = column("SELECT flags" + where).value(0);
        QVERIFY2(pattern.match(flagged).hasMatch(), qPrintable(name + ": " + flagged));
        // The log's line of the parameter carries the same flags.
        QVERIFY2(
            flagged.isEmpty()
                || log.contains(QRegularExpression("\\n" + name + " .* " + QRegularExpression::escape(flagged) + "\\n")),
            qPrintable(log));
        const QStringList row
            = column("SELECT quote(value) || '|' || quote(std_error) || '|' || quote(ci_low) || '|' || quote(ci_high)"
                     " || '|' || quote(sensitivity)"
                     + where)
                  .value(0)
                  .split('|');
        QVERIFY2(row.size() == 5, qPrintable(row.join(QLatin1Char('|'))));
        // The error is the one in parm_int.
        QCOMPARE(row[1],
                 column(QStringLiteral("SELECT quote(error) FROM parm_int WHERE PNAME = '%1'").arg(name)).value(0));
        if (t == 0.0) {
            QCOMPARE(row.mid(2, 2), (QStringList {"NULL", "NULL"}));
        } else if (flagged.contains("not identifiable") || flagged.contains("at bound")) {
            QCOMPARE(row.mid(1, 3), (QStringList {"NULL", "NULL", "NULL"}));
        } else {
            const double value = row[0].toDouble(), se = row[1].toDouble(), low = row[2].toDouble(),
                         high = row[3].toDouble();
            QVERIFY2(se > 0.0 && low < value && value < high, qPrintable(row.join('|')));
            QVERIFY2(std::abs((high - low) / (2.0 * se) - t) < 1e-5, qPrintable(row.join('|')));
        }
        QVERIFY(row[4] != "NULL");
    }
    const int n = int(names.size());
    QCOMPARE(column("SELECT count(*) FROM quorvel_correlations WHERE step_id = 'S 1'"),
             QStringList {QString::number(n * (n - 1) / 2)});
    // Nothing stored is NaN (SQLite makes it null) or infinite.
    for (const QString& check :
         {QStringLiteral("SELECT count(*) FROM quorvel_estimates WHERE abs(value) > 1e308 OR abs(std_error) > 1e308 "
                         "OR abs(ci_low) > 1e308 OR abs(ci_high) > 1e308 OR abs(sensitivity) > 1e308"),
          QStringLiteral("SELECT count(*) FROM quorvel_correlations WHERE NOT abs(r) <= 1.0000001"),
          QStringLiteral("SELECT count(*) FROM quorvel_steps WHERE abs(condition_number) > 1e308")})
        QCOMPARE(column(check), QStringList {"0"});
    // Singular where fewer columns than parameters remain, or none.
    const QString tag = QString::fromLatin1(QTest::currentDataTag());
    // The product's two columns are one up to rounding: singular or not, as the last step leaves them.
    if (tag != "product")
        QCOMPARE(log.contains("condition number of the scaled normal matrix: singular\n"), tag == "saturated");
    if (QTest::currentDataTag() == QLatin1String("well determined")) {
        QVERIFY(column("SELECT condition_number FROM quorvel_steps WHERE step_id = 'S 1'").value(0).toDouble() >= 1.0);
        QCOMPARE(column("SELECT count(*) FROM quorvel_correlations WHERE r IS NULL"), QStringList {"0"});
    }
}

// The start's project is put back before each fit, so both start alike.
TstOptimizerExe::Fit TstOptimizerExe::fitWith(const QStringList& words, int workers)
{
    const QString start = m_db + ".start";
    if (!QFile::exists(start))
        QFile::copy(m_db, start);
    QFile::remove(m_db);
    QFile::copy(start, m_db);
    Fit fit;
    QString err;
    QStringList all = words;
    all.insert(all.size() - 1, QStringLiteral("WORKERS=%1").arg(workers));
    fit.status = runOptimizer(all, &fit.out, &err, forStep("R1", "S 1"));
    fit.parameters = column("SELECT quote(AVAL) || '|' || quote(error) FROM parm_int ORDER BY rowid");
    fit.results = column("SELECT quote(sim) FROM results ORDER BY rowid");
    fit.iterations = column("SELECT iteration || '|' || quote(objective) || '|' || model_runs || '|' || parameters "
                            "FROM quorvel_iterations ORDER BY iteration");
    return fit;
}

QStringList TstOptimizerExe::workerSets() const
{
    return QDir(m_dir->filePath(".quorvel-workers")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

void TstOptimizerExe::workersGiveTheSameFit_data()
{
    QTest::addColumn<QByteArray>("failure"); // what the model does at one Jacobian point
    QTest::newRow("well") << QByteArray();
    QTest::newRow("fails") << QByteArray("exit 3");
    QTest::newRow("killed") << QByteArray("kill -9 $$");
}

// Four workers find what one finds, bit for bit: values, errors, result rows,
// the iteration history; a run that fails or is killed in a worker counts as
// failed, as in place. The model opens the project by its name.
void TstOptimizerExe::workersGiveTheSameFit()
{
    QFETCH(QByteArray, failure);
    createStepTables();
    // The forward b2 column at the start point (b1 is 500 only there).
    writeModel("model.sh",
               "#!/bin/sh\n"
               "at=$(sqlite3 'project with blanks.sqlite' \"SELECT (SELECT AVAL FROM parm_int WHERE PNAME='b1') = 500 "
               "AND (SELECT AVAL FROM parm_int WHERE PNAME='b2') > 0.0001\")\n"
               "if [ \"$at\" = 1 ]; then :; "
                   + failure
                   + "\nfi\n"
                     "exec sqlite3 'project with blanks.sqlite' \""
                   + modelSql + "\"\n");
    const QStringList words = standardWords(m_dir->filePath("model.sh"));
    const Fit one = fitWith(words, 1);
    QCOMPARE(one.status, 0);
    const Fit four = fitWith(words, 4);
    QCOMPARE(four.status, 0);
    QCOMPARE(four.parameters, one.parameters);
    QCOMPARE(four.results, one.results);
    QCOMPARE(four.iterations, one.iterations);
    QVERIFY(one.iterations.size() > 3);
    const QRegularExpression status("after (\\d+) iterations, (\\d+) model runs \\((\\d+) failed\\)");
    const QRegularExpressionMatch a = status.match(one.out), b = status.match(four.out);
    QVERIFY2(a.hasMatch() && b.hasMatch(), qPrintable(one.out + four.out));
    QCOMPARE(b.captured(1), a.captured(1));
    // The closing run at the best values may be needed by one and not the other.
    QVERIFY(std::abs(b.captured(2).toInt() - a.captured(2).toInt()) <= 1);
    QCOMPARE(b.captured(3), a.captured(3));
    QCOMPARE(a.captured(3).toInt(), failure.isEmpty() ? 0 : 1);
    // The workers' folders are gone with the fit, and the folder that held them.
    QCOMPARE(workerSets(), QStringList());
    QVERIFY(!QFileInfo::exists(m_dir->filePath(".quorvel-workers")));
}

// A model that writes the project by its full path would make every worker
// write one project: the fit fails and says why.
void TstOptimizerExe::modelEscapingItsFolder()
{
    writeModel("model.sh", "#!/bin/sh\nexec sqlite3 '" + m_db.toUtf8() + "' \"" + modelSql + "\"\n");
    const QStringList words = standardWords(m_dir->filePath("model.sh"));
    QCOMPARE(fitWith(words, 1).status, 0);
    const Fit four = fitWith(words, 2);
    QCOMPARE(four.status, 1);
    QCOMPARE(four.parameters, (QStringList {"NULL|NULL", "NULL|NULL", "NULL|NULL"}));
    QFile log(m_dir->filePath("optimizer.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.readAll().contains("WORKERS needs a model that works in its current folder"));
    QCOMPARE(workerSets(), QStringList());
}

void TstOptimizerExe::writesBesideTheStep_data()
{
    QTest::addColumn<QByteArray>("write"); // into the working folder's project while only workers run
    QTest::addColumn<int>("status");
    QTest::newRow("treatment marked") << QByteArray("UPDATE sites SET state = -99 WHERE trtmnt_id = 2") << 0;
    QTest::newRow("another step's condition")
        << QByteArray("UPDATE sites SET condition = 'x' WHERE site_id = 'S 2'") << 0;
    QTest::newRow("result rows of no step") << QByteArray("UPDATE results SET sim = 1 WHERE name = 'other'") << 0;
    QTest::newRow("the step's result rows") << QByteArray("UPDATE results SET var = 3 WHERE x < 999") << 1;
    QTest::newRow("parm_int") << QByteArray("UPDATE parm_int SET alias = 'x' WHERE PNAME = 'c'") << 1;
    QTest::newRow("the step's condition") << QByteArray("UPDATE sites SET condition = 'x' WHERE site_id = 'S 1'") << 1;
}

// Marking a treatment from the window while workers run is the user's write,
// not the model's; a write to what the step reads or is judged by is the model's.
void TstOptimizerExe::writesBesideTheStep()
{
    QFETCH(QByteArray, write);
    QFETCH(int, status);
    createStepTables();
    exec("CREATE TABLE quorvel_runs (run_id TEXT, master_table TEXT, control_field TEXT)");
    exec("INSERT INTO quorvel_runs VALUES ('R1', 'sites', 'site_id')");
    exec("CREATE TABLE sites (site_id TEXT, state INTEGER, trtmnt_id INTEGER, condition TEXT)");
    exec("INSERT INTO sites VALUES ('S 1', -1, 1, 'name=''Misra 1a'''), ('S 2', 0, 2, 'y')");
    // In a worker folder the model also writes the main project by its full path, as the window would.
    writeModel("model.sh",
               "#!/bin/sh\ncase \"$(pwd)\" in *.quorvel-workers*) sqlite3 -cmd '.timeout 10000' '" + m_db.toUtf8() + "' \""
                   + write + "\" || exit 5;; esac\nexec sqlite3 'project with blanks.sqlite' \"" + modelSql + "\"\n");
    const Fit fit = fitWith(standardWords(m_dir->filePath("model.sh")), 2);
    QCOMPARE(fit.status, status);
    QFile log(m_dir->filePath("optimizer.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QCOMPARE(log.readAll().contains("WORKERS needs a model that works in its current folder"), status != 0);
    QCOMPARE(fit.parameters.contains("NULL|NULL"), status != 0);
}

// No more worker folders than points the fit runs at once: two a free parameter.
void TstOptimizerExe::workerFoldersAsPointsAtOnce()
{
    writeModel("list.sh",
               "#!/bin/sh\ncase \"$(pwd)\" in *.quorvel-workers*) ls .. > '" + m_dir->path().toUtf8()
                   + "/folders.txt';; esac\nexec sqlite3 'project with blanks.sqlite' \"" + modelSql + "\"\n");
    QCOMPARE(fitWith(standardWords(m_dir->filePath("list.sh")), 8).status, 0);
    QFile folders(m_dir->filePath("folders.txt"));
    QVERIFY(folders.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(folders.readAll()).split('\n', Qt::SkipEmptyParts),
             (QStringList {"w1", "w2", "w3", "w4"}));
}

// optimizer.exe killed while its workers run: the next start clears what it left.
void TstOptimizerExe::killedMidJacobian()
{
    writeModel("hold.sh",
               "#!/bin/sh\ncase \"$(pwd)\" in *.quorvel-workers*) echo $$ >> '" + m_dir->path().toUtf8()
                   + "/held.txt'; exec sleep 60;; esac\nexec ./model.sh\n");
    // Not exec'd from the worker: model.sh lives in the worker folder as a copy.
    QStringList words = standardWords(m_dir->filePath("hold.sh"));
    words.insert(words.size() - 1, QStringLiteral("WORKERS=2"));
    process::Process optimizer;
    fixture::prepareProgram(optimizer, optimizerRun(words));
    QVERIFY2(optimizer.start(), qPrintable(optimizer.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(QFile(m_dir->filePath("held.txt")).size() > 0, 30000);
    const QStringList sets = workerSets();
    QCOMPARE(sets.size(), 2); // the set and its lock
    optimizer.kill();
    QVERIFY(optimizer.waitForFinished());
    QFile held(m_dir->filePath("held.txt"));
    QVERIFY(held.open(QIODevice::ReadOnly));
    for (const QByteArray& pid : held.readAll().split('\n'))
        if (!pid.trimmed().isEmpty())
            ::kill(pid.trimmed().toInt(), SIGKILL);
    QCOMPARE(workerSets(), sets);

    QString out, err;
    QCOMPARE(runOptimizer(standardWords(m_dir->filePath("model.sh")), &out, &err), 0);
    QCOMPARE(workerSets(), QStringList());
    QVERIFY(!QFileInfo::exists(m_dir->filePath(".quorvel-workers")));
}

void TstOptimizerExe::endedBySignalMidJacobian_data()
{
    QTest::addColumn<int>("sig");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

// Ended by a signal while its workers run (a run's time limit, a cancel):
// optimizer.exe removes its worker folders, then ends by that signal, its
// models with it.
void TstOptimizerExe::endedBySignalMidJacobian()
{
    QFETCH(int, sig);
    writeModel("hold.sh",
               "#!/bin/sh\ncase \"$(pwd)\" in *.quorvel-workers*) echo $$ >> '" + m_dir->path().toUtf8()
                   + "/held.txt'; exec sleep 60;; esac\nexec ./model.sh\n");
    QStringList words = standardWords(m_dir->filePath("hold.sh"));
    words.insert(words.size() - 1, QStringLiteral("WORKERS=2"));
    process::Process optimizer;
    fixture::prepareProgram(optimizer, optimizerRun(words));
    QVERIFY2(optimizer.start(), qPrintable(optimizer.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(QFile(m_dir->filePath("held.txt")).size() > 0, 30000);
    QCOMPARE(workerSets().size(), 2);
    ::kill(pid_t(optimizer.processId()), sig);
    QVERIFY(optimizer.waitForFinished(20000));
    QCOMPARE(optimizer.exitStatus(), process::Process::ExitStatus::CrashExit);
    QCOMPARE(optimizer.exitSignal(), sig);
    QVERIFY(!QFileInfo::exists(m_dir->filePath(".quorvel-workers")));
    // Its models end with it.
    QFile held(m_dir->filePath("held.txt"));
    QVERIFY(held.open(QIODevice::ReadOnly));
    for (const QByteArray& pid : held.readAll().split('\n'))
        if (!pid.trimmed().isEmpty())
            QTRY_VERIFY_WITH_TIMEOUT(fixture::processGone(pid.trimmed().toLongLong()), 5000);
}

void TstOptimizerExe::notFiniteValues_data()
{
    QTest::addColumn<QString>("setup");    // SQL on the project before the fit
    QTest::addColumn<QByteArray>("after"); // SQL the model runs after its own, where `at` holds
    QTest::addColumn<QByteArray>("at");    // an SQL condition on parm_int's values: where the model misbehaves
    QTest::addColumn<QString>("message");  // empty: the fit goes on
    const QByteArray start = "(SELECT AVAL FROM parm_int WHERE PNAME='b1') = 500";
    // The forward b2 column at the start point (b1 is 500 only there).
    const QByteArray trial = start + " AND (SELECT AVAL FROM parm_int WHERE PNAME='b2') > 0.0001";
    const QByteArray huge = "UPDATE results SET sim = sim * 1e160 WHERE name = 'Misra 1a'";
    const QByteArray inf = "UPDATE results SET sim = 9e999 WHERE x = 77.6";
    const QByteArray nan = "UPDATE results SET sim = 'NaN' WHERE x = 77.6";
    QTest::newRow("start: model values near 1e160")
        << "" << huge << start
        << "the objective is not finite at the start point: the weighted sum of squares of 14 residuals exceeds 1.79769e+308 (the largest, where x is ";
    QTest::newRow("start: observations near 1e200")
        << "UPDATE results SET y = y * 1e200" << QByteArray() << start
        << "the objective is not finite at the start point: the weighted sum of squares of 14 residuals exceeds";
    QTest::newRow("start: infinite model value")
        << "" << inf << start
        << "the objective is not finite at the start point: the model value sim is infinite where x is 77.6";
    QTest::newRow("start: NaN model value")
        << "" << nan << start
        << "the objective is not finite at the start point: the model value sim is NaN where x is 77.6";
    // b2 near 1e-150: the model's values are finite at every point, their change over the increment is not.
    QTest::newRow("start: Jacobian beyond the largest number")
        << "UPDATE parm_int SET STEP = 0 WHERE PNAME = 'b1'; "
           "UPDATE parm_int SET IVAL = 1e-150, STEP = 1e-151, MINIMUM = NULL, MAXIMUM = NULL WHERE PNAME = 'b2'"
        << QByteArray("UPDATE results SET sim = y + ((SELECT AVAL FROM parm_int WHERE PNAME='b2') * 1e150 - 1) * 1e160")
        << QByteArray("1")
        << "the Jacobian is not finite at the start point: the model values' change with b2 is beyond the largest number";
    QTest::newRow("trial: squares beyond the largest number") << "" << huge << trial << "";
    QTest::newRow("trial: infinite model value") << "" << inf << trial << "";
    QTest::newRow("trial: NaN model value") << "" << nan << trial << "";
}

// Values whose objective or Jacobian is no number: at the start point the fit
// stops and saves nothing, naming what overflowed; at a trial point that point
// counts as failed and the fit ends as without it. Nothing stored is NaN or infinite.
void TstOptimizerExe::notFiniteValues()
{
    QFETCH(QString, setup);
    QFETCH(QByteArray, after);
    QFETCH(QByteArray, at);
    QFETCH(QString, message);
    createStepTables();
    if (!setup.isEmpty())
        exec(setup);
    const QByteArray db = "sqlite3 'project with blanks.sqlite' ";
    writeModel("model.sh",
               "#!/bin/sh\n" + db + "\"" + modelSql + "\" || exit 1\n"
                   + (after.isEmpty() ? QByteArray()
                                      : "[ \"$(" + db + "\"SELECT " + at + "\")\" = 1 ] && " + db + "\"" + after + "\"\n")
                   + "exit 0\n");
    QString out, err;
    const int status = runOptimizer(standardWords(m_dir->filePath("model.sh")), &out, &err, forStep("R1", "S 1"));
    if (!message.isEmpty()) {
        QCOMPARE(status, 1);
        QVERIFY2(err.contains(message) && err.contains("AVAL and error are left empty"), qPrintable(err));
        QCOMPARE(parmDump(), QStringLiteral("NULL|NULL;NULL|NULL;NULL|NULL"));
        QCOMPARE(column("SELECT quote(objective) FROM quorvel_steps WHERE step_id = 'S 1'"), QStringList {"NULL"});
        QCOMPARE(column("SELECT count(*) FROM quorvel_estimates"), QStringList {"0"});
    } else {
        QCOMPARE(status, 0);
        QVERIFY2(out.contains(QRegularExpression("model runs \\(1 failed\\)")), qPrintable(out));
        const QStringList aval = column("SELECT AVAL FROM parm_int ORDER BY rowid");
        QVERIFY2(nist::digitsAgreeing(aval.value(0).toDouble(), m_problem.certifiedValues[0]) >= 4.0, qPrintable(out));
        QVERIFY2(nist::digitsAgreeing(aval.value(2).toDouble(), m_problem.certifiedValues[1]) >= 4.0, qPrintable(out));
        QCOMPARE(
            column("SELECT count(*) FROM quorvel_estimates WHERE std_error > 0 AND ci_low < value AND value < ci_high"),
            QStringList {"2"});
    }
    for (const QString& check :
         {QStringLiteral("SELECT count(*) FROM quorvel_estimates WHERE abs(value) > 1e308 OR abs(std_error) > 1e308 "
                         "OR abs(ci_low) > 1e308 OR abs(ci_high) > 1e308 OR abs(sensitivity) > 1e308"),
          QStringLiteral("SELECT count(*) FROM quorvel_correlations WHERE NOT abs(r) <= 1.0000001"),
          QStringLiteral("SELECT count(*) FROM quorvel_iterations WHERE abs(objective) > 1e308"),
          QStringLiteral(
              "SELECT count(*) FROM quorvel_steps WHERE abs(condition_number) > 1e308 OR abs(objective) > 1e308")})
        QCOMPARE(column(check), QStringList {"0"});
}

// A model whose values no parameter moves, run by the batch interpreter as a
// run runs it: the step fails with the reason and saves no start values as a fit.
void TstOptimizerExe::modelIgnoringItsParameters()
{
    QVERIFY2(QFile::exists(QCoreApplication::applicationDirPath() + "/quorvel-batch"),
             "quorvel-batch is built with the tests");
    createStepTables();
    writeModel(
        "tmp_modcall.bat",
        "@echo off\r\nrem the model\r\nsqlite3 \"project with blanks.sqlite\" \"UPDATE results SET sim = 2 * x\"\r\n");
    QString out, err;
    QCOMPARE(runOptimizer(standardWords(m_dir->filePath("tmp_modcall.bat")), &out, &err, forStep("R1", "S 1")), 1);
    QVERIFY2(err.contains("the model's values did not change with any parameter at the start point"), qPrintable(err));
    QCOMPARE(parmDump(), QStringLiteral("NULL|NULL;NULL|NULL;NULL|NULL"));
    QCOMPARE(column("SELECT quote(objective) FROM quorvel_steps WHERE step_id = 'S 1'"), QStringList {"NULL"});
    QCOMPARE(column("SELECT count(*) FROM quorvel_estimates"), QStringList {"0"});
    QVERIFY2(!out.contains("status: converged"), qPrintable(out));
}

void TstOptimizerExe::labelsKeepParametersApart_data()
{
    QTest::addColumn<QString>("fname"); // of the second k
    QTest::addColumn<int>("selection");
    QTest::addColumn<QStringList>("labels");
    QTest::newRow("same PNAME, other FNAME") << "soil" << 1 << QStringList {"crop/k", "soil/k", "%1"};
    QTest::newRow("same FNAME and PNAME, other SELECTION") << "crop" << 2 << QStringList {"crop/k#1", "crop/k#2", "%1"};
}

// Two parameters that share a PNAME (and an FNAME) keep their own figures in
// every record and log line; a PNAME holding "%1" is shown as it is.
void TstOptimizerExe::labelsKeepParametersApart()
{
    QFETCH(QString, fname);
    QFETCH(int, selection);
    QFETCH(QStringList, labels);
    createStepTables();
    exec("DELETE FROM parm_int");
    exec("INSERT INTO parm_int (FNAME, PNAME, MINIMUM, MAXIMUM, IVAL, STEP, SELECTION) VALUES "
         "('crop', 'k', NULL, NULL, 1, 0.5, 1), ('"
         + fname + "', 'k', NULL, NULL, 1, 0.5, " + QString::number(selection)
         + "), ('crop', '%1', NULL, NULL, 1, 0.5, 1)");
    exec("CREATE TABLE fit (x REAL, y REAL, sim REAL)");
    for (int i = 0; i < 10; ++i)
        exec(QStringLiteral("INSERT INTO fit VALUES (%1, %2, NULL)")
                 .arg(i)
                 .arg(30.0 + 2.0 * i + 0.004 * i * i + 0.1 * std::sin(7.0 * i), 0, 'g', 17));
    // sim = k1 + k2 * x + %1 * x², the first two told apart by rowid.
    writeModel("fit.sh",
               "#!/bin/sh\nexec sqlite3 'project with blanks.sqlite' \"UPDATE fit SET sim = "
               "(SELECT AVAL FROM parm_int WHERE rowid = 1) + (SELECT AVAL FROM parm_int WHERE rowid = 2) * x "
               "+ (SELECT AVAL FROM parm_int WHERE rowid = 3) * x * x\"\n");
    const QStringList words = fitTableWords(m_dir->filePath("fit.sh"));
    QString out, err;
    QCOMPARE(runOptimizer(words, &out, &err, forStep("R1", "S 1")), 0);
    const QStringList aval = column("SELECT AVAL FROM parm_int ORDER BY rowid");
    const QStringList error = column("SELECT error FROM parm_int ORDER BY rowid");
    QVERIFY2(std::abs(aval.value(0).toDouble() - 30.0) < 0.5 && std::abs(aval.value(1).toDouble() - 2.0) < 0.1,
             qPrintable(aval.join(' ')));
    QCOMPARE(column("SELECT parameter FROM quorvel_estimates ORDER BY rowid"), labels);
    for (int i = 0; i < 3; ++i) {
        const QString where = QStringLiteral(" FROM quorvel_estimates WHERE parameter = '%1'").arg(labels[i]);
        QCOMPARE(column("SELECT value" + where), QStringList {aval[i]});
        QCOMPARE(column("SELECT std_error" + where), QStringList {error[i]});
        // The log's table names each parameter by its label, its own value beside it.
        const QRegularExpressionMatch line = QRegularExpression("\\n"
                                                                + QRegularExpression::escape(labels[i].leftJustified(16))
                                                                + " \\S+ +(\\S+) ")
                                                 .match(out);
        QVERIFY2(line.hasMatch(), qPrintable(out));
        QVERIFY2(std::abs(line.captured(1).toDouble() - aval[i].toDouble()) <= 1e-8 * std::abs(aval[i].toDouble()),
                 qPrintable(out));
        // So does its line of intervals, whatever the label holds.
        QVERIFY2(out.contains(QRegularExpression("\\n" + QRegularExpression::escape(labels[i].leftJustified(16))
                                                 + " -?\\d\\S* +-?\\d\\S* ")),
                 qPrintable(out));
    }
    QCOMPARE(
        column("SELECT parameter_1 || '|' || parameter_2 || '|' || (abs(r) < 0.999) FROM quorvel_correlations ORDER BY rowid"),
        (QStringList {labels[0] + '|' + labels[1] + "|1", labels[0] + '|' + labels[2] + "|1",
                      labels[1] + '|' + labels[2] + "|1"}));
    const QStringList history = column("SELECT parameters FROM quorvel_iterations ORDER BY iteration DESC LIMIT 1");
    const QJsonObject last = QJsonDocument::fromJson(history.value(0).toUtf8()).object();
    const QStringList keys = last.keys();
    QCOMPARE(QSet<QString>(keys.begin(), keys.end()), QSet<QString>(labels.begin(), labels.end()));
    for (int i = 0; i < 3; ++i)
        QCOMPARE(last.value(labels[i]).toDouble(), aval[i].toDouble());
}

void TstOptimizerExe::workerLinks_data()
{
    // The model writes its values into `written` and reads them back from
    // `read`, through the links; `stale` puts an old file there first.
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("read");
    QTest::addColumn<QStringList>("links"); // path=target; @ is the folder, ^ the folder outside
    QTest::addColumn<bool>("stale");
    QTest::newRow("relative, into the folder") << "params.txt"
                                               << "in/params.txt" << QStringList {"in/params.txt=../params.txt"} << true;
    QTest::newRow("relative, to a file the model makes")
        << "params.txt"
        << "in/params.txt" << QStringList {"in/params.txt=../params.txt"} << false;
    QTest::newRow("absolute, into the folder") << "params.txt"
                                               << "in/params.txt" << QStringList {"in/params.txt=@/params.txt"} << true;
    QTest::newRow("out and back in") << "params.txt"
                                     << "in/params.txt" << QStringList {"in/params.txt=../../@@/./in/../params.txt"}
                                     << true;
    QTest::newRow("to a link") << "params.txt"
                               << "in/params.txt" << QStringList {"in/params.txt=../current", "current=params.txt"}
                               << true;
    QTest::newRow("to a folder") << "data/params.txt"
                                 << "in/params.txt" << QStringList {"in=data"} << true;
    QTest::newRow("to a folder, absolute, in a subfolder")
        << "data/params.txt"
        << "sub/in/params.txt" << QStringList {"sub/in=@/data"} << true;
    QTest::newRow("through a linked folder")
        << "data/params.txt"
        << "in/params.txt" << QStringList {"in/params.txt=../d/params.txt", "d=data"} << true;
    QTest::newRow("leading out, relative") << "params.txt"
                                           << "params.txt" << QStringList {"in/factor.txt=../../^^/factor.txt"} << false;
    QTest::newRow("leading out, absolute") << "params.txt"
                                           << "params.txt" << QStringList {"in/factor.txt=^/factor.txt"} << false;
    QTest::newRow("a loop beside") << "params.txt"
                                   << "in/params.txt" << QStringList {"in/params.txt=../params.txt", "a=b", "b=a"}
                                   << true;
}

// Links in the working folder lead the same way in every worker folder: one
// whose target lies inside the folder to the same place inside the worker's
// copy, one that leads out to where the original leads. The fit with three
// workers is the fit in place.
void TstOptimizerExe::workerLinks()
{
    QFETCH(QString, written);
    QFETCH(QString, read);
    QFETCH(QStringList, links);
    QFETCH(bool, stale);
    QTemporaryDir outside;
    const QDir dir(m_dir->path());
    QVERIFY(dir.mkpath("data") && dir.mkpath("sub"));
    if (!links.join(' ').startsWith("in="))
        QVERIFY(dir.mkpath("in"));
    QFile factor(outside.filePath("factor.txt"));
    QVERIFY(factor.open(QIODevice::WriteOnly));
    factor.write("1\n");
    factor.close();
    const bool readsFactor = links.join(' ').contains("factor.txt");
    for (const QString& link : links) {
        QString target = link.section('=', 1);
        target.replace("^^", QFileInfo(outside.path()).fileName()).replace('^', outside.path());
        target.replace("@@", QFileInfo(m_dir->path()).fileName()).replace('@', m_dir->path());
        QVERIFY2(QFile::link(target, dir.filePath(link.section('=', 0, 0))), qPrintable(link));
    }
    if (stale) {
        QFile old(dir.filePath(written));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("1\n1\n");
    }
    writeModel("model.sh",
               "#!/bin/sh\nset -e\n"
               "sqlite3 'project with blanks.sqlite' \"SELECT AVAL FROM parm_int WHERE PNAME IN ('b1', 'b2') "
               "ORDER BY PNAME\" > "
                   + written.toUtf8() + "\nb1=$(sed -n 1p " + read.toUtf8() + ")\nb2=$(sed -n 2p " + read.toUtf8()
                   + ")\nk=" + (readsFactor ? "$(cat in/factor.txt)" : "1")
                   + "\nexec sqlite3 'project with blanks.sqlite' \"UPDATE results SET sim = $k * $b1 * (1 - exp(-$b2 "
                     "* x)) WHERE name='Misra 1a'\"\n");
    // A few iterations tell: a worker that reads the wrong file gives another Jacobian.
    QStringList words = standardWords(m_dir->filePath("model.sh"));
    words.replaceInStrings(QRegularExpression("^NX=.*"), "NX=3");
    const Fit one = fitWith(words, 1);
    QCOMPARE(one.status, 0);
    const Fit three = fitWith(words, 3);
    QVERIFY2(three.status == 0, qPrintable(three.out));
    QCOMPARE(three.parameters, one.parameters);
    QCOMPARE(three.results, one.results);
    QCOMPARE(three.iterations, one.iterations);
    QCOMPARE(QDir(outside.path()).entryList(QDir::Files), QStringList {"factor.txt"});
}

void TstOptimizerExe::workersKeepTheirModelCall_data()
{
    QTest::addColumn<QString>("runFile");
    QTest::addColumn<QString>("rules");
    QTest::newRow("LEAVE=tmp_*.bat") << "tmp_modcall.bat"
                                     << "LEAVE=tmp_*.bat";
    QTest::newRow("LEAVE=*") << "tmp_modcall.bat"
                             << "LEAVE=*";
    QTest::newRow("LEAVE= its folder") << "tools/model.sh"
                                       << "LEAVE=tools";
    QTest::newRow("LINK= its folder") << "tools/model.sh"
                                      << "LINK=tools";
}

// The model call is always the worker's own copy: one left out or linked
// would run the working folder's, which changes to its own folder and writes
// the working folder's project. The fit with two workers is the fit in place.
void TstOptimizerExe::workersKeepTheirModelCall()
{
    QFETCH(QString, runFile);
    QFETCH(QString, rules);
    QVERIFY(QDir(m_dir->path()).mkpath("tools"));
    writeModel("tmp_modcall.bat",
               "@echo off\r\nrem the model\r\nsqlite3 \"project with blanks.sqlite\" \"" + modelSql + "\"\r\n");
    // Run from the project folder, as a script kept among tools finds it.
    writeModel("tools/model.sh",
               "#!/bin/sh\ncd \"$(dirname \"$(readlink -f \"$0\")\")/..\"\n"
               "exec sqlite3 'project with blanks.sqlite' \""
                   + modelSql + "\"\n");
    QStringList words = standardWords(m_dir->filePath(runFile));
    words.replaceInStrings(QRegularExpression("^NX=.*"), "NX=3");
    const Fit one = fitWith(words, 1);
    QCOMPARE(one.status, 0);
    words.insert(words.size() - 1, rules);
    const Fit two = fitWith(words, 2);
    QVERIFY2(two.status == 0, qPrintable(two.out));
    QCOMPARE(two.parameters, one.parameters);
    QCOMPARE(two.results, one.results);
}

// The working folder's files change while the workers are copied (the start
// point runs there meanwhile): the copies do not fail, nor take half of it.
void TstOptimizerExe::workersCopiedWhileTheModelRewrites()
{
    const QDir dir(m_dir->path());
    QVERIFY(dir.mkpath("a") && dir.mkpath("data"));
    // Enough to copy that the start point's model comes while the copies run.
    for (int i = 0; i < 1500; ++i) {
        QFile f(dir.filePath(QStringLiteral("a/%1.txt").arg(i)));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("input\n");
    }
    for (int i = 0; i < 20; ++i) {
        QFile f(dir.filePath(QStringLiteral("data/%1.txt").arg(i)));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("1\n");
    }
    // At the start point it removes its outputs and writes them again a
    // moment later; in a worker its copies must be whole.
    writeModel("model.sh",
               "#!/bin/sh\nset -e\n"
               "[ \"$(cat data/19.txt)\" = 1 ]\n"
               "case \"$(pwd)\" in *.quorvel-workers*) ;; *) if [ ! -e started.$PPID ]; then touch started.$PPID; "
               "rm -r data; sleep 0.5; mkdir data; for i in $(seq 0 19); do echo 1 > data/$i.txt; done; fi;; esac\n"
               "exec sqlite3 'project with blanks.sqlite' \""
                   + modelSql + "\"\n");
    QStringList words = standardWords(m_dir->filePath("model.sh"));
    words.replaceInStrings(QRegularExpression("^NX=.*"), "NX=3");
    const Fit one = fitWith(words, 1);
    QCOMPARE(one.status, 0);
    const Fit four = fitWith(words, 4);
    QVERIFY2(four.status == 0, qPrintable(four.out));
    QCOMPARE(four.parameters, one.parameters);
}

// Copies that fill the disk are named as the reason, with the system's own
// words, even when the model at the start point fails first on the full disk.
// A small file system stands in for the disk.
void TstOptimizerExe::workersOnAFullDisk()
{
    if (::geteuid() != 0)
        QSKIP("mounting a small file system needs root");
    QTemporaryDir disk;
    // The working folder and one worker fit; the second worker does not. The
    // model waits for the copies, then needs room for its journal.
    writeModel("model.sh", "#!/bin/sh\nsleep 1\nexec sqlite3 'project with blanks.sqlite' \"" + modelSql + "\"\n");
    const QString script = QStringLiteral("set -e\n"
                                          "mount -t tmpfs -o size=1200k tmpfs \"$1\"\n"
                                          "cp \"$2/project with blanks.sqlite\" \"$2/model.sh\" \"$1\"\n"
                                          "cd \"$1\"\n"
                                          "head -c 500000 /dev/urandom > big.dat\n"
                                          "shift 2\n"
                                          "status=0\n"
                                          "\"$@\" || status=$?\n"
                                          "echo \"status $status\"\n");
    QStringList words = standardWords(disk.filePath("model.sh"));
    words.replaceInStrings(m_db, disk.filePath("project with blanks.sqlite"));
    words.insert(words.size() - 1, QStringLiteral("WORKERS=3"));
    fixture::Program run = optimizerRun(words);
    run.program = QStringLiteral("unshare");
    run.arguments = QStringList {"--mount",     "sh",
                                 "-c",          script,
                                 "sh",          disk.path(),
                                 m_dir->path(), QCoreApplication::applicationDirPath() + "/optimizer.exe"}
        + words;
    run.folder.clear();
    const fixture::Ended p = fixture::runProgram(run);
    QVERIFY2(p.finished, qPrintable(p.describe()));
    const QString out = QString::fromUtf8(p.out);
    const QString err = QString::fromUtf8(p.err);
    QVERIFY2(out.contains("status 1"), qPrintable(out + err));
    QVERIFY2(err.contains(QRegularExpression("the worker folders could not be made: cannot copy \\S*big.dat to "
                                             "\\S*/w[23]/big.dat: No space left on device")),
             qPrintable(err));
}

QTEST_GUILESS_MAIN(TstOptimizerExe)
#include "tst_optimizerexe.moc"

void TstOptimizerExe::retriedRunsGiveTheSameFit_data()
{
    QTest::addColumn<QByteArray>("fault"); // what the model does on its first try at a point
    QTest::addColumn<QString>("keys");
    QTest::addColumn<int>("workers");
    QTest::addColumn<QString>("message");
    QTest::newRow("fails") << QByteArray("touch \"$m.fault\"; exit 3") << "RETRY=1" << 1 << "ended with status 3";
    QTest::newRow("fails, workers") << QByteArray("touch \"$m.fault\"; exit 3") << "RETRY=2" << 3
                                    << "ended with status 3";
    // Only where b1 is 500: the start point and its b2 column, which a worker runs.
    const QByteArray hang = "if [ \"$(sqlite3 'project with blanks.sqlite' \"SELECT (SELECT AVAL FROM parm_int WHERE "
                            "PNAME='b1') = 500\")\" = 1 ]; then touch \"$m.fault\"; sleep 60 & echo $! > \"$m.child\"; "
                            "wait; fi";
    QTest::newRow("hangs") << hang << "RETRY=1 RUNTL=3" << 1 << "ran longer than RUNTL=3 seconds";
    QTest::newRow("hangs, workers") << hang << "RETRY=1 RUNTL=3" << 2 << "ran longer than RUNTL=3 seconds";
}

// A model that fails (or hangs) on its first try at each point and works on
// the next: with retries the fit is the fault-free one, bit for bit; without,
// it fails at the start point. A hung run is ended with what it started.
void TstOptimizerExe::retriedRunsGiveTheSameFit()
{
    QFETCH(QByteArray, fault);
    QFETCH(QString, keys);
    QFETCH(int, workers);
    QFETCH(QString, message);
    createStepTables();
    const QStringList words = standardWords(m_dir->filePath("model.sh"));
    const Fit clean = fitWith(words, workers);
    QCOMPARE(clean.status, 0);

    const QByteArray markers = m_dir->filePath("markers").toUtf8();
    QVERIFY(QDir().mkpath(markers));
    writeModel("model.sh",
               "#!/bin/sh\n"
               "key=$(sqlite3 'project with blanks.sqlite' \"SELECT group_concat(quote(AVAL), '_') FROM parm_int\")\n"
               "m='"
                   + markers
                   + "'/$(echo \"$key\" | md5sum | cut -c1-16)\n"
                     "if [ ! -e \"$m\" ]; then touch \"$m\"; "
                   + fault
                   + "; fi\n"
                     "exec sqlite3 'project with blanks.sqlite' \""
                   + modelSql + "\"\n");
    QStringList retried = words;
    for (const QString& key : keys.split(' '))
        retried.insert(retried.size() - 1, key);
    const Fit fit = fitWith(retried, workers);
    QCOMPARE(fit.status, 0);
    QCOMPARE(fit.parameters, clean.parameters);
    QCOMPARE(fit.results, clean.results);
    QCOMPARE(fit.iterations, clean.iterations);
    const QStringList counts = column(
        "SELECT failed_runs || '|' || retried_runs FROM quorvel_steps WHERE step_id = 'S 1'");
    QCOMPARE(counts.size(), 1);
    QCOMPARE(counts[0].section('|', 0, 0), QStringLiteral("0"));
    // Each faulty first try was run again, once.
    QCOMPARE(counts[0].section('|', 1, 1).toInt(), QDir(markers).entryList({"*.fault"}, QDir::Files).size());
    QVERIFY(!QDir(markers).entryList({"*.fault"}, QDir::Files).isEmpty());
    QFile log(m_dir->filePath("optimizer.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(QString::fromUtf8(log.readAll()).contains(message));
    // What a hung run started is gone with it.
    for (const QString& child : QDir(markers).entryList({"*.child"}, QDir::Files)) {
        QFile file(QDir(markers).filePath(child));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray pid = file.readAll().trimmed();
        QVERIFY(!pid.isEmpty());
        QTRY_VERIFY2_WITH_TIMEOUT(fixture::processGone(pid.toLongLong()), pid.constData(), 5000);
    }

    // Without retries the first failure at the start point is the fit's.
    QDir(markers).removeRecursively();
    QVERIFY(QDir().mkpath(markers));
    QStringList once = retried;
    once.removeIf([](const QString& w) { return w.startsWith("RETRY="); });
    const Fit failed = fitWith(once, workers);
    QCOMPARE(failed.status, 1);
    QCOMPARE(
        column("SELECT failed_runs || '|' || retried_runs || '|' || stop_reason FROM quorvel_steps WHERE step_id = 'S 1'"),
        QStringList {"1|0|failed"});
}

void TstOptimizerExe::stopReasons_data()
{
    QTest::addColumn<QString>("nx");
    QTest::addColumn<QString>("reason");
    QTest::newRow("converged") << "NX=200"
                               << "converged";
    QTest::newRow("iteration limit") << "NX=1"
                                     << "iteration limit";
}

// Why the search stopped is kept with the step; a stop at the iteration limit
// still saves the fit.
void TstOptimizerExe::stopReasons()
{
    QFETCH(QString, nx);
    QFETCH(QString, reason);
    createStepTables();
    QStringList words = standardWords(m_dir->filePath("model.sh"));
    words.replaceInStrings(QRegularExpression("^NX=.*"), nx);
    QCOMPARE(runOptimizer(words, nullptr, nullptr, forStep("R1", "S 1")), 0);
    QCOMPARE(column("SELECT stop_reason FROM quorvel_steps WHERE step_id = 'S 1'"), QStringList {reason});
    QVERIFY(!column("SELECT AVAL FROM parm_int WHERE PNAME = 'b1'").value(0).isEmpty());
}

// One observation for two free parameters: refused before the model runs.
void TstOptimizerExe::tooFewObservations()
{
    QStringList words = standardWords(m_dir->filePath("model.sh"));
    words.replaceInStrings(QRegularExpression("^CD=.*"),
                           "CD=name='Misra 1a' AND x < 999 AND y = (SELECT min(y) FROM results WHERE name='Misra 1a')");
    const QString before = parmDump();
    QString out, err;
    QCOMPARE(runOptimizer(words, &out, &err), 2);
    QVERIFY2(err.contains("1 observations for 2 free parameters"), qPrintable(err));
    QCOMPARE(parmDump(), before);
    QCOMPARE(column("SELECT count(*) FROM results WHERE sim IS NOT NULL"), QStringList {"0"});
}
