/*
 * Checks how the optimizer's command line is parsed, both from words already split
 * (parseArguments) and from one raw line (parseCommandLine). Qt Test calls a _data slot to fill a
 * table, then runs the slot of the matching name once per row. Accepted lines are compared field
 * by field, while refused ones must give an error that names the offending key. The last test goes
 * full circle: it quotes a value with the batch helpers, splits the line with batch::parseLine and
 * expects the value back from the parser. The tests share no changing state, so they can run in
 * any order.
 */
#include "optimizer/arguments.h"

#include "batch/batchline.h"
#include "batch/quoting.h"

#include <QTest>

using optimizer::parseArguments;
using optimizer::parseCommandLine;
using optimizer::ParsedArguments;

// Qt Test finds the tests as private slots and pairs them with their tables by name alone.
// Renaming goodLines without goodLines_data would leave its QFETCH calls with no data.
class TstArguments : public QObject {
    Q_OBJECT
private slots:
    void goodLines_data();
    void goodLines();
    void badLines_data();
    void badLines();
    void workers();
    void valuesComeBackExactly_data();
    void valuesComeBackExactly();
};

namespace {

// How the batch interpreter hands over the line the program writes: blanks
// separate words, double quotes group and are removed.
QStringList windowsWords(const QString& line)
{
    QStringList words;
    QString word;
    // inWord is kept apart from the text in word because a word can be empty and still count: a
    // pair of quotes standing alone yields one empty word.
    bool quoted = false, inWord = false;
    for (const QChar c : line) {
        if (c == QLatin1Char('"')) {
            quoted = !quoted;
            inWord = true;
        } else if (c == QLatin1Char(' ') && !quoted) {
            // A run of blanks adds no empty words, since inWord is already false from the second
            // blank on.
            if (inWord)
                words.append(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    // The last word has no blank after it to end it. A quote left open ends here too, with the
    // blanks it took in.
    if (inWord)
        words.append(word);
    return words;
}

// The leading blank adds no word. The treatment is not quoted, so it arrives as two words,
// "RS_winter" and "wheat", and the parser has to join them again.
const QString fullLine = QStringLiteral(
    " DB=/data/p.sqlite RT=results CD=\"site_id='S01' AND day>10\" OB=obs OV=var MO=sim IX=day EF=RMSE NX=100 "
    "KR=0.0001 RS_winter wheat RF=/data/tmp_modcall.bat GO");

} // namespace

void TstArguments::goodLines_data()
{
    // A row must stream its values in the order and types declared here. String literals may be
    // streamed as they are, because Qt Test stores them as QString.
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("condition");
    QTest::addColumn<QString>("variance");
    QTest::addColumn<QString>("index");
    QTest::addColumn<QString>("errorFunction");
    QTest::addColumn<int>("nx");
    QTest::addColumn<double>("kr");
    QTest::addColumn<QString>("treatment");
    QTest::addColumn<QString>("runFile");
    QTest::addColumn<bool>("go");

    QTest::newRow("program's line, batch words") << windowsWords(fullLine) << "/data/p.sqlite"
                                                 << "site_id='S01' AND day>10"
                                                 << "var"
                                                 << "day"
                                                 << "RMSE" << 100 << 0.0001 << "winter wheat"
                                                 << "/data/tmp_modcall.bat" << true;
    // Words that follow a key belong to its value, joined by one blank: "RS_", "late", "sowing"
    // gives "late sowing", however many blanks the line had. OV=? means no variance, and EF left
    // out gives SSE.
    QTest::newRow("no weights, optional keys left out, blanks in paths")
        << windowsWords(QStringLiteral("DB=/my data/p q.sqlite RT=r CD=\"id=17\" OB=o OV=? MO=m NX=5 KR=1e-6 "
                                       "RS_  late  sowing  RF=/my data/tmp_modcall.bat GO"))
        << "/my data/p q.sqlite"
        << "id=17"
        << ""
        << ""
        << "SSE" << 5 << 1e-6 << "late sowing"
        << "/my data/tmp_modcall.bat" << true;
    // Only the first equals sign ends the key, so "cd=a=1" gives the condition "a=1". The error
    // function comes back in capitals, and zero is accepted for both NX and KR.
    QTest::newRow("keys in any case, no GO") << QStringList {"db=p.db", "rt=r", "cd=a=1", "ob=o", "ov=v",    "mo=m",
                                                             "ef=nse",  "nx=0", "kr=0",   "rs_x", "rf=m.bat"}
                                             << "p.db"
                                             << "a=1"
                                             << "v"
                                             << ""
                                             << "NSE" << 0 << 0.0 << "x"
                                             << "m.bat" << false;
    // The quotes make the whole condition one word, so the OB=y and GO inside it do not start new
    // keys. The real OB=o later on is therefore not a duplicate.
    QTest::newRow("key-like text in a grouped condition") << windowsWords(
        QStringLiteral("DB=p RT=r CD=\"note = 'x OB=y' AND GO = 1\" OB=o OV=? MO=m NX=1 KR=1 RS_t RF=m.bat GO"))
                                                          << "p"
                                                          << "note = 'x OB=y' AND GO = 1"
                                                          << ""
                                                          << ""
                                                          << "SSE" << 1 << 1.0 << "t"
                                                          << "m.bat" << true;
    // These words are given directly, as if already unquoted. Blanks inside a single word are kept
    // exactly, even at the ends of the treatment, unlike the blanks between words.
    QTest::newRow("quoted values keep blanks and key-like text")
        << QStringList {"DB=/a  b/p.db", "RT=r", "CD=\"name\" = 'a OB=b'", "OB=o",     "OV=?", "MO=m",
                        "NX=1",          "KR=1", "RS_ stop and go  ",      "RF=m.bat", "GO"}
        << "/a  b/p.db"
        << "\"name\" = 'a OB=b'"
        << ""
        << ""
        << "SSE" << 1 << 1.0 << " stop and go  "
        << "m.bat" << true;
    // An empty condition is accepted, although an empty RT is refused in badLines_data. GO counts
    // only as a word of its own, so "GOLD" stays part of the treatment.
    QTest::newRow("empty condition, treatment ending in GO-like word")
        << windowsWords(QStringLiteral("DB=p RT=r CD=\"\" OB=o OV=? MO=m NX=1 KR=1 RS_GOLD RUSH RF=m.bat GO")) << "p"
        << ""
        << ""
        << ""
        << "SSE" << 1 << 1.0 << "GOLD RUSH"
        << "m.bat" << true;
}

void TstArguments::goodLines()
{
    QFETCH(QStringList, words);
    const ParsedArguments parsed = parseArguments(words);
    // Checked before any field, so that a refused line reports the parser's own message and not a
    // mismatch further down.
    QVERIFY2(parsed.ok(), qPrintable(parsed.error));
    const optimizer::Arguments& a = parsed.arguments;
    QTEST(a.database, "database");
    QCOMPARE(a.resultTable.isEmpty(), false);
    QTEST(a.condition, "condition");
    QTEST(a.variance, "variance");
    QFETCH(QString, variance);
    // weighted() has no column of its own: it must be true exactly when a variance is given.
    QCOMPARE(a.weighted(), !variance.isEmpty());
    QTEST(a.index, "index");
    QTEST(a.errorFunction, "errorFunction");
    QTEST(a.maxIterations, "nx");
    QTEST(a.criterion, "kr");
    QTEST(a.treatment, "treatment");
    QTEST(a.runFile, "runFile");
    QTEST(a.go, "go");
}

void TstArguments::badLines_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("named"); // what the message must name

    // A complete line from which the rows below, after the first, are made by changing one spot.
    // The error can then be traced to that change.
    const QString base = QStringLiteral("DB=p RT=r CD=\"a=1\" OB=o OV=? MO=m NX=10 KR=0.01 RS_t RF=m.bat GO");
    QTest::newRow("nothing") << ""
                             << "no arguments";
    // remove() and replace() change the string they are called on, so each row works on a copy and
    // base stays whole for the next.
    QTest::newRow("missing DB") << QString(base).remove(QStringLiteral("DB=p ")) << "DB=";
    QTest::newRow("missing OV") << QString(base).remove(QStringLiteral("OV=? ")) << "OV=";
    QTest::newRow("missing RS_") << QString(base).remove(QStringLiteral("RS_t ")) << "RS_";
    QTest::newRow("missing RF") << QString(base).remove(QStringLiteral("RF=m.bat ")) << "RF=";
    // Only blanks are left between RT= and CD=, which counts as an empty value.
    QTest::newRow("empty RT") << QString(base).replace(QStringLiteral("RT=r"), QStringLiteral("RT= ")) << "RT=";
    QTest::newRow("NX not a number") << QString(base).replace(QStringLiteral("NX=10"), QStringLiteral("NX=ten"))
                                     << "NX=ten";
    QTest::newRow("NX negative") << QString(base).replace(QStringLiteral("NX=10"), QStringLiteral("NX=-1")) << "NX=-1";
    QTest::newRow("KR negative") << QString(base).replace(QStringLiteral("KR=0.01"), QStringLiteral("KR=-0.01"))
                                 << "KR=-0.01";
    // The addition comes after GO, so this also shows that keys following GO are still read.
    QTest::newRow("unknown EF") << base + QStringLiteral(" EF=MAE") << "EF=MAE";
    QTest::newRow("key twice") << base + QStringLiteral(" OB=p") << "OB=";
    QTest::newRow("text before the first key") << QStringLiteral("hello ") + base << "hello";
    // "now" starts no key, so it is taken as text belonging to GO, which accepts none.
    QTest::newRow("GO with a value") << base + QStringLiteral(" now") << "GO";
    QTest::newRow("no workers") << base + QStringLiteral(" WORKERS=0") << "WORKERS=0";
    QTest::newRow("workers not a number") << base + QStringLiteral(" WORKERS=2.5") << "WORKERS=2.5";
    // The keys of how a fit searches, each refused outside its range.
    for (const char* bad : {"STARTS=0", "STARTS=65", "STARTS=two", "WARM=2", "WARM=yes", "RETRY=-1", "RETRY=11",
                            "RUNTL=0", "RUNTL=-3", "RUNTL=nan", "RUNTL=1e9"})
        QTest::newRow(bad) << base + QLatin1Char(' ') + QLatin1String(bad) << bad;
    // The open quote takes in the rest of the line, including OB= and the keys after it. The
    // message must still name CD=, where the quote began.
    QTest::newRow("unclosed quote") << QString(base).replace(QStringLiteral("\"a=1\""), QStringLiteral("\"a=1")) << "CD=";
}

void TstArguments::badLines()
{
    QFETCH(QString, line);
    QFETCH(QString, named);
    // The raw line is parsed here, not split words, because windowsWords would accept an unclosed
    // quote without complaint.
    const ParsedArguments parsed = parseCommandLine(line);
    QVERIFY(!parsed.ok());
    QVERIFY2(parsed.error.contains(named), qPrintable(parsed.error));
}

// The workers and their file patterns, as line 1 writes them, and the keys
// of how a fit searches.
void TstArguments::workers()
{
    const ParsedArguments search = parseCommandLine(QStringLiteral(
        "DB=p RT=r CD=\"\" OB=o OV=? MO=m NX=1 KR=0 RS_t RF=m.bat STARTS=8 WARM=1 RETRY=10 RUNTL=2.5 GO"));
    QVERIFY2(search.ok(), qPrintable(search.error));
    QCOMPARE(search.arguments.fit.starts, 8);
    QCOMPARE(search.arguments.fit.warm, true);
    QCOMPARE(search.arguments.fit.retries, 10);
    QCOMPARE(search.arguments.fit.runTimeLimit, 2.5);

    const ParsedArguments parsed = parseCommandLine(QStringLiteral(
        "DB=p RT=r CD=\"\" OB=o OV=? MO=m NX=1 KR=0 RS_t RF=m.bat WORKERS=4 LEAVE=*.nc;big/* LINK=\"in put/*\" GO"));
    QVERIFY2(parsed.ok(), qPrintable(parsed.error));
    QCOMPARE(parsed.arguments.workers, 4);
    // LEAVE is split at the semicolon into two patterns. The extra parentheses keep the comma in
    // the list from being read as a macro argument separator.
    QCOMPARE(parsed.arguments.leave, (QStringList {"*.nc", "big/*"}));
    QCOMPARE(parsed.arguments.link, QStringList {"in put/*"});
    // Unquoted values run on across blanks, so this shows that WORKERS= ends the value of RF=.
    QCOMPARE(parsed.arguments.runFile, QStringLiteral("m.bat"));
    // STARTS is not on this line, so 1 is its default. The next check shows the same for WORKERS.
    QCOMPARE(parsed.arguments.fit.starts, 1);
    QCOMPARE(
        parseCommandLine(QStringLiteral("DB=p RT=r CD=\"\" OB=o OV=? MO=m NX=1 KR=0 RS_t RF=m.bat GO")).arguments.workers,
        1);
}

void TstArguments::valuesComeBackExactly_data()
{
    QTest::addColumn<QString>("value");
    // The values mix what each stage could misread: key-like words for the parser, redirections,
    // percent signs and carets for cmd.exe, and quotes and backslashes for the C runtime. There, a
    // backslash directly before a quote escapes it, so "a\\", which is a followed by one
    // backslash, could swallow a closing quote.
    for (const char* v : {"winter wheat",
                          "",
                          "a",
                          "mulch >demo.sqlite",
                          "low N (<50 kg)",
                          "stop and go",
                          "GO",
                          " rs_x",
                          "x db=y",
                          "RF=z",
                          "100% & 50%% | %PATH%",
                          "^a ^^",
                          "say \"hi\"",
                          "\"",
                          "a\\",
                          "a\\\\",
                          "a\\\"b",
                          "\\\\\"\\\\",
                          "two  blanks",
                          " lead",
                          "trail ",
                          "tab\there",
                          "a\"b & c\"d > e",
                          "\"\"",
                          "it's",
                          "Größe ä"})
        QTest::newRow(v) << QString::fromUtf8(v);
}

// Written as the run writes line 1, read as quorvel-batch reads it (cmd.exe's
// pass, then the C runtime's words), parsed as optimizer.exe parses it.
void TstArguments::valuesComeBackExactly()
{
    QFETCH(QString, value);
    // Both conversions use UTF-8, so the umlauts survive the trip through std::string.
    const auto put = [](const QString& v) { return QString::fromStdString(batch::batchValue(v.toStdString())); };
    const QString line = "optimizer.exe  DB=" + put(value)
        + " RT=r CD=" + QString::fromStdString(batch::quotedValue(value.toStdString())) + " OB=o OV=" + put(value)
        + " MO=m NX=1 KR=1 RS_" + put(value) + " RF=" + put(value) + " GO";
    const batch::ParsedLine parsed = batch::parseLine(line.toStdString());
    QVERIFY(parsed.error.empty());
    // A value such as "mulch >demo.sqlite" must stay text. If its > were left unprotected, it
    // would be taken as a redirection to demo.sqlite.
    QVERIFY2(parsed.redirections.empty(), qPrintable(line));
    QStringList words;
    // Word 0 is the program name, which parseArguments does not expect.
    for (size_t i = 1; i < parsed.words.size(); ++i)
        words << QString::fromStdString(parsed.words[i]);
    const ParsedArguments args = parseArguments(words);
    // An empty DB= or RF= is refused by the reader; the rest still must come back.
    if (value.isEmpty()) {
        QVERIFY(!args.ok());
        return;
    }
    QVERIFY2(args.ok(), qPrintable(args.error + " in " + line));
    QCOMPARE(args.arguments.database, value);
    // The condition loses its outer blanks, so " lead" comes back as "lead", while the other
    // fields keep theirs.
    QCOMPARE(args.arguments.condition, value.trimmed());
    QCOMPARE(args.arguments.variance, value == "?" ? QString() : value);
    QCOMPARE(args.arguments.treatment, value);
    QCOMPARE(args.arguments.runFile, value);
    QVERIFY(args.arguments.go);
    // The one-line reader agrees where cmd.exe's pass changes nothing (no %, no
    // ^, no inner quote that would take cmd.exe out of quotes).
    if (!value.contains('%') && !value.contains('^') && !value.contains('"')) {
        // The program name is cut off because parseCommandLine would refuse it as text before the
        // first key.
        const ParsedArguments oneLine = parseCommandLine(line.mid(QStringLiteral("optimizer.exe").size()));
        QVERIFY2(oneLine.ok(), qPrintable(oneLine.error));
        QCOMPARE(oneLine.arguments.treatment, value);
    }
}

// No application object is created, which is enough for tests that only handle strings. The moc
// output is included below because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_APPLESS_MAIN(TstArguments)
#include "tst_arguments.moc"
