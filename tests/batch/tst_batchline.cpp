// Line handling of the batch interpreter, without running anything.
#include "batch/batchline.h"
#include "batch/helperpath.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Goes through QString so that QCOMPARE can compare the lists and report the differing entries;
// fromStdString reads the bytes as UTF-8, which the row with umlauts relies on.
QStringList toList(const std::vector<std::string>& v)
{
    QStringList l;
    for (const std::string& s : v)
        l << QString::fromStdString(s);
    return l;
}

// "1>out.txt", "1>>log.txt", "0<in.txt", "2>&1"
QStringList describe(const std::vector<batch::Redirection>& reds)
{
    QStringList l;
    for (const batch::Redirection& r : reds) {
        // The handle number always comes first, even where the batch line left it out, so a plain
        // ">" shows up as "1>" and "<" as "0<" in the expected lists.
        QString s = QString::number(r.fd);
        switch (r.kind) {
        case batch::Redirection::Output:
            s += ">" + QString::fromStdString(r.target);
            break;
        case batch::Redirection::Append:
            s += ">>" + QString::fromStdString(r.target);
            break;
        case batch::Redirection::Input:
            s += "<" + QString::fromStdString(r.target);
            break;
        // A duplicate names another handle instead of a file, so its number is read from targetFd:
        // fd 2 with targetFd 1 gives "2>&1".
        case batch::Redirection::Duplicate:
            s += ">&" + QString::number(r.targetFd);
            break;
        }
        l << s;
    }
    return l;
}

// A QVERIFY that fails in here returns from makeFile only; the failure is recorded, but the
// calling test carries on with its next line.
void makeFile(const QString& path, bool executable)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\n");
    f.close();
    // This is the complete set of permissions, not an addition to the present ones. Without the
    // flag the file ends up with no execute bit, whatever the umask is, and findProgram() depends
    // on that.
    QFile::Permissions p = QFile::ReadOwner | QFile::WriteOwner;
    if (executable)
        p |= QFile::ExeOwner;
    QVERIFY(f.setPermissions(p));
}

} // namespace

class TstBatchLine : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void parseLine_data();
    void parseLine();
    void splitWords_data();
    void splitWords();
    void splitLines_data();
    void splitLines();
    void isBatchFile_data();
    void isBatchFile();
    void findProgram();
    void helperPath();
};

