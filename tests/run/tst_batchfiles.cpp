#include "run/batchfiles.h"
#include "run/substitution.h"

#include "db/connection.h"
#include "db/dberror.h"
#include "db/query.h"
#include "runfixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <optional>
#include <stdexcept>

namespace {

using Opt = std::optional<QString>;

run::StepRow sampleRow()
{
    run::StepRow r;
    r.id = "17";
    r.restab = "res";
    r.condition = "id=$p";
    r.obsField = "obs";
    r.varField = QString("var");
    r.modField = "mod";
    r.idxField = QString("idx");
    r.errfunc = QString("sse");
    r.trtmnt = "trt A";
    return r;
}

run::StepSettings sampleSettings()
{
    run::StepSettings s;
    s.database = "/data/my project.sqlite";
    s.workingDirectory = "/data/";
    s.parameterSymbol = "$P";
    s.maxIterations = "100";
    s.criterion = "0.0001";
    s.postCallFile = "?";
    return s;
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

} // namespace

Q_DECLARE_METATYPE(run::StepRow)
Q_DECLARE_METATYPE(run::StepSettings)

class TstBatchFiles : public QObject {
    Q_OBJECT
private slots:
    void substituteLine_data();
    void substituteLine();
    void substituteCondition_data();
    void substituteCondition();
    void optimizerCall_data();
    void optimizerCall();
    void postCall_data();
    void postCall();
    void filesByteForByte();
    void emptyTemplatesGiveEmptyFiles();
    void unwritableDirectoryNamesTheFile();
    void readStepRow();
    void readStepRowWithoutOptionalFields();
    void readStepRowMissingRequiredField();
};

void TstBatchFiles::substituteLine_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("symbol");
    QTest::addColumn<QString>("expected");
    QTest::newRow("first only") << "model.exe -id $P -out res_$P.txt" << "$P" << "model.exe -id 17 -out res_$P.txt";
    QTest::newRow("earlier other case wins") << "run $p then $P" << "$P" << "run 17 then $P";
    QTest::newRow("other case alone stays") << "run $p" << "$P" << "run $p";
    QTest::newRow("no symbol") << "echo off" << "$P" << "echo off";
    QTest::newRow("empty symbol") << "run $P" << "" << "run $P";
    QTest::newRow("longer symbol") << "x %ID% %id%" << "%ID%" << "x 17 %id%";
    QTest::newRow("empty line") << "" << "$P" << "";
}

void TstBatchFiles::substituteLine()
{
    QFETCH(QString, line);
    QFETCH(QString, symbol);
    QFETCH(QString, expected);
    QCOMPARE(run::substituteLine(line, symbol, "17"), expected);
}

void TstBatchFiles::substituteCondition_data()
{
    QTest::addColumn<QString>("condition");
    QTest::addColumn<QString>("symbol");
    QTest::addColumn<QString>("expected");
    QTest::newRow("other case replaced") << "id=$p" << "$P" << "id=17";
    QTest::newRow("first only") << "a=$P or b=$P" << "$P" << "a=17 or b=$P";
    QTest::newRow("absent") << "id=5" << "$P" << "id=5";
    QTest::newRow("empty symbol") << "id=$P" << "" << "id=$P";
}

void TstBatchFiles::substituteCondition()
{
    QFETCH(QString, condition);
    QFETCH(QString, symbol);
    QFETCH(QString, expected);
    QCOMPARE(run::substituteCondition(condition, symbol, "17"), expected);
}

