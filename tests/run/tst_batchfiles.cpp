/*
 * Checks how a step row and the run settings become the lines of tmp_opti.bat, tmp_modcall.bat and
 * tmp_pstcall.bat, from replacing a single symbol up to a real run of the result. The data path is
 * the same throughout: composeBatchFiles builds the lines in memory and refuses values that cannot
 * be written, then writeBatchFiles saves them to a folder. The text tests start from one sample
 * row and one sample of settings and change a few fields, so an expected line differs just where
 * the changed field shows. Tests that touch the disk make their own temporary folder and share no
 * state. The last table runs tmp_opti.bat with the batch interpreter and reads the fitted values
 * back from the project database.
 */
#include "run/batchfiles.h"
#include "run/substitution.h"

#include "db/connection.h"
#include "common/error.h"
#include "db/query.h"
#include "tests/support/files.h"
#include "tests/support/programs.h"
#include "tests/support/runfixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <stdexcept>

namespace {

using Opt = std::optional<QString>;

// The condition holds "$p" while sampleSettings() has "$P", so composed lines also pass through
// the replacement in another case: they show CD="id=17". The blank in "trt A" shows that a single
// inner blank needs no quotes.
run::StepRow sampleRow()
{
    run::StepRow r;
    r.id = "17";
    r.restab = "res";
    r.condition = "id=$p";
    r.obsField = "obs";
    // These fields are optional, and an absent one changes the line: without varField it reads
    // OV=?, without idxField or errfunc the IX= or EF= piece is gone.
    r.varField = QString("var");
    r.modField = "mod";
    r.idxField = QString("idx");
    r.errfunc = QString("sse");
    r.trtmnt = "trt A";
    return r;
}

// workingDirectory ends in a slash because file names are appended to it as they are: "/data/"
// gives RF=/data/tmp_modcall.bat. No templates are set here, so tests that check template text add
// their own.
run::RunSettings sampleSettings()
{
    run::RunSettings s;
    s.database = "/data/my project.sqlite";
    s.workingDirectory = "/data/";
    s.parameterSymbol = "$P";
    s.iterationLimit = "100";
    s.criterion = "0.0001";
    s.postCallFile = "?";
    return s;
}

// Passes a marker text that equals no expected content, so that an absent file is not taken for an
// empty one where a test expects zero bytes.
QByteArray readAll(const QString& path)
{
    return fixture::readAll(path, "<missing>");
}

} // namespace

// Qt stores test table values by meta type, so whole rows and settings can be columns in
// optimizerCall_data() only once they are declared. The macro has to stand at global scope, hence
// after the unnamed namespace is closed.
Q_DECLARE_METATYPE(run::StepRow)
Q_DECLARE_METATYPE(run::RunSettings)

class TstBatchFiles : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs the private slots in this order. A slot named like a test plus _data runs
    // before it and fills the table; the test body then runs once per table row.
    void substituteLine_data();
    void substituteLine();
    void substituteCondition_data();
    void substituteCondition();
    void idOutsideLiteral_data();
    void idOutsideLiteral();
    void optimizerCall_data();
    void optimizerCall();
    void postCall_data();
    void postCall();
    void filesByteForByte();
    void sharedOldFileIsLeftAlone_data();
    void sharedOldFileIsLeftAlone();
    void emptyTemplatesGiveEmptyFiles();
    void unwritableDirectoryNamesTheFile();
    void readStepRow();
    void readStepRowWithoutOptionalFields();
    void readStepRowMissingRequiredField();
    void hostileValuesReachTheOptimizer_data();
    void hostileValuesReachTheOptimizer();
    void lineBreakIsRefused();
};

// The rows fix a two-part rule: a line is changed only if it holds the symbol in its exact case,
// but then the first match in either case is the one replaced. So "run $p then $P" gives "run 17
// then $P", while "run $p" stays.
void TstBatchFiles::substituteLine_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("symbol");
    QTest::addColumn<QString>("expected");
    QTest::newRow("first only") << "model.exe -id $P -out res_$P.txt"
                                << "$P"
                                << "model.exe -id 17 -out res_$P.txt";
    QTest::newRow("earlier other case wins") << "run $p then $P"
                                             << "$P"
                                             << "run 17 then $P";
    QTest::newRow("other case alone stays") << "run $p"
                                            << "$P"
                                            << "run $p";
    QTest::newRow("no symbol") << "echo off"
                               << "$P"
                               << "echo off";
    // An empty text is found at the start of any line, so without a special case the ID would be
    // put in front of the command.
    QTest::newRow("empty symbol") << "run $P"
                                  << ""
                                  << "run $P";
    // All four characters of the symbol are taken out, and "%id%" stays because one match was
    // already replaced.
    QTest::newRow("longer symbol") << "x %ID% %id%"
                                   << "%ID%"
                                   << "x 17 %id%";
    QTest::newRow("empty line") << ""
                                << "$P"
                                << "";
}

void TstBatchFiles::substituteLine()
{
    QFETCH(QString, line);
    QFETCH(QString, symbol);
    QFETCH(QString, expected);
    QCOMPARE(run::substituteLine(line, symbol, "17"), expected);
}