void TstBatchLine::parseLine_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QStringList>("redirections");
    QTest::addColumn<bool>("exitBatchOnly");
    QTest::addColumn<int>("exitCode"); // -999: none given
    QTest::addColumn<bool>("error");

    using P = batch::ParsedLine;
    const QStringList none;
    // Streams the values in the order of the addColumn calls above, which has to stay the same in
    // both places. The defaults stand for no redirection, no /b, no exit code and no error, so a
    // row names only what differs.
    auto row = [&](const char* name, const QString& line, int kind, const QStringList& words,
                   const QStringList& reds = {}, bool b = false, int code = -999,
                   bool err = false) { QTest::newRow(name) << line << kind << words << reds << b << code << err; };

    row("empty", "", P::Empty, none);
    row("blanks and CR", "  \t \r", P::Empty, none);
    row("lone @", "@", P::Empty, none);
    // The "> not.txt" belongs to the comment text, so the row expects neither words nor a
    // redirection.
    row("rem", "rem a comment > not.txt", P::Comment, none);
    row("REM alone", "REM", P::Comment, none);
    row("@rem", "@rem quiet", P::Comment, none);
    row("double colon", ":: a note", P::Comment, none);
    row("label", ":again", P::Comment, none);
    row("remark is a program", "remark.exe x", P::Command, {"remark.exe", "x"});
    row("echo off", "echo off", P::EchoSwitch, none);
    row("@ECHO OFF CR", "@ECHO OFF\r", P::EchoSwitch, none);
    row("echo on", "echo on  ", P::EchoSwitch, none);
    // Only "on" and "off" as a whole argument make echo a switch. Other text is run as a program
    // named echo, which therefore stays in the words, unlike call, cd and exit, whose keyword is
    // dropped.
    row("echo text is a program", "echo hello \"big world\"", P::Command, {"echo", "hello", "big world"});
    row("echo offset", "echo offset", P::Command, {"echo", "offset"});
    row("call", "call sub.bat a \"b c\"", P::Call, {"sub.bat", "a", "b c"});
    row("call as the run writes it", " call tmp_pstcall.bat", P::Call, {"tmp_pstcall.bat"});
    row("CALL", "@CALL x.cmd", P::Call, {"x.cmd"});
    // For an error row only the kind and the presence of a message are compared; the words and the
    // values after them are not looked at.
    row("call nothing", "call", P::Call, none, {}, false, -999, true);
    row("callme is a program", "callme.bat", P::Command, {"callme.bat"});
    row("cd", "cd work", P::Cd, {"work"});
    row("cd /d quoted", "cd /D \"my dir\"", P::Cd, {"my dir"});
    // An unquoted path is put together again from its words with one blank between them, so the
    // two blanks in the line become one.
    row("cd unquoted blanks", "cd my  dir", P::Cd, {"my dir"});
    row("cd alone", "cd", P::Cd, none);
    row("exit", "exit", P::Exit, none);
    row("exit N", "exit 3", P::Exit, none, {}, false, 3);
    row("exit /b N", "exit /b 4", P::Exit, none, {}, true, 4);
    row("EXIT /B", "EXIT /B", P::Exit, none, {}, true);
    // Text that is no number still counts as a given code, with the value 0. That differs from a
    // bare "exit", which gives none and shows up as -999.
    row("exit text", "exit abc", P::Exit, none, {}, false, 0);
    row("exit negative", "exit -2", P::Exit, none, {}, false, -2);
    row("optimizer call", "optimizer.exe  DB=/w/p.db RT=res CD=\"id=17 and b=2\" OB=o NX=50 RF=/w/tmp_modcall.bat GO",
        P::Command,
        {"optimizer.exe", "DB=/w/p.db", "RT=res", "CD=id=17 and b=2", "OB=o", "NX=50", "RF=/w/tmp_modcall.bat", "GO"});
    row("quotes inside a word", "prog a\"b c\"d", P::Command, {"prog", "ab cd"});
    row("empty quoted word", "prog \"\" x", P::Command, {"prog", "", "x"});
    row("no glob, no $", "prog *.txt $HOME 'q'", P::Command, {"prog", "*.txt", "$HOME", "'q'"});
    row("output", "model.exe 17 > out.txt", P::Command, {"model.exe", "17"}, {"1>out.txt"});
    // The digits before the sign belong to the word "17" and name no handle, so the redirection
    // falls back to handle 1.
    row("output glued", "model.exe 17>out.txt", P::Command, {"model.exe", "17"}, {"1>out.txt"});
    row("append and dup", "prog>>log.txt 2>&1", P::Command, {"prog"}, {"1>>log.txt", "2>&1"});
    row("input", "sort < in.txt", P::Command, {"sort"}, {"0<in.txt"});
    row("stderr", "prog 2> err.txt x", P::Command, {"prog", "x"}, {"2>err.txt"});
    // A digit is a handle only when it stands alone and unquoted directly before the sign: "2>" is
    // one, while "a2>" and "\"2\">" leave the 2 in the word.
    row("digit inside word is no handle", "prog a2>x", P::Command, {"prog", "a2"}, {"1>x"});
    row("quoted digit is no handle", "prog \"2\">x", P::Command, {"prog", "2"}, {"1>x"});
    row("quoted target", "prog >\"my out.txt\"", P::Command, {"prog"}, {"1>my out.txt"});
    row("sign in quotes", "prog \"a>b\" \"<c\"", P::Command, {"prog", "a>b", "<c"});
    row("redirection first", ">out.txt prog x", P::Command, {"prog", "x"}, {"1>out.txt"});
    row("redirection without file", "prog >", P::Command, {"prog"}, {}, false, -999, true);
    // Only doubled signs shrink, inside quotes as well as outside. The single one in "%1" stays as
    // it is, with no argument put in its place.
    row("%% is one %", "prog 50%% \"%%x%%\" %1", P::Command, {"prog", "50%", "%x%", "%1"});
    row("^ outside quotes takes the sign", "prog a^>b ^^ \"c^d\" e^&f", P::Command, {"prog", "a>b", "^", "c^d", "e&f"});
    // Two readings of quotes meet here. For the caret, the quote after the backslash closes the
    // quoted part, so "^>" is an escaped sign and "^\"" an escaped quote. For word splitting, the
    // backslashed quote is plain text and the last one closes the word, which gives a"b > c.
    row("escaped quote for the C runtime", "prog \"a\\\"b ^> c^\" d", P::Command, {"prog", "a\"b > c", "d"});
    // Backslashes count in pairs only in front of a quote: two become one and the quote still
    // closes, three become one plus a literal quote. In a\\b no quote follows, so both stay.
    row("backslashes before a quote", "prog \"t\\\\\" a\\\\b \\\\\\\"x", P::Command, {"prog", "t\\", "a\\\\b", "\\\"x"});
    row("quoted key-like text stays one word", "optimizer.exe RS_\"stop and go\" GO", P::Command,
        {"optimizer.exe", "RS_stop and go", "GO"});
}

