// Whole batch files run through quorvel-batch.
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "tests/support/files.h"
#include "tests/support/programs.h"

#include <cerrno>
#include <csignal>

namespace {

// Expects the interpreter in the same folder as the test program. applicationDirPath() needs the
// application object, which the main macro at the end creates before the tests run.
QString interpreter()
{
    return QCoreApplication::applicationDirPath() + "/quorvel-batch";
}

// Batch files as the program writes them: CR LF line ends.
void writeBatch(const QString& path, const QString& text)
{
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    QString crlf = text;
    // The text must come with bare LF ends; a CR LF already in it would turn into CR CR LF.
    crlf.replace("\n", "\r\n");
    f.write(crlf.toUtf8());
}

QByteArray readAll(const QString& path)
{
    // A missing file reads as "<absent>", so a row can demand that a file was not written, and a
    // wait for a final newline does not succeed before the file is there.
    return fixture::readAll(path, "<absent>");
}

struct Run {
    // Stays -1 when the run gave no usable exit status, a value no exit status can have, so such a
    // run fails the comparison with any expected status.
    int status = -1;
    QByteArray err;
};

Run run(const QString& batchFile, const QString& cwd, const QString& program = interpreter())
{
    const fixture::Ended end = fixture::runProgram(
        {.program = program, .arguments = {batchFile}, .folder = cwd, .timeoutMs = 30000});
    Run r;
    // Leaves before the exit code is read, so the caller gets the -1 and an empty err.
    if (end.status() < 0)
        return r;
    r.status = end.exitCode;
    r.err = end.err;
    return r;
}

} // namespace

class TstQuorvelBatch : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void files_data();
    void files();
    void missingProgramIsNamed();
    void selfCallIsStopped();
    void programInOwnDirectory();
    void signalToInterpreterReachesChild();
    void deathOfStarterEndsTheChild();
};