// Conditions follow another rule than template lines: a symbol in the other case is replaced even
// when it stands alone, so "id=$p" gives "id=17". Again just the first match counts. Inside an SQL
// literal the ID is escaped for the quote that opened it.
void TstBatchFiles::substituteCondition_data()
{
    QTest::addColumn<QString>("condition");
    QTest::addColumn<QString>("symbol");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("expected");
    QTest::newRow("other case replaced") << "id=$p"
                                         << "$P"
                                         << "17"
                                         << "id=17";
    QTest::newRow("first only") << "a=$P or b=$P"
                                << "$P"
                                << "17"
                                << "a=17 or b=$P";
    QTest::newRow("absent") << "id=5"
                            << "$P"
                            << "17"
                            << "id=5";
    QTest::newRow("empty symbol") << "id=$P"
                                  << ""
                                  << "17"
                                  << "id=$P";
    QTest::newRow("quote doubled in a '' literal") << "site_id='$P'"
                                                   << "$P"
                                                   << "O'Br"
                                                   << "site_id='O''Br'";
    // The scan has to read '' as part of the literal 'x''y', see that literal close, and find the
    // symbol in the second one. Only then is the apostrophe of O'Br doubled.
    QTest::newRow("after a literal with an escaped quote") << "a='x''y' AND b='$P'"
                                                           << "$P"
                                                           << "O'Br"
                                                           << "a='x''y' AND b='O''Br'";
    // Here the literal was opened by a double quote, so that is the character to double: say "hi"
    // becomes say ""hi"".
    QTest::newRow("double quote doubled in a \"\" literal") << "site_id=\"$P\""
                                                            << "$P"
                                                            << "say \"hi\""
                                                            << "site_id=\"say \"\"hi\"\"\"";
    // A double quote cannot end a literal opened by an apostrophe. Doubling it would change the
    // value that is compared with site_id.
    QTest::newRow("the other quote stays") << "site_id='$P'"
                                           << "$P"
                                           << "say \"hi\""
                                           << "site_id='say \"hi\"'";
    QTest::newRow("outside a literal a number stays") << "site_id=$P"
                                                      << "$P"
                                                      << "17"
                                                      << "site_id=17";
}

void TstBatchFiles::substituteCondition()
{
    QFETCH(QString, condition);
    QFETCH(QString, symbol);
    QFETCH(QString, id);
    QFETCH(QString, expected);
    QCOMPARE(run::substituteCondition(condition, symbol, id), expected);
}

// Accepted outside a literal are an optional minus, ASCII digits and at most one point, with at
// least one digit. An empty expected text can mark a refusal because no accepted condition is
// empty.
void TstBatchFiles::idOutsideLiteral_data()
{
    QTest::addColumn<QString>("condition");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("expected"); // empty: refused

    const QString c = QStringLiteral("site_id=$P");
    QTest::newRow("7") << c << "7"
                       << "site_id=7";
    QTest::newRow("-3") << c << "-3"
                        << "site_id=-3";
    QTest::newRow("2.5") << c << "2.5"
                         << "site_id=2.5";
    QTest::newRow("-.5") << c << "-.5"
                         << "site_id=-.5";
    // Put in directly, 1-$P with -3 would read 1--3, and "--" starts an SQL comment that swallows
    // the rest, here "AND site_id=4". A blank between the two minus signs keeps them apart.
    QTest::newRow("-3 after a minus is no comment") << "x=1-$P AND site_id=4"
                                                    << "-3"
                                                    << "x=1- -3 AND site_id=4";
    // Within quotes the ID is plain text, so words that would be SQL elsewhere are allowed. This
    // one holds no quote and goes in unchanged.
    QTest::newRow("inside a literal any ID") << "site_id='$P'"
                                             << "9 OR 1=1"
                                             << "site_id='9 OR 1=1'";
    // If the apostrophe in the comment opened a literal, the one before $P would close it. The
    // symbol would then count as outside and this ID would be refused.
    QTest::newRow("after a comment with a quote, inside") << "x=0 /* it's */ OR site_id='$P'"
                                                          << "9 OR 1=1"
                                                          << "x=0 /* it's */ OR site_id='9 OR 1=1'";
    // Each of these fails the plain decimal form: an expression, an exponent, hex, a name, no
    // digit at all, two points, a double minus, a plus, blanks or a line break around the digit.
    // The last one is a digit outside ASCII, which a Unicode-aware digit test would let through.
    for (const char* id : {"9 OR 1=1", "1e3", "0x10", "5-3", "site_id", "", "-", ".", "1.2.3", "--5", "+5", " 7", "7 ",
                           "7\n", "O'Br", "1;DELETE FROM results", "\u0663"})
        QTest::addRow("refused: %s", QByteArray(id).replace('\n', "\\n").constData()) << c << QString::fromUtf8(id) << "";
    // A quote in a comment or a name opens no literal.
    QTest::newRow("quote in a /* comment */") << "x=5 /* don't */ AND site_id=$P"
                                              << "9 OR 1=1"
                                              << "";
    // The comment ends at the line break, so $P on the next line is back in ordinary SQL, outside
    // a literal.
    QTest::newRow("quote in a -- comment") << "x=5 -- don't\nAND site_id=$P"
                                           << "9 OR 1=1"
                                           << "";
    // SQLite also accepts names in brackets and in backticks. An apostrophe in such a name must
    // not make the following $P look quoted.
    QTest::newRow("quote in a [name]") << "[it's]=$P"
                                       << "9 OR 1=1"
                                       << "";
    QTest::newRow("quote in a `name`") << "`it's`=$P"
                                       << "9 OR 1=1"
                                       << "";
    QTest::newRow("after a closed literal") << "a='x' AND site_id=$P"
                                            << "9 OR 1=1"
                                            << "";
    QTest::newRow("symbol in a comment") << "site_id=4 /* $P */"
                                         << "*/ OR 1=1 /*"
                                         << "";
}