void TstBatchLine::parseLine()
{
    QFETCH(QString, line);
    QFETCH(int, kind);
    QFETCH(QStringList, words);
    QFETCH(QStringList, redirections);
    QFETCH(bool, exitBatchOnly);
    QFETCH(int, exitCode);
    QFETCH(bool, error);

    const batch::ParsedLine p = batch::parseLine(line.toStdString());
    QCOMPARE(int(p.kind), kind);
    // Compared before the early return, so a row that expects success fails on an unexpected
    // message instead of skipping its checks.
    QCOMPARE(!p.error.empty(), error);
    if (error)
        return;
    QCOMPARE(toList(p.words), words);
    QCOMPARE(describe(p.redirections), redirections);
    QCOMPARE(p.exitBatchOnly, exitBatchOnly);
    // An absent code is mapped to -999, the same value the rows use for none, so no row can use
    // -999 as a real code.
    QCOMPARE(p.exitCode.value_or(-999), exitCode);
}

void TstBatchLine::splitWords_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("words");
    QTest::newRow("empty") << "" << QStringList();
    QTest::newRow("blanks only") << " \t " << QStringList();
    QTest::newRow("plain") << "a b" << QStringList {"a", "b"};
    QTest::newRow("extra blanks and tab") << "  a \t  b  " << QStringList {"a", "b"};
    QTest::newRow("quoted") << "\"a b\" c" << QStringList {"a b", "c"};
    QTest::newRow("joined parts") << "a\"b c\"d" << QStringList {"ab cd"};
    // Quotes make a word even with nothing between them: one empty word here, against no word at
    // all for blanks only.
    QTest::newRow("empty quotes") << "\"\"" << QStringList {""};
    // A quote left open runs to the end of the text and keeps its blanks, without an error.
    QTest::newRow("unterminated") << "x \"y  z" << QStringList {"x", "y  z"};
    QTest::newRow("redirection is no sign here") << "a>b" << QStringList {"a>b"};
    QTest::newRow("utf-8 kept") << "Größe \"ä ö\"" << QStringList {"Größe", "ä ö"};
    QTest::newRow("\"\" inside quotes is a quote") << "\"a\"\"b\" c" << QStringList {"a\"b", "c"};
    // The backslash before the blank is kept, while the pair before the quote becomes one and the
    // quote opens a quoted part, which gives \q.
    QTest::newRow("backslash is text unless before a quote") << "C:\\dir\\ \\\\\"q\"" << QStringList {"C:\\dir\\", "\\q"};
}

void TstBatchLine::splitWords()
{
    QFETCH(QString, text);
    QFETCH(QStringList, words);
    QCOMPARE(toList(batch::splitWords(text.toStdString())), words);
}

void TstBatchLine::splitLines_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("empty") << QByteArray() << QStringList();
    // The final line end closes the last line and does not start another, empty one.
    QTest::newRow("CR LF") << QByteArray("a\r\nb\r\n") << QStringList {"a", "b"};
    QTest::newRow("LF, no end") << QByteArray("a\nb") << QStringList {"a", "b"};
    QTest::newRow("empty line kept") << QByteArray("a\r\n\r\nb") << QStringList {"a", "", "b"};
}

void TstBatchLine::splitLines()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, lines);
    QCOMPARE(toList(batch::splitLines(text.toStdString())), lines);
}

void TstBatchLine::isBatchFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("batch");
    QTest::newRow("bat") << "/w/tmp_opti.bat" << true;
    QTest::newRow("CMD") << "RUN.CMD" << true;
    QTest::newRow("exe") << "optimizer.exe" << false;
    QTest::newRow("bat inside") << "x.bat.txt" << false;
    // This name is shorter than the extensions themselves, so a comparison of the last four
    // characters must allow for that.
    QTest::newRow("bare extension") << ".ba" << false;
}

void TstBatchLine::isBatchFile()
{
    QFETCH(QString, name);
    QFETCH(bool, batch);
    QCOMPARE(batch::isBatchFile(name.toStdString()), batch);
}