void TstQuorvelBatch::files_data()
{
    QTest::addColumn<QString>("main");
    QTest::addColumn<QString>("sub"); // sub.bat beside main.bat, when not empty
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("file");       // a file to look at afterwards, relative to the folder
    QTest::addColumn<QByteArray>("content"); // "<dir>" stands for the batch file's folder

    QTest::newRow("comments and switches") << "@echo off\nrem nothing\n:: nothing\n\n@echo hi> out.txt\necho on\n"
                                           << "" << 0 << "out.txt" << QByteArray("hi\n");
    // The status of the whole file is that of its last program: 1 from false, then 0 from true,
    // then 4.
    QTest::newRow("last status") << "false\ntrue\nsh -c \"exit 4\"\n"
                                 << "" << 4 << "" << QByteArray();
    QTest::newRow("failure then success") << "false\ntrue\n"
                                          << "" << 0 << "" << QByteArray();
    QTest::newRow("comment keeps the status") << "sh -c \"exit 6\"\nrem done\n"
                                              << "" << 6 << "" << QByteArray();
    QTest::newRow("exit stops") << "exit 7\necho no> out.txt\n"
                                << "" << 7 << "out.txt" << QByteArray("<absent>");
    // The bare exit passes on the 3 left by the line before it, where a reset would give 0.
    QTest::newRow("exit without code keeps the status") << "sh -c \"exit 3\"\nexit\n"
                                                        << "" << 3 << "" << QByteArray();
    // "exit /b 5" ends only sub.bat, so "never" is not written and main.bat goes on. The echo that
    // follows succeeds and replaces the 5 with 0.
    QTest::newRow("call goes on") << "call sub.bat\necho after>> out.txt\n"
                                  << "echo sub> out.txt\nexit /b 5\necho never>> out.txt\n"
                                  << 0 << "out.txt" << QByteArray("sub\nafter\n");
    QTest::newRow("call status") << "call sub.bat\n"
                                 << "exit /b 5\n"
                                 << 5 << "" << QByteArray();
    QTest::newRow("exit in called file ends all") << "call sub.bat\necho no> out.txt\n"
                                                  << "exit 6\n"
                                                  << 6 << "out.txt" << QByteArray("<absent>");
    // Without call there is no way back: once sub.bat is done the run is over, and the "no" line
    // of main.bat is not reached.
    QTest::newRow("batch named without call takes over") << "sub.bat\necho no>> out.txt\n"
                                                         << "echo sub> out.txt\n"
                                                         << 0 << "out.txt" << QByteArray("sub\n");
    QTest::newRow("call of a missing file") << "call none.bat\n"
                                            << "" << 1 << "" << QByteArray();
    QTest::newRow("cd into a folder with blanks") << "mkdir \"a dir\"\ncd a dir\npwd > here.txt\n"
                                                  << "" << 0 << "a dir/here.txt" << QByteArray("<dir>/a dir\n");
    QTest::newRow("cd /d and back") << "mkdir d\ncd /d d\ncd ..\npwd> p.txt\n"
                                    << "" << 0 << "p.txt" << QByteArray("<dir>\n");
    QTest::newRow("cd to a missing folder") << "cd nowhere\n"
                                            << "" << 1 << "" << QByteArray();
    // The cd inside the called file still holds after it returns, so mark.txt lands in d and not
    // beside main.bat.
    QTest::newRow("called file shares the folder") << "mkdir d\ncall sub.bat\necho x> mark.txt\n"
                                                   << "cd d\n"
                                                   << 0 << "d/mark.txt" << QByteArray("x\n");
    QTest::newRow("append and input") << "echo one> f.txt\necho two>> f.txt\ncat < f.txt > g.txt\n"
                                      << "" << 0 << "g.txt" << QByteArray("one\ntwo\n");
    // Redirections take effect from left to right: handle 1 goes to the file first, then 2 is made
    // a copy of it. The "1>&2" stands in quotes and is left to sh.
    QTest::newRow("stderr to stdout") << "sh -c \"echo out; echo err 1>&2\" > b.txt 2>&1\n"
                                      << "" << 0 << "b.txt" << QByteArray("out\nerr\n");
    QTest::newRow("stderr alone") << "sh -c \"echo out; echo err 1>&2\" 2> e.txt > nul\n"
                                  << "" << 0 << "e.txt" << QByteArray("err\n");
    // The name matches in capitals as well, and no file called NUL may appear in the folder.
    QTest::newRow("nul is the null device") << "echo gone > NUL\n"
                                            << "" << 0 << "NUL" << QByteArray("<absent>");
    QTest::newRow("redirection to a missing folder") << "echo x > no/where.txt\n"
                                                     << "" << 1 << "" << QByteArray();
    // No shell may touch the words: $HOME and * arrive as typed and "" arrives as an empty
    // argument. printf repeats its format for each argument, so every word shows up in its own
    // brackets.
    QTest::newRow("words the Windows way") << "printf \"[%s]\" a \"b c\" \"\" $HOME * > w.txt\n"
                                           << "" << 0 << "w.txt" << QByteArray("[a][b c][][$HOME][*]");
    // The doubled % in the format reaches printf as "[%s]". The quote after the backslash ends the
    // quoted part for the caret only, so "^&" gives & and "^\"" closes the word, while the caret
    // in "d^e" stays.
    QTest::newRow("cmd.exe's escapes: ^ outside quotes, %%, \" and \\ in quotes")
        << "printf \"[%%s]\" a^>b \"d^e\" \"50%%\" \"x\\\"y ^& z^\" \"t\\\\\" > w.txt\n"
        << "" << 0 << "w.txt" << QByteArray("[a>b][d^e][50%][x\"y & z][t\\]");
    // Here $$ is the shell's own process id, so it kills itself; a death by signal n is reported
    // as 128 + n, here 137.
    QTest::newRow("killed by a signal") << "sh -c \"kill -9 $$\"\n"
                                        << "" << 128 + 9 << "" << QByteArray();
    QTest::newRow("missing program") << "no-such-program.exe 1\n"
                                     << "" << 127 << "" << QByteArray();
    // A program that cannot be found does not stop the file: the next line runs, and its success
    // replaces the 127.
    QTest::newRow("missing program then more") << "no-such-program.exe\necho on> o.txt\n"
                                               << "" << 0 << "o.txt" << QByteArray("on\n");
}