void TstBatchFiles::optimizerCall_data()
{
    QTest::addColumn<run::StepRow>("row");
    QTest::addColumn<run::StepSettings>("settings");
    QTest::addColumn<QString>("expected");

    QTest::newRow("all fields") << sampleRow() << sampleSettings()
        << "optimizer.exe  DB=/data/my project.sqlite RT=res CD=\"id=17\" OB=obs OV=var MO=mod IX=idx EF=sse"
           " NX=100 KR=0.0001 RS_trt A RF=/data/tmp_modcall.bat GO";

    run::StepRow noVar = sampleRow();
    noVar.varField.reset();
    QTest::newRow("no var_field") << noVar << sampleSettings()
        << "optimizer.exe  DB=/data/my project.sqlite RT=res CD=\"id=17\" OB=obs OV=? MO=mod IX=idx EF=sse"
           " NX=100 KR=0.0001 RS_trt A RF=/data/tmp_modcall.bat GO";

    run::StepRow noIdxErr = sampleRow();
    noIdxErr.idxField.reset();
    noIdxErr.errfunc.reset();
    QTest::newRow("no idx_field, no errfunc") << noIdxErr << sampleSettings()
        << "optimizer.exe  DB=/data/my project.sqlite RT=res CD=\"id=17\" OB=obs OV=var MO=mod"
           " NX=100 KR=0.0001 RS_trt A RF=/data/tmp_modcall.bat GO";

    // Present but null reads as empty text: the piece stays, with nothing after "=".
    run::StepRow emptyValues = sampleRow();
    emptyValues.varField = QString();
    emptyValues.errfunc = QString();
    emptyValues.condition.clear();
    run::StepSettings typed = sampleSettings();
    typed.maxIterations = " 50 ";
    typed.criterion = "";
    typed.workingDirectory = "";
    QTest::newRow("empty values, typed edits") << emptyValues << typed
        << "optimizer.exe  DB=/data/my project.sqlite RT=res CD=\"\" OB=obs OV= MO=mod IX=idx EF="
           " NX= 50  KR= RS_trt A RF=tmp_modcall.bat GO";
}

void TstBatchFiles::optimizerCall()
{
    QFETCH(run::StepRow, row);
    QFETCH(run::StepSettings, settings);
    QFETCH(QString, expected);
    QCOMPARE(run::composeOptimizerCall(row, settings), expected);
}

void TstBatchFiles::postCall_data()
{
    QTest::addColumn<QString>("postCall");
    QTest::addColumn<bool>("called");
    QTest::newRow("?") << "?" << false;
    QTest::newRow("? with blanks") << "  ?  " << false;
    QTest::newRow("empty") << "" << true;
    QTest::newRow("a file") << "post.bat" << true;
    QTest::newRow("??") << "??" << true;
}

void TstBatchFiles::postCall()
{
    QFETCH(QString, postCall);
    QFETCH(bool, called);
    run::StepSettings s = sampleSettings();
    s.postCallFile = postCall;
    const run::BatchFiles files = run::composeBatchFiles(sampleRow(), s);
    QCOMPARE(files.opti.size(), called ? 2 : 1);
    if (called)
        QCOMPARE(files.opti.at(1), QStringLiteral(" call tmp_pstcall.bat"));
}

void TstBatchFiles::filesByteForByte()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    run::StepSettings s = sampleSettings();
    s.workingDirectory = dir.path() + '/';
    s.postCallFile = "post.bat";
    s.modelTemplate = {"@echo off", "model.exe -id $P -out res_$P.txt", "run $p then $P", "run $p",
                       QString::fromUtf8("echo \xC3\xA4")};
    s.postCallTemplate = {"copy res_$P.txt done_$P.txt", ""};
    run::StepRow row = sampleRow();

    // An old file is replaced, not appended to.
    QFile old(s.workingDirectory + "tmp_opti.bat");
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("old content that is longer than nothing\r\n");
    old.close();

    FakeHost host;
    run::writeBatchFiles(run::composeBatchFiles(row, s), s.workingDirectory, &host);
    QCOMPARE(host.eventRounds, 1);

    QCOMPARE(readAll(s.workingDirectory + "tmp_opti.bat"),
             QByteArray("optimizer.exe  DB=/data/my project.sqlite RT=res CD=\"id=17\" OB=obs OV=var MO=mod"
                        " IX=idx EF=sse NX=100 KR=0.0001 RS_trt A RF=")
                 + s.workingDirectory.toUtf8() + "tmp_modcall.bat GO\r\n call tmp_pstcall.bat\r\n");
    QCOMPARE(readAll(s.workingDirectory + "tmp_modcall.bat"),
             QByteArray("@echo off\r\nmodel.exe -id 17 -out res_$P.txt\r\nrun 17 then $P\r\nrun $p\r\n"
                        "echo \xC3\xA4\r\n"));
    QCOMPARE(readAll(s.workingDirectory + "tmp_pstcall.bat"), QByteArray("copy res_17.txt done_$P.txt\r\n\r\n"));
    // Nothing else is left in the folder (no temporary files of the save).
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
             (QStringList{"tmp_modcall.bat", "tmp_opti.bat", "tmp_pstcall.bat"}));
}