// Outside an SQL literal only a plain decimal ID goes in; the batch file is
// never written with another.
void TstBatchFiles::idOutsideLiteral()
{
    QFETCH(QString, condition);
    QFETCH(QString, id);
    QFETCH(QString, expected);
    run::StepRow row = sampleRow();
    row.id = id;
    row.condition = condition;
    // Accepted rows are checked at both levels: the condition alone, and the CD= value of the
    // composed line, where the quotes and blanks around it make sure that nothing else was added.
    if (!expected.isEmpty()) {
        // An accepted ID needs one of two grounds: it is a plain decimal, or the condition does
        // not take it outside a literal. "9 OR 1=1" in site_id='$P' passes by the second.
        QVERIFY(run::isPlainDecimal(id) || !run::takesIdOutsideLiteral(condition, "$P"));
        QCOMPARE(run::substituteCondition(condition, "$P", id), expected);
        QVERIFY(run::composeOptimizerCall(row, sampleSettings()).contains(" CD=\"" + expected + "\" "));
        return;
    }
    QVERIFY(!run::isPlainDecimal(id));
    QVERIFY_THROWS_EXCEPTION(common::Error, run::substituteCondition(condition, "$P", id));
    // The same refusal has to come out of composeBatchFiles(), with a message that names the piece
    // and the file. QFAIL is reached only if nothing was thrown.
    try {
        run::composeBatchFiles(row, sampleSettings());
        QFAIL("an ID outside a literal went into the condition");
    } catch (const std::runtime_error& e) {
        // The message is compared whole, including the rejected ID. It is read as UTF-8 because
        // one refused ID has a character outside ASCII.
        QCOMPARE(QString::fromUtf8(e.what()),
                 QStringLiteral("The value of CD= cannot go into tmp_opti.bat: the ID \"%1\" is no plain decimal number,"
                                " and the condition takes it outside an SQL literal.")
                     .arg(id));
    }
}