void TstBatchLine::findProgram()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path();
    for (const char* d : {"cwd", "p1", "p2", "own"})
        QVERIFY(QDir(root).mkdir(d));
    makeFile(root + "/cwd/both", true);
    makeFile(root + "/p2/both", true);
    makeFile(root + "/cwd/noexec", false);
    makeFile(root + "/p2/noexec", true);
    makeFile(root + "/p1/onpath", true);
    makeFile(root + "/p2/onpath", true);
    makeFile(root + "/own/optimizer.exe", true);
    makeFile(root + "/cwd/model.bat", false); // batch files are read, not executed
    QVERIFY(QDir(root + "/cwd").mkdir("sub"));
    makeFile(root + "/cwd/sub/tool", true);
    // A directory can carry execute bits too, so those alone must not make it a program.
    QVERIFY(QDir(root + "/cwd").mkdir("adir"));

    const std::string cwd = (root + "/cwd").toStdString();
    // The double colon leaves an empty entry between the two folders. The search has to get past
    // it, or "noexec" would not be found in p2.
    const std::string path = (root + "/p1::" + root + "/p2").toStdString();
    const std::string own = (root + "/own").toStdString();
    auto find = [&](const char* name) { return QString::fromStdString(batch::findProgram(name, cwd, path, own)); };
    QCOMPARE(find("both"), root + "/cwd/both");
    // The file in cwd comes first but lacks the execute bit, so the search goes on instead of
    // giving up.
    QCOMPARE(find("noexec"), root + "/p2/noexec");
    QCOMPARE(find("onpath"), root + "/p1/onpath");
    QCOMPARE(find("optimizer.exe"), root + "/own/optimizer.exe");
    QCOMPARE(find("model.bat"), root + "/cwd/model.bat");
    // A name with a slash is taken relative to cwd; one that does not exist there gives an empty
    // string, as "sub/missing" shows.
    QCOMPARE(find("sub/tool"), root + "/cwd/sub/tool");
    QCOMPARE(find((root + "/own/optimizer.exe").toUtf8().constData()), root + "/own/optimizer.exe");
    QCOMPARE(find("adir"), QString());
    QCOMPARE(find("missing"), QString());
    QCOMPARE(find("sub/missing"), QString());
    QCOMPARE(find(""), QString());
}

// Beside the program (build tree), else in the installed layout's private
// folder relative to it (/usr/bin -> /usr/lib/quorvel), wherever the tree lies.
void TstBatchLine::helperPath()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path();
    QVERIFY(QDir(root).mkpath("build/bin"));
    QVERIFY(QDir(root).mkpath("usr/bin"));
    QVERIFY(QDir(root).mkpath("usr/lib/quorvel"));
    makeFile(root + "/build/bin/quorvel-batch", true);
    makeFile(root + "/build/bin/optimizer.exe", true);
    makeFile(root + "/usr/lib/quorvel/quorvel-batch", true);
    makeFile(root + "/usr/lib/quorvel/optimizer.exe", true);
    QVERIFY(QDir(root).mkdir("empty"));

    auto helper = [](const QString& name, const QString& dir) {
        return QString::fromStdString(batch::helperPath(name.toStdString(), dir.toStdString()));
    };
    QCOMPARE(helper("quorvel-batch", root + "/build/bin"), root + "/build/bin/quorvel-batch");
    QCOMPARE(helper("quorvel-batch", root + "/usr/bin"), root + "/usr/lib/quorvel/quorvel-batch");
    QCOMPARE(helper("optimizer.exe", root + "/usr/lib/quorvel"), root + "/usr/lib/quorvel/optimizer.exe");
    // With the helper in neither place, the result is the path beside the program rather than an
    // empty string, so a caller gets a name but no proof that the file exists.
    QCOMPARE(helper("optimizer.exe", root + "/empty"), root + "/empty/optimizer.exe");

    // A value inherited from the environment would win over the folder search and spoil the first
    // comparison.
    qunsetenv("QUORVEL_BATCH");
    QCOMPARE(QString::fromStdString(batch::interpreterPath((root + "/usr/bin").toStdString())),
             root + "/usr/lib/quorvel/quorvel-batch");
    qputenv("QUORVEL_BATCH", "/from/env/quorvel-batch");
    QCOMPARE(QString::fromStdString(batch::interpreterPath((root + "/usr/bin").toStdString())),
             QString("/from/env/quorvel-batch"));
    // The environment belongs to the whole process, so the value must not outlast this test.
    qunsetenv("QUORVEL_BATCH");
}

QTEST_GUILESS_MAIN(TstBatchLine)
#include "tst_batchline.moc"
