#include "arguments.h"

#include <QTest>

using optimizer::parseArguments;
using optimizer::parseCommandLine;
using optimizer::ParsedArguments;

class TstArguments : public QObject {
    Q_OBJECT
private slots:
    void goodLines_data();
    void goodLines();
    void badLines_data();
    void badLines();
};

namespace {

// How the batch interpreter hands over the line the program writes: blanks
// separate words, double quotes group and are removed.
QStringList windowsWords(const QString& line)
{
    QStringList words;
    QString word;
    bool quoted = false, inWord = false;
    for (const QChar c : line) {
        if (c == QLatin1Char('"')) {
            quoted = !quoted;
            inWord = true;
        } else if (c == QLatin1Char(' ') && !quoted) {
            if (inWord)
                words.append(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words.append(word);
    return words;
}

const QString fullLine = QStringLiteral(
    " DB=/data/p.sqlite RT=results CD=\"site_id='S01' AND day>10\" OB=obs OV=var MO=sim IX=day EF=RMSE NX=100 "
    "KR=0.0001 RS_winter wheat RF=/data/tmp_modcall.bat GO");

} // namespace

void TstArguments::goodLines_data()
{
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
        << "site_id='S01' AND day>10" << "var" << "day" << "RMSE" << 100 << 0.0001 << "winter wheat"
        << "/data/tmp_modcall.bat" << true;
    QTest::newRow("program's line, quotes kept") << QStringList{fullLine} << "/data/p.sqlite"
        << "site_id='S01' AND day>10" << "var" << "day" << "RMSE" << 100 << 0.0001 << "winter wheat"
        << "/data/tmp_modcall.bat" << true;
    QTest::newRow("no weights, optional keys left out, blanks in paths")
        << windowsWords(QStringLiteral("DB=/my data/p q.sqlite RT=r CD=\"id=17\" OB=o OV=? MO=m NX=5 KR=1e-6 "
                                       "RS_  late  sowing  RF=/my data/tmp_modcall.bat GO"))
        << "/my data/p q.sqlite" << "id=17" << "" << "" << "SSE" << 5 << 1e-6 << "late sowing"
        << "/my data/tmp_modcall.bat" << true;
    QTest::newRow("keys in any case, no GO")
        << QStringList{"db=p.db", "rt=r", "cd=a=1", "ob=o", "ov=v", "mo=m", "ef=nse", "nx=0", "kr=0", "rs_x", "rf=m.bat"}
        << "p.db" << "a=1" << "v" << "" << "NSE" << 0 << 0.0 << "x" << "m.bat" << false;
    QTest::newRow("key-like text in a grouped condition")
        << windowsWords(QStringLiteral("DB=p RT=r CD=\"note = 'x OB=y' AND GO = 1\" OB=o OV=? MO=m NX=1 KR=1 RS_t RF=m.bat GO"))
        << "p" << "note = 'x OB=y' AND GO = 1" << "" << "" << "SSE" << 1 << 1.0 << "t" << "m.bat" << true;
    QTest::newRow("key-like text in a quoted condition on one line")
        << QStringList{QStringLiteral("DB=p RT=r CD=\"\"name\" = 'a OB=b'\" OB=o OV=? MO=m NX=1 KR=1 RS_t RF=m.bat GO")}
        << "p" << "\"name\" = 'a OB=b'" << "" << "" << "SSE" << 1 << 1.0 << "t" << "m.bat" << true;
    QTest::newRow("empty condition, treatment ending in GO-like word")
        << windowsWords(QStringLiteral("DB=p RT=r CD=\"\" OB=o OV=? MO=m NX=1 KR=1 RS_GOLD RUSH RF=m.bat GO"))
        << "p" << "" << "" << "" << "SSE" << 1 << 1.0 << "GOLD RUSH" << "m.bat" << true;
}

void TstArguments::goodLines()
{
    QFETCH(QStringList, words);
    const ParsedArguments parsed = parseArguments(words);
    QVERIFY2(parsed.ok(), qPrintable(parsed.error));
    const optimizer::Arguments& a = parsed.arguments;
    QTEST(a.database, "database");
    QCOMPARE(a.resultTable.isEmpty(), false);
    QTEST(a.condition, "condition");
    QTEST(a.variance, "variance");
    QFETCH(QString, variance);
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
    QTest::addColumn<QString>("named");   // what the message must name

    const QString base = QStringLiteral("DB=p RT=r CD=\"a=1\" OB=o OV=? MO=m NX=10 KR=0.01 RS_t RF=m.bat GO");
    QTest::newRow("nothing") << "" << "no arguments";
    QTest::newRow("missing DB") << QString(base).remove(QStringLiteral("DB=p ")) << "DB=";
    QTest::newRow("missing OV") << QString(base).remove(QStringLiteral("OV=? ")) << "OV=";
    QTest::newRow("missing RS_") << QString(base).remove(QStringLiteral("RS_t ")) << "RS_";
    QTest::newRow("missing RF") << QString(base).remove(QStringLiteral("RF=m.bat ")) << "RF=";
    QTest::newRow("empty RT") << QString(base).replace(QStringLiteral("RT=r"), QStringLiteral("RT= ")) << "RT=";
    QTest::newRow("NX not a number") << QString(base).replace(QStringLiteral("NX=10"), QStringLiteral("NX=ten")) << "NX=ten";
    QTest::newRow("NX negative") << QString(base).replace(QStringLiteral("NX=10"), QStringLiteral("NX=-1")) << "NX=-1";
    QTest::newRow("KR negative") << QString(base).replace(QStringLiteral("KR=0.01"), QStringLiteral("KR=-0.01")) << "KR=-0.01";
    QTest::newRow("unknown EF") << base + QStringLiteral(" EF=MAE") << "EF=MAE";
    QTest::newRow("key twice") << base + QStringLiteral(" OB=p") << "OB=";
    QTest::newRow("text before the first key") << QStringLiteral("hello ") + base << "hello";
    QTest::newRow("GO with a value") << base + QStringLiteral(" now") << "GO";
    QTest::newRow("unclosed quote") << QString(base).replace(QStringLiteral("\"a=1\""), QStringLiteral("\"a=1")) << "CD=";
}

void TstArguments::badLines()
{
    QFETCH(QString, line);
    QFETCH(QString, named);
    const ParsedArguments parsed = parseCommandLine(line);
    QVERIFY(!parsed.ok());
    QVERIFY2(parsed.error.contains(named), qPrintable(parsed.error));
}

QTEST_APPLESS_MAIN(TstArguments)
#include "tst_arguments.moc"