// Expected lines are written out in full, so the order of the keys, the two blanks after
// optimizer.exe and the quoting are all fixed. A new key in the composer must leave the lines
// without it unchanged.
void TstBatchFiles::optimizerCall_data()
{
    QTest::addColumn<run::StepRow>("row");
    QTest::addColumn<run::RunSettings>("settings");
    QTest::addColumn<QString>("expected");

    QTest::newRow("all fields") << sampleRow() << sampleSettings()
                                << "optimizer.exe  DB=/data/my project.sqlite RT=res CD=\"id=17\" OB=obs OV=var MO=mod IX=idx EF=sse"
                                   " NX=100 KR=0.0001 RS_trt A RF=/data/tmp_modcall.bat GO";

    // An absent varField does not drop its key: the line keeps the place with OV=?.
    run::StepRow noVar = sampleRow();
    noVar.varField.reset();
    QTest::newRow("no var_field") << noVar << sampleSettings()
                                  << "optimizer.exe  DB=/data/my project.sqlite RT=res CD=\"id=17\" OB=obs OV=? MO=mod IX=idx EF=sse"
                                     " NX=100 KR=0.0001 RS_trt A RF=/data/tmp_modcall.bat GO";

    // For these two fields the whole piece goes, so that EF= and IX= do not appear even as empty
    // keys.
    run::StepRow noIdxErr = sampleRow();
    noIdxErr.idxField.reset();
    noIdxErr.errfunc.reset();
    QTest::newRow("no idx_field, no errfunc")
        << noIdxErr << sampleSettings()
        << "optimizer.exe  DB=/data/my project.sqlite RT=res CD=\"id=17\" OB=obs OV=var MO=mod"
           " NX=100 KR=0.0001 RS_trt A RF=/data/tmp_modcall.bat GO";

    // Present but null reads as empty text: the piece stays, with nothing after "=".
    run::StepRow emptyValues = sampleRow();
    // Assigning QString() leaves the optional filled with a null text, unlike reset() above. The
    // difference shows in the line: OV= here, OV=? there.
    emptyValues.varField = QString();
    emptyValues.errfunc = QString();
    emptyValues.condition.clear();
    run::RunSettings typed = sampleSettings();
    // Edits are passed on as typed: the blanks around 50 are kept by quoting. The empty criterion
    // gives a bare KR=, and the empty folder leaves RF=tmp_modcall.bat without a path.
    typed.iterationLimit = " 50 ";
    typed.criterion = "";
    typed.workingDirectory = "";
    // Values that are not plain are quoted so that cmd.exe and the C runtime
    // hand them over unchanged; the condition is quoted in any case.
    run::StepRow hostile = sampleRow();
    // The quote becomes \" for the C runtime, and % is doubled because a batch file reads %% as
    // one. cmd.exe ignores the backslash, so for it the inner quote already ends the quoted part.
    // The closing quote is therefore written ^", or it would open a new quoted part over the rest
    // of the line.
    hostile.id = "a\"b%";
    hostile.condition = "n='$P'";
    // Unquoted, ">demo.sqlite" would be a redirection: the file would be overwritten and the words
    // would not reach the optimizer.
    hostile.trtmnt = "mulch >demo.sqlite";
    run::RunSettings twoBlanks = sampleSettings();
    // A single blank, as in "my project", stays unquoted. Two in a row would be lost when the
    // words are joined again with one blank each, so this path is quoted, and so is RF=, which is
    // built from the same folder.
    twoBlanks.database = "/data/two  blanks/p.sqlite";
    twoBlanks.workingDirectory = "/data/two  blanks/";
    QTest::newRow("hostile values quoted")
        << hostile << twoBlanks
        << "optimizer.exe  DB=\"/data/two  blanks/p.sqlite\" RT=res CD=\"n='a\\\"b%%'^\" OB=obs OV=var MO=mod"
           " IX=idx EF=sse NX=100 KR=0.0001 RS_\"mulch >demo.sqlite\" RF=\"/data/two  blanks/tmp_modcall.bat\" GO";

    // cmd.exe gives parentheses no meaning outside a block: the line keeps its bytes.
    run::StepRow parentheses = sampleRow();
    parentheses.trtmnt = "barley (dry)";
    run::RunSettings x86 = sampleSettings();
    x86.database = "/data/files (x86)/p.sqlite";
    QTest::newRow("parentheses stay plain")
        << parentheses << x86
        << "optimizer.exe  DB=/data/files (x86)/p.sqlite RT=res CD=\"id=17\" OB=obs OV=var MO=mod IX=idx EF=sse"
           " NX=100 KR=0.0001 RS_barley (dry) RF=/data/tmp_modcall.bat GO";
    // Workers are a key of their own before GO, with their file patterns; one
    // worker leaves the line as it always was.
    run::RunSettings workers = sampleSettings();
    workers.workers = 4;
    workers.workerLeave = "*.nc;big/*";
    // A value that looks like one of the keys is quoted even behind its own key, while the pattern
    // list in LEAVE=, with its star, semicolon and slash, stays bare.
    workers.workerLink = "LINK=x";
    QTest::newRow("workers")
        << sampleRow() << workers
        << "optimizer.exe  DB=/data/my project.sqlite RT=res CD=\"id=17\" OB=obs OV=var MO=mod IX=idx EF=sse"
           " NX=100 KR=0.0001 RS_trt A RF=/data/tmp_modcall.bat WORKERS=4 LEAVE=*.nc;big/* LINK=\"LINK=x\" GO";
    // The copy keeps both file patterns, so the row also shows that LEAVE= and LINK= disappear
    // together with WORKERS= when there is one worker.
    run::RunSettings oneWorker = workers;
    oneWorker.workers = 1;
    QTest::newRow("one worker") << sampleRow() << oneWorker
                                << "optimizer.exe  DB=/data/my project.sqlite RT=res CD=\"id=17\" OB=obs OV=var MO=mod IX=idx EF=sse"
                                   " NX=100 KR=0.0001 RS_trt A RF=/data/tmp_modcall.bat GO";
    // A value that reads like the new key is quoted, so it cannot add it.
    run::StepRow keyLike = sampleRow();
    keyLike.trtmnt = "WORKERS=8";
    QTest::newRow("value like the workers key")
        << keyLike << sampleSettings()
        << "optimizer.exe  DB=/data/my project.sqlite RT=res CD=\"id=17\" OB=obs OV=var MO=mod IX=idx EF=sse"
           " NX=100 KR=0.0001 RS_\"WORKERS=8\" RF=/data/tmp_modcall.bat GO";

    // The fit keys stand before GO only when given, a key given as off included.
    run::RunSettings fit = workers;
    // The four values come out in this order as STARTS=8 WARM=0 RETRY=2 RUNTL=0.25. The false is
    // there to show that a switch set to off is written, unlike one that is not set. The pieces
    // follow those of the workers.
    fit.fit = {8, false, 2, 0.25};
    QTest::newRow("fit keys")
        << sampleRow() << fit
        << "optimizer.exe  DB=/data/my project.sqlite RT=res CD=\"id=17\" OB=obs OV=var MO=mod IX=idx EF=sse"
           " NX=100 KR=0.0001 RS_trt A RF=/data/tmp_modcall.bat WORKERS=4 LEAVE=*.nc;big/* LINK=\"LINK=x\""
           " STARTS=8 WARM=0 RETRY=2 RUNTL=0.25 GO";
    // Only two of the four are set, so STARTS= and RETRY= must be missing. The limit 1e-3 is
    // written as 0.001, without an exponent.
    run::RunSettings someFit = sampleSettings();
    someFit.fit.warm = true;
    someFit.fit.runTimeLimit = 1e-3;
    run::StepRow fitLike = sampleRow();
    // The key-like part is the second word here: the test for quoting has to look at each word of
    // a value and not just at its start.
    fitLike.trtmnt = "a STARTS=64";
    QTest::newRow("some fit keys, a value like one")
        << fitLike << someFit
        << "optimizer.exe  DB=/data/my project.sqlite RT=res CD=\"id=17\" OB=obs OV=var MO=mod IX=idx EF=sse"
           " NX=100 KR=0.0001 RS_\"a STARTS=64\" RF=/data/tmp_modcall.bat WARM=1 RUNTL=0.001 GO";

    // Blanks around a value would be lost between words: such a value is quoted.
    QTest::newRow("empty values, typed edits")
        << emptyValues << typed
        << "optimizer.exe  DB=/data/my project.sqlite RT=res CD=\"\" OB=obs OV= MO=mod IX=idx EF="
           " NX=\" 50 \" KR= RS_trt A RF=tmp_modcall.bat GO";
}