void TstBatchFiles::emptyTemplatesGiveEmptyFiles()
{
    QTemporaryDir dir;
    run::StepSettings s = sampleSettings();
    s.workingDirectory = dir.path() + '/';
    s.postCallFile = "";
    run::writeBatchFiles(run::composeBatchFiles(sampleRow(), s), s.workingDirectory);
    QCOMPARE(readAll(s.workingDirectory + "tmp_modcall.bat"), QByteArray());
    QCOMPARE(readAll(s.workingDirectory + "tmp_pstcall.bat"), QByteArray());
    QVERIFY(readAll(s.workingDirectory + "tmp_opti.bat").endsWith(" GO\r\n call tmp_pstcall.bat\r\n"));
}

void TstBatchFiles::unwritableDirectoryNamesTheFile()
{
    QTemporaryDir dir;
    const QString missing = dir.path() + "/no such folder/";
    try {
        run::writeBatchFiles(run::composeBatchFiles(sampleRow(), sampleSettings()), missing);
        QFAIL("no error for a folder that does not exist");
    } catch (const std::runtime_error& e) {
        const QString message = QString::fromStdString(e.what());
        QVERIFY2(message.contains(missing + "tmp_opti.bat"), qPrintable(message));
        QVERIFY2(message.contains("No such file or directory"), qPrintable(message));
    }
    QVERIFY(!QFile::exists(missing + "tmp_opti.bat"));
}

void TstBatchFiles::readStepRow()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("p.sqlite");
    FixtureDb fx(path);
    QVERIFY(fx.createProject({17}, {0}));
    db::Connection con;
    con.setDatabasePath(path);
    db::Query master(con, "master");
    master.setSql("select * from \"runs\"");
    master.open();
    const run::StepRow row = run::readStepRow(master, "site_id");
    QCOMPARE(row.id, QStringLiteral("17"));
    QCOMPARE(row.restab, QStringLiteral("res"));
    QCOMPARE(row.condition, QStringLiteral("id=$p"));
    QCOMPARE(row.obsField, QStringLiteral("obs"));
    QCOMPARE(row.varField, Opt("var"));
    QCOMPARE(row.modField, QStringLiteral("mod"));
    QCOMPARE(row.idxField, Opt("idx"));
    QCOMPARE(row.errfunc, Opt("sse"));
    QCOMPARE(row.trtmnt, QStringLiteral("trt0"));
}

void TstBatchFiles::readStepRowWithoutOptionalFields()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("p.sqlite");
    FixtureDb fx(path);
    QVERIFY(fx.createProject({17}, {0}, false));
    db::Connection con;
    con.setDatabasePath(path);
    db::Query master(con, "master");
    master.setSql("select * from \"runs\"");
    master.open();
    const run::StepRow row = run::readStepRow(master, "site_id");
    QCOMPARE(row.varField, Opt());
    QCOMPARE(row.idxField, Opt());
    QCOMPARE(row.errfunc, Opt());
    QCOMPARE(run::composeOptimizerCall(row, sampleSettings()),
             QStringLiteral("optimizer.exe  DB=/data/my project.sqlite RT=res CD=\"id=17\" OB=obs OV=? MO=mod"
                            " NX=100 KR=0.0001 RS_trt0 RF=/data/tmp_modcall.bat GO"));
}

void TstBatchFiles::readStepRowMissingRequiredField()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("p.sqlite");
    FixtureDb fx(path);
    QVERIFY(fx.createProject({17}, {0}));
    QVERIFY(fx.exec("ALTER TABLE runs DROP COLUMN mod_field"));
    db::Connection con;
    con.setDatabasePath(path);
    db::Query master(con, "master");
    master.setSql("select * from \"runs\"");
    master.open();
    try {
        run::readStepRow(master, "site_id");
        QFAIL("no error for a missing mod_field");
    } catch (const db::DbError& e) {
        QVERIFY2(e.message().contains("mod_field"), qPrintable(e.message()));
    }
}

QTEST_GUILESS_MAIN(TstBatchFiles)
#include "tst_batchfiles.moc"