void TstQuorvelBatch::files()
{
    QFETCH(QString, main);
    QFETCH(QString, sub);
    QFETCH(int, status);
    QFETCH(QString, file);
    QFETCH(QByteArray, content);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // The blank in the folder name makes each row also check that the batch file's path survives
    // as one argument.
    const QString dir = tmp.path() + "/with blanks";
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(QDir().mkpath(tmp.path() + "/elsewhere"));
    writeBatch(dir + "/main.bat", main);
    if (!sub.isEmpty())
        writeBatch(dir + "/sub.bat", sub);

    // Started from another folder: the lines run in the batch file's folder.
    const Run r = run(dir + "/main.bat", tmp.path() + "/elsewhere");
    QCOMPARE(r.status, status);
    // Rows without a file check the status only.
    if (!file.isEmpty()) {
        // The rows are built before the temporary folder exists, so its path can be filled in only
        // here.
        content.replace("<dir>", dir.toUtf8());
        QCOMPARE(readAll(dir + "/" + file), content);
    }
}

void TstQuorvelBatch::missingProgramIsNamed()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    writeBatch(tmp.path() + "/m.bat", "no-such-program.exe 1\n");
    const Run r = run(tmp.path() + "/m.bat", tmp.path());
    QCOMPARE(r.status, 127);
    QVERIFY2(r.err.contains("no-such-program.exe"), r.err.constData());
}

// A batch file that calls itself ends with a message instead of a crash.
void TstQuorvelBatch::selfCallIsStopped()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    writeBatch(tmp.path() + "/self.bat", "echo x>> count.txt\ncall self.bat\necho never> after.txt\n");
    const Run r = run(tmp.path() + "/self.bat", tmp.path());
    QCOMPARE(r.status, 255);
    QVERIFY2(r.err.contains("batch recursion too deep") && r.err.contains("self.bat"), r.err.constData());
    // Each level writes its line before it calls the next, so the number of lines is the number of
    // levels that ran: 200.
    QCOMPARE(readAll(tmp.path() + "/count.txt").count('\n'), 200);
    // Hitting the limit ends the whole run. If only the innermost call failed, the outer levels
    // would go on and write this file.
    QCOMPARE(readAll(tmp.path() + "/after.txt"), QByteArray("<absent>"));

    // Named without call it hands over to itself: no nesting, but no end either.
    writeBatch(tmp.path() + "/loop.bat", "loop.bat\n");
    const Run loop = run(tmp.path() + "/loop.bat", tmp.path());
    QCOMPARE(loop.status, 255);
    QVERIFY2(loop.err.contains("without end") && loop.err.contains("loop.bat"), loop.err.constData());
}

void TstQuorvelBatch::programInOwnDirectory()
{
    // An installation of its own: the interpreter and a bundled program side by side.
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString inst = tmp.path() + "/inst";
    const QString work = tmp.path() + "/work";
    QVERIFY(QDir().mkpath(inst));
    QVERIFY(QDir().mkpath(work));
    // The copy gets a folder of its own, so bundled.exe can be found only through the place of the
    // interpreter that is running.
    QVERIFY(QFile::copy(interpreter(), inst + "/quorvel-batch"));
    QFile tool(inst + "/bundled.exe");
    QVERIFY(tool.open(QIODevice::WriteOnly));
    tool.write("#!/bin/sh\necho bundled \"$@\" > result.txt\n");
    // Closed before the run, so that the script is fully written and no longer open for writing
    // when it is executed.
    tool.close();
    QVERIFY(tool.setPermissions(tool.permissions() | QFile::ExeOwner));

    writeBatch(work + "/tmp_opti.bat", "bundled.exe  DB=x GO\n");
    const Run r = run(work + "/tmp_opti.bat", tmp.path(), inst + "/quorvel-batch");
    QCOMPARE(r.status, 0);
    // The script writes to a relative name, so finding the result in work shows that the program
    // ran in the batch file's folder, although the interpreter was started in another. The two
    // blanks in the line only separate words.
    QCOMPARE(readAll(work + "/result.txt"), QByteArray("bundled DB=x GO\n"));
}