void TstBatchFiles::optimizerCall()
{
    QFETCH(run::StepRow, row);
    QFETCH(run::RunSettings, settings);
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
    run::RunSettings s = sampleSettings();
    s.postCallFile = postCall;
    const run::BatchFiles files = run::composeBatchFiles(sampleRow(), s);
    // Without a post call, tmp_opti.bat has the optimizer line alone; with one, a second line
    // follows it.
    QCOMPARE(files.opti.size(), called ? 2 : 1);
    // The line calls the generated file whatever name postCallFile holds, and it starts with a
    // blank.
    if (called)
        QCOMPARE(files.opti.at(1), QStringLiteral(" call tmp_pstcall.bat"));
}

// Compares the saved bytes, so line ends, encoding and the replacement of the symbol are checked
// together. Each line ends in CR LF, the last one included.
void TstBatchFiles::filesByteForByte()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    run::RunSettings s = sampleSettings();
    // The slash is needed because the names of the files are appended directly to the folder.
    s.workingDirectory = dir.path() + '/';
    s.postCallFile = "post.bat";
    // The middle lines repeat the case rule of substituteLine(), now through the whole path:
    // replacement starts afresh on each line. The last line holds a two-byte UTF-8 letter that
    // must arrive unchanged.
    s.modelTemplate = {"@echo off", "model.exe -id $P -out res_$P.txt", "run $p then $P", "run $p",
                       QString::fromUtf8("echo \xC3\xA4")};
    // The empty second line has to survive as a bare CR LF, so the file ends in two line ends.
    s.postCallTemplate = {"copy res_$P.txt done_$P.txt", ""};
    run::StepRow row = sampleRow();

    // An old file is replaced, not appended to.
    QFile old(s.workingDirectory + "tmp_opti.bat");
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("old content that is longer than nothing\r\n");
    old.close();

    run::writeBatchFiles(run::composeBatchFiles(row, s), s.workingDirectory);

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
             (QStringList {"tmp_modcall.bat", "tmp_opti.bat", "tmp_pstcall.bat"}));
}

void TstBatchFiles::sharedOldFileIsLeftAlone_data()
{
    QTest::addColumn<QString>("share"); // how the old tmp_opti.bat is not ours alone
    QTest::newRow("second name outside") << "hard link";
    QTest::newRow("another account's") << "owner";
}

// An old batch file with another name elsewhere, or of another account, is
// replaced by a file of ours: writing into it would change the other file, or
// leave its owner able to rewrite what the optimizer is about to run.
void TstBatchFiles::sharedOldFileIsLeftAlone()
{
    QFETCH(QString, share);
    // Only root may give a file away, so under other accounts this row is skipped while the hard
    // link row still runs.
    if (share == "owner" && ::geteuid() != 0)
        QSKIP("giving a file to another account needs root");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    run::RunSettings s = sampleSettings();
    // The batch files go into a subfolder, so that other.txt lies outside it but on the same file
    // system, as a hard link requires.
    s.workingDirectory = dir.path() + "/work/";
    QVERIFY(QDir().mkpath(s.workingDirectory));
    const QString target = s.workingDirectory + "tmp_opti.bat";
    const QString other = dir.filePath("other.txt");
    const QByteArray before("someone else's bytes\r\n");
    // For the hard link the file is made under its outside name first and gets the batch name
    // below. For the owner case it is made as tmp_opti.bat right away.
    QFile f(share == "hard link" ? other : target);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(before);
    f.close();
    if (share == "hard link")
        QCOMPARE(::link(QFile::encodeName(other).constData(), QFile::encodeName(target).constData()), 0);
    else
        QCOMPARE(::chown(QFile::encodeName(target).constData(), 65534, 65534), 0);
    // The inode is noted before the write; it tells later whether the name still leads to the same
    // file. lstat looks at the name itself and would not follow a symbolic link.
    struct stat old {};
    QCOMPARE(::lstat(QFile::encodeName(target).constData(), &old), 0);

    run::writeBatchFiles(run::composeBatchFiles(sampleRow(), s), s.workingDirectory);

    QVERIFY(readAll(target).startsWith("optimizer.exe "));
    struct stat now {};
    QCOMPARE(::lstat(QFile::encodeName(target).constData(), &now), 0);
    // New content alone would also be seen after writing into the old file. Only a different inode
    // shows that a new file took over the name, and the owner check below that it belongs to the
    // running account.
    QVERIFY(now.st_ino != old.st_ino);
    QCOMPARE(now.st_uid, ::geteuid());
    // With a hard link both names lead to the same bytes, so a write in place would show up here.
    if (share == "hard link")
        QCOMPARE(readAll(other), before);
}

// The settings carry no template lines, and an empty template must give zero bytes, not a lone
// line end. Both files still have to exist, since tmp_opti.bat refers to each of them.
void TstBatchFiles::emptyTemplatesGiveEmptyFiles()
{
    QTemporaryDir dir;
    run::RunSettings s = sampleSettings();
    s.workingDirectory = dir.path() + '/';
    // Empty is not "?", so the call line is still written, as the last check confirms.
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
        // The folder to write to is the second argument alone. The settings still name /data/,
        // which only goes into the text of the lines.
        run::writeBatchFiles(run::composeBatchFiles(sampleRow(), sampleSettings()), missing);
        QFAIL("no error for a folder that does not exist");
    } catch (const std::runtime_error& e) {
        const QString message = QString::fromStdString(e.what());
        // The message has to give the full path of the file as well as the system's reason, so
        // that a user can tell which write failed.
        QVERIFY2(message.contains(missing + "tmp_opti.bat"), qPrintable(message));
        QVERIFY2(message.contains("No such file or directory"), qPrintable(message));
    }
    // The folder must not have been created on the way either, since then the file could exist.
    QVERIFY(!QFile::exists(missing + "tmp_opti.bat"));
}

void TstBatchFiles::readStepRow()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("p.sqlite");
    FixtureDb fx(path);
    // The fixture's rows come from these lists: 17 is read back as the ID and 0 as the end of
    // "trt0".
    QVERIFY(fx.createProject({17}, {0}));
    db::Connection con;
    con.setDatabasePath(path);
    db::Query master(con, "master");
    master.setSql("select * from \"runs\"");
    // The query has to be open before readStepRow(), which takes its values from it. The second
    // argument names the column that holds the ID.
    master.open();
    const run::StepRow row = run::readStepRow(master, "site_id");
    QCOMPARE(row.id, QStringLiteral("17"));
    QCOMPARE(row.restab, QStringLiteral("res"));
    QCOMPARE(row.condition, QStringLiteral("id=$p"));
    QCOMPARE(row.obsField, QStringLiteral("obs"));
    // Comparing with a filled optional checks that the field is present as well as its text.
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
    // With false as the third argument the project has no var_field, idx_field and errfunc values
    // to read, and the read must succeed all the same.
    QVERIFY(fx.createProject({17}, {0}, false));
    db::Connection con;
    con.setDatabasePath(path);
    db::Query master(con, "master");
    master.setSql("select * from \"runs\"");
    master.open();
    const run::StepRow row = run::readStepRow(master, "site_id");
    // Opt() is an empty optional, not one that holds an empty text. The composed line below
    // depends on that: OV=? and no IX= or EF= piece.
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
    // Unlike the optional fields of the test before, mod_field is required. Without the column,
    // reading has to fail with an error that names it instead of returning an empty text.
    QVERIFY(fx.exec("ALTER TABLE runs DROP COLUMN mod_field"));
    db::Connection con;
    con.setDatabasePath(path);
    db::Query master(con, "master");
    master.setSql("select * from \"runs\"");
    master.open();
    try {
        run::readStepRow(master, "site_id");
        QFAIL("no error for a missing mod_field");
    } catch (const common::Error& e) {
        QVERIFY2(e.message().contains("mod_field"), qPrintable(e.message()));
    }
}