void TstQuorvelBatch::signalToInterpreterReachesChild()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // The shell writes its process id and then turns into sleep by exec, which keeps the id, so
    // child.pid names the sleeping program itself.
    writeBatch(tmp.path() + "/s.bat", "sh -c \"echo $$ > child.pid; exec sleep 60\"\n");
    process::Process p;
    fixture::prepareProgram(p, {.program = interpreter(), .arguments = {tmp.path() + "/s.bat"}, .folder = tmp.path()});
    QVERIFY2(p.start(), qPrintable(p.errorString()));
    // Waits for the newline and not just for the file, so that a half-written number is not read.
    QTRY_VERIFY_WITH_TIMEOUT(readAll(tmp.path() + "/child.pid").endsWith('\n'), 10000);
    const pid_t child = readAll(tmp.path() + "/child.pid").trimmed().toInt();
    // toInt() gives 0 for text that is no number, and kill() with 0 would address the test's own
    // process group.
    QVERIFY(child > 0);

    // Only the interpreter is signalled, not its group.
    QCOMPARE(::kill(pid_t(p.processId()), SIGTERM), 0);
    // Far shorter than the 60 seconds of sleep, so an end within this time comes from the signal
    // and not from the program running out.
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitStatus(), process::Process::ExitStatus::CrashExit); // ended by the same signal
    QCOMPARE(p.exitSignal(), SIGTERM);
    // Signal 0 sends nothing and only asks whether the process exists. A zombie would still be
    // found, so ESRCH means that it has been waited for as well.
    QCOMPARE(::kill(child, 0), -1); // reaped by the interpreter before it ended
    QCOMPARE(errno, ESRCH);
}

// The program that started the interpreter is killed outright (as Quorvel may
// be during a run): the interpreter and the program it runs must not live on.
void TstQuorvelBatch::deathOfStarterEndsTheChild()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    writeBatch(tmp.path() + "/s.bat", "sh -c \"echo $$ > child.pid; exec sleep 60\"\n");
    process::Process starter;
    fixture::prepareProgram(
        starter,
        {.program = QStringLiteral("sh"),
         .arguments = {"-c", "\"$0\" \"$1\" & echo $! > batch.pid; wait", interpreter(), tmp.path() + "/s.bat"},
         .folder = tmp.path()});
    QVERIFY2(starter.start(), qPrintable(starter.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(readAll(tmp.path() + "/child.pid").endsWith('\n'), 10000);
    const pid_t batchPid = readAll(tmp.path() + "/batch.pid").trimmed().toInt();
    const pid_t child = readAll(tmp.path() + "/child.pid").trimmed().toInt();
    // An id of 0 from an unreadable file would have no entry under /proc and would pass as gone
    // below.
    QVERIFY(batchPid > 0 && child > 0);

    starter.kill();
    QVERIFY(starter.waitForFinished(10000));
    // Orphans are reaped by the system; a zombie counts as gone.
    const auto alive = [](pid_t pid) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return false;
        const QByteArray text = stat.readAll();
        // The stat line reads "id (name) state ...". The name may itself contain blanks or
        // brackets, so the last closing bracket is the one to look for, and the state letter
        // stands two characters after it.
        const int close = text.lastIndexOf(')');
        return close > 0 && text.mid(close + 2, 1) != "Z";
    };
    QTRY_VERIFY_WITH_TIMEOUT(!alive(child), 10000);
    // The interpreter is checked as well as its program, since either could outlive the starter
    // without the other.
    QTRY_VERIFY_WITH_TIMEOUT(!alive(batchPid), 10000);
}

QTEST_GUILESS_MAIN(TstQuorvelBatch)
#include "tst_quorvelbatch.moc"