// Each row puts characters that cmd.exe, the C runtime, SQL or the optimizer's own keys could
// misread into a path, a treatment or an ID.
void TstBatchFiles::hostileValuesReachTheOptimizer_data()
{
    QTest::addColumn<QString>("folder");   // the project's folder, in a fresh temporary folder
    QTest::addColumn<QString>("database"); // the project's file name
    QTest::addColumn<QString>("treatment");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("condition");

    // The ID stands in a literal, so IDs that are no numbers are allowed and only their quotes
    // need care.
    const QString sqlLiteral = QStringLiteral("site_id='$P'");
    // If the ">" took effect, the project database itself would be emptied.
    QTest::newRow("redirection over the project") << "plain"
                                                  << "p.sqlite"
                                                  << "mulch >p.sqlite"
                                                  << "S1" << sqlLiteral;
    // An active "<" would look for an input file. The apostrophe has to be doubled for SQL, giving
    // site_id='O''Brien'.
    QTest::newRow("input redirection, quote in the ID") << "plain"
                                                        << "p.sqlite"
                                                        << "low N (<50 kg)"
                                                        << "O'Brien" << sqlLiteral;
    // An active ">" would leave a file named 120 behind, which the folder listing at the end would
    // reveal.
    QTest::newRow("stray file, double quote in the ID") << "plain"
                                                        << "p.sqlite"
                                                        << "high N (>120 kg)"
                                                        << "say \"hi\"" << sqlLiteral;
    // The word "go" could be taken for the closing GO, which would cut off RF= after it. The
    // folder's two blanks must not shrink to one.
    QTest::newRow("second GO, two blanks in the folder") << "two  blanks"
                                                         << "p.sqlite"
                                                         << "stop and go"
                                                         << "S 2" << sqlLiteral;
    // Keys in the other case, a full GO and blanks at both ends are all part of the treatment. In
    // the ID, cmd.exe would read & and | as command separators and ^ as its escape.
    QTest::newRow("key-like words") << "x rt=y"
                                    << "p.sqlite"
                                    << " rs_x db=y RF=z GO "
                                    << "a&b|c^d" << sqlLiteral;
    // Percent signs are live even within quotes, so quoting alone would not stop %PATH% from being
    // expanded.
    QTest::newRow("percent signs and carets") << "50% ^a & b"
                                              << "d %PATH% &.sqlite"
                                              << "100%% ^^ %PATH% !x!"
                                              << "%1" << sqlLiteral;
    // For the C runtime, backslashes matter only before a quote. A value that ends in one, such as
    // c\, needs it doubled, or it would escape the closing quote.
    QTest::newRow("quotes and backslashes") << "it's \"q\" \\"
                                            << "p.sqlite"
                                            << "a \"b\" \\\" c\\"
                                            << "x\\'y\\" << sqlLiteral;
    QTest::newRow("parentheses, plain") << "(dry) plot"
                                        << "p (1).sqlite"
                                        << "barley (dry)"
                                        << "S1" << sqlLiteral;
    QTest::newRow("lone parentheses") << "plain"
                                      << "p.sqlite"
                                      << ") x (( y )"
                                      << "S1" << sqlLiteral;
    // The batch file is started without arguments, so a live %1 would turn into nothing and drop
    // out of the text.
    QTest::newRow("percent digits") << "plain"
                                    << "p.sqlite"
                                    << "%1 wheat %2"
                                    << "%3" << sqlLiteral;
    // Two layers of quoting meet: SQL doubles the quote in the ID, giving "x""y", and each of
    // these quotes is then escaped for the command line. The "<" in the condition is a comparison
    // and must not become a redirection; it holds for all rows, whose x ends at 5.
    QTest::newRow("ID in a double-quoted literal, runs of blanks") << "plain"
                                                                   << "p.sqlite"
                                                                   << "runs   of\tblanks"
                                                                   << "x\"y"
                                                                   << "site_id = \"$P\" AND x < 99";
}

// Line 1 of tmp_opti.bat run by the real interpreter and optimizer.exe: each
// value arrives as it is, nothing is redirected and the right rows are fitted.
void TstBatchFiles::hostileValuesReachTheOptimizer()
{
    QFETCH(QString, folder);
    QFETCH(QString, database);
    QFETCH(QString, treatment);
    QFETCH(QString, id);
    QFETCH(QString, condition);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString work = tmp.path() + '/' + folder + '/';
    QVERIFY(QDir().mkpath(work));
    const QString path = work + database;
    {
        // The inner block closes this connection before the batch starts, so the programs it runs
        // have the database to themselves.
        FixtureDb fx(path);
        QVERIFY(fx.exec("CREATE TABLE parm_int (FNAME TEXT, PNAME TEXT, MINIMUM REAL, MAXIMUM REAL, IVAL REAL, "
                        "STEP REAL, SELECTION INTEGER, alias TEXT, AVAL REAL, error REAL)"));
        // The start values 0 and 1 differ from the solution 2 and 3, so a run that fits nothing
        // cannot pass.
        QVERIFY(fx.exec("INSERT INTO parm_int VALUES ('m', 'a', -100, 100, 0, 1, 1, 'A', NULL, NULL), "
                        "('m', 'b', -100, 100, 1, 0.5, 1, 'B', NULL, NULL)"));
        QVERIFY(fx.exec("CREATE TABLE results (site_id TEXT, x REAL, y REAL, sim REAL)"));
        // The step's rows lie on y = 2 + 3x, the others' on y = 10 - x.
        for (int x = 1; x <= 5; ++x) {
            QVERIFY(fx.exec("INSERT INTO results VALUES (?, ?, ?, NULL)", {id, x, 2 + 3 * x}));
            // "S1x" begins like the ID "S1" of some rows, so a shortened comparison would pick up
            // these rows too. At x=1 the step has y=5 and the others have 9: mixing them would
            // move the fitted line.
            QVERIFY(fx.exec("INSERT INTO results VALUES ('S1x', ?, ?, NULL)", {x, 10 - x}));
        }
    }
    QFile model(work + "model.sh");
    QVERIFY(model.open(QIODevice::WriteOnly));
    // A small model that sets sim to a + b*x in each row. The pattern *.sqlite spares it the
    // project's odd file name, but it works only if the model is started in the project's folder,
    // although the batch below starts in the folder above.
    model.write(
        "for f in *.sqlite; do sqlite3 \"$f\" \"UPDATE results SET sim = "
        "(SELECT AVAL FROM parm_int WHERE PNAME='a') + (SELECT AVAL FROM parm_int WHERE PNAME='b') * x\"; done\n");
    model.close();

    // Built from scratch, with varField and errfunc left unset, so this run also covers OV=? and a
    // line without EF=.
    run::StepRow row;
    row.id = id;
    row.restab = "results";
    row.condition = condition;
    row.obsField = "y";
    row.modField = "sim";
    row.idxField = QString("x");
    row.trtmnt = treatment;
    run::RunSettings s;
    s.database = path;
    s.workingDirectory = work;
    s.parameterSymbol = "$P";
    s.iterationLimit = "100";
    // Far below the tolerance of 1e-6 used in the checks, so that the fit does not stop too early
    // for them.
    s.criterion = "1e-12";
    s.postCallFile = "?";
    s.modelTemplate = {"sh model.sh"};
    run::writeBatchFiles(run::composeBatchFiles(row, s), work);

    // The interpreter is expected next to the test program. It starts in the outer folder, so a
    // file made by a stray redirection with a relative name would land there and be noticed. The
    // run may take two minutes.
    const fixture::Ended batch = fixture::runProgram({.program = QCoreApplication::applicationDirPath() + "/quorvel-batch",
                                                      .arguments = {work + "tmp_opti.bat"},
                                                      .folder = tmp.path(),
                                                      .timeoutMs = 120000});
    const QByteArray err = batch.err;
    QVERIFY2(batch.exitedWith(0), qPrintable(batch.describe()));

    FixtureDb fx(path);
    // A project that was overwritten by redirected output would fail here or in the row count,
    // which must still be 5 + 5.
    QCOMPARE(fx.scalar("PRAGMA integrity_check").toString(), QStringLiteral("ok"));
    QCOMPARE(fx.scalar("SELECT count(*) FROM results").toInt(), 10);
    // Fitted to the step's own rows only.
    QVERIFY2(qAbs(fx.scalar("SELECT AVAL FROM parm_int WHERE PNAME='a'").toDouble() - 2.0) < 1e-6, err.constData());
    QVERIFY(qAbs(fx.scalar("SELECT AVAL FROM parm_int WHERE PNAME='b'").toDouble() - 3.0) < 1e-6);
    const QByteArray log = readAll(work + "optimizer.log");
    // The log repeats the treatment as the optimizer received it, so lost blanks, doubled percent
    // signs or leftover carets would show.
    QVERIFY(log.contains(("treatment \"" + treatment + "\"\n").toUtf8()));
    // Five observations, not ten, confirm that the condition picked out the step's rows.
    QVERIFY2(log.contains(("treatment \"" + treatment + "\", 2 parameters, 5 observations\n").toUtf8()), log.constData());
    // No file was made by a redirection, here or in the folder around.
    QStringList expected {database, "model.sh", "optimizer.log", "tmp_modcall.bat", "tmp_opti.bat", "tmp_pstcall.bat"};
    // The place of the database name among the others changes with the table row, so both lists
    // are sorted the same way before they are compared.
    expected.sort();
    QStringList files = QDir(work).entryList(QDir::Files | QDir::Hidden);
    files.sort();
    QCOMPARE(files, expected);
    // The outer folder may hold the project's folder and nothing else, hidden entries included.
    QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList {folder});
}

// A line break would start a second line in tmp_opti.bat: the step is refused
// before any file is written.
void TstBatchFiles::lineBreakIsRefused()
{
    run::StepRow row = sampleRow();
    // Written as it is, the second part would stand on a line of its own and run as a command.
    // Quotes do not help, since cmd.exe ends a command at the line break.
    row.trtmnt = "a\r\ndel *.*";
    try {
        // The refusal has to come from composing, a step that writes nothing, so the old batch
        // files stay as they are.
        run::composeBatchFiles(row, sampleSettings());
        QFAIL("a line break was written into a batch line");
    } catch (const std::runtime_error& e) {
        // The message names the piece and the cause, so that the user can find the value to
        // change.
        QVERIFY2(QString::fromUtf8(e.what()).contains("RS_"), e.what());
        QVERIFY2(QString::fromUtf8(e.what()).contains("line break"), e.what());
    }
}

// Creates a QCoreApplication, so no display is needed; the run of the interpreter above relies on
// it for the program's folder. The moc file is included because the Q_OBJECT class is defined in a
// .cpp file.
QTEST_GUILESS_MAIN(TstBatchFiles)
#include "tst_batchfiles.moc"
