// The process launcher: starting, watching, failed starts and ending a process group.
#include "launcher/stepprocess.h"
#include "process/process.h"
#include "tests/support/files.h"
#include "tests/support/programs.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

using launcher::StepProcess;

namespace {

// QVERIFY2 holds a bare return, so this helper has to be void. A failed write ends only the
// helper; the calling test runs on but is already recorded as failed.
void writeFile(const QString& path, const QString& text, bool executable = false)
{
    QVERIFY2(fixture::writeFile(path, text.toUtf8(), executable), qPrintable(path));
}

// Batch files as the program writes them: CR LF line ends.
void writeBatch(const QString& path, const QString& text)
{
    // The replacement works in place, hence the copy of the const text. Callers pass plain line
    // feeds: "true\n" is stored as "true\r\n", and a carriage return already in the text would be
    // doubled.
    QString crlf = text;
    writeFile(path, crlf.replace("\n", "\r\n"));
}

// A file that cannot be opened reads as a marker with no line feed and no number in it. The pid
// wait therefore keeps polling, a conversion to a pid gives 0, and a failed comparison shows that
// the file was missing.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<absent>");
}

// The run's own wait: handle events as they come until finished, with a
// safety deadline so a broken launcher fails the test instead of hanging it.
bool waitFinished(StepProcess& e, int ms = 20000)
{
    // Declared before the timer so that it outlives it: the lambda writes to it by reference, and
    // the connection goes when the timer is destroyed.
    bool late = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] { late = true; });
    // The guard also wakes the loop. WaitForMoreEvents blocks until something arrives, so without
    // this timer a launcher that never reports would leave it blocked for good.
    guard.start(ms);
    while (!e.isFinished() && !late)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // The launcher's state decides, not the flag, so an end that arrives together with the
    // deadline still counts as finished.
    return e.isFinished();
}

// Polls by sleeping and handles no Qt events meanwhile. What it waits for must therefore come
// about without any help from the launcher's event handling.
bool waitGone(pid_t pid)
{
    QDeadlineTimer deadline(10000);
    while (!fixture::processGone(pid)) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
    return true;
}

// Processes of the group that still run (zombies awaiting their new parent do not).
int liveMembers(pid_t pgid)
{
    // Counts by walking /proc, since a process group has no listing of its own. A process may end
    // between the listing and the check; getpgid then returns -1, which matches no real group.
    int n = 0;
    const QStringList pids = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& p : pids) {
        bool ok = false;
        const pid_t pid = p.toInt(&ok);
        // The ok test must come first: a name such as "self" converts to 0, and getpgid(0) would
        // answer with the test's own group.
        if (ok && ::getpgid(pid) == pgid && !fixture::processGone(pid))
            ++n;
    }
    return n;
}

// A group id stays in use while any member lives, so this can still find members after the leader
// itself has gone.
bool waitGroupGone(pid_t pgid)
{
    QDeadlineTimer deadline(10000);
    while (liveMembers(pgid) > 0) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
    return true;
}

// Returns the pid a script wrote to the file, or 0 when ten seconds pass without a complete line.
// Callers check for a value above 0 before they use it.
pid_t waitForPidFile(const QString& path)
{
    QDeadlineTimer deadline(10000);
    // The shell creates the file before echo writes to it, so existence alone is not enough. The
    // closing line feed shows that the number is whole: "4711\n" is accepted, an empty file is
    // not.
    while (!readAll(path).endsWith('\n')) {
        if (deadline.hasExpired())
            return 0;
        // Events are handled while waiting, so the launcher under test keeps working as it would
        // in the program.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return readAll(path).trimmed().toInt();
}

} // namespace

// Qt Test runs these slots in the order declared. A slot ending in _data supplies the rows for the
// one of the same name, and init runs again before every row, so each row starts from the same
// launcher settings.
class TstStepProcess : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // An interpreter named in the caller's environment would replace the default one, so it is
    // cleared once before any test runs.
    void initTestCase() { qunsetenv("QUORVEL_BATCH"); }
    void init();
    void defaults();
    void interpreterChoice();
    void commandLine_data();
    void commandLine();
    void argumentsFor_data();
    void argumentsFor();
    void batchInFolderWithBlanks_data();
    void batchInFolderWithBlanks();
    void notFinishedWhileRunning_data();
    void notFinishedWhileRunning();
    void parametersSplitTheWindowsWay();
    void currentDirHonoured();
    void noHandlesInherited();
    void failedStart_data();
    void failedStart();
    void howItEnded_data();
    void howItEnded();
    void terminateEndsTheGroup_data();
    void terminateEndsTheGroup();
    void destructionEndsTheGroup();
    void newStartStartsOver();
    void leftoversEndWithTheStart_data();
    void leftoversEndWithTheStart();
    void leftoversEndBesideAnotherChild();
    void batchReportsEachProgram_data();
    void batchReportsEachProgram();
    void environmentOnTop();
};

void TstStepProcess::init()
{
    // Both settings are static and outlive the launcher objects. Without this reset, a made-up
    // interpreter path from one test would break the batch starts of the next.
    StepProcess::setBatchInterpreter(QString());
    StepProcess::setPidfdWatch(true);
}

void TstStepProcess::defaults()
{
    QObject owner;
    StepProcess e(&owner);
    QCOMPARE(e.parent(), &owner);
    QCOMPARE(e.currentDir(), QString());
    QCOMPARE(e.applicationName(), QString());
    QCOMPARE(e.parameters(), QString());
    // Before the first start the launcher is neither finished nor working, so the two are not
    // simply opposites. The result code is 0 here, -1 after a successful start and an errno value
    // after a failed one.
    QVERIFY(!e.isFinished());
    QVERIFY(!e.isWorking());
    QCOMPARE(e.resultCode(), 0);
    QCOMPARE(e.processId(), qint64(0));
    // setProperty returns true only for a declared property. For an unknown name it would add a
    // dynamic one and return false, so this also proves that currentDir is known to the
    // meta-object system.
    QVERIFY(e.setProperty("currentDir", "/w/"));
    QCOMPARE(e.currentDir(), QString("/w/"));
}

// Checks the order of precedence from the bottom up: the folder of the application, then the
// environment variable, then the path set in code. The variable is still set when the last one
// wins.
void TstStepProcess::interpreterChoice()
{
    qunsetenv("QUORVEL_BATCH");
    QCOMPARE(StepProcess::batchInterpreter(), QCoreApplication::applicationDirPath() + "/quorvel-batch");
    qputenv("QUORVEL_BATCH", "/from/env/quorvel-batch");
    QCOMPARE(StepProcess::batchInterpreter(), QString("/from/env/quorvel-batch"));
    StepProcess::setBatchInterpreter("/set/quorvel-batch");
    QCOMPARE(StepProcess::batchInterpreter(), QString("/set/quorvel-batch"));
    StepProcess::setBatchInterpreter(QString());
    qunsetenv("QUORVEL_BATCH");
}

// The line is the program in quotes, one blank, then the parameters untouched. The blank stays
// even with no parameters, and parameters that begin with a blank therefore give two in a row.
void TstStepProcess::commandLine_data()
{
    QTest::addColumn<QString>("app");
    QTest::addColumn<QString>("params");
    QTest::addColumn<QString>("line");
    QTest::newRow("batch, no parameters") << "/w/tmp_opti.bat"
                                          << ""
                                          << "\"/w/tmp_opti.bat\" ";
    QTest::newRow("blanks in the path") << "/my work/tmp_opti.bat"
                                        << ""
                                        << "\"/my work/tmp_opti.bat\" ";
    QTest::newRow("parameters unchanged") << "/bin/prog"
                                          << " a  \"b c\""
                                          << "\"/bin/prog\"  a  \"b c\"";
}

void TstStepProcess::commandLine()
{
    QFETCH(QString, app);
    QFETCH(QString, params);
    QFETCH(QString, line);
    QCOMPARE(StepProcess::commandLine(app, params), line);
}

// Batch files are recognised by their extension in either case and get the interpreter put in
// front. Other programs become the first argument themselves.
void TstStepProcess::argumentsFor_data()
{
    QTest::addColumn<QString>("app");
    QTest::addColumn<QString>("params");
    QTest::addColumn<QStringList>("args");
    const QString interp = "/opt/q/quorvel-batch";
    // The child may run in another folder, so a relative batch path has to be made absolute
    // against the caller's folder: "sub/x.bat" becomes the current path plus "/sub/x.bat".
    const QString cwd = QDir::currentPath();
    QTest::newRow("batch") << "/my work/tmp_opti.bat"
                           << "" << QStringList {interp, "/my work/tmp_opti.bat"};
    QTest::newRow("CMD with words") << "/w/RUN.CMD"
                                    << "a \"b c\"" << QStringList {interp, "/w/RUN.CMD", "a", "b c"};
    QTest::newRow("relative batch from the caller's folder") << "sub/x.bat"
                                                             << "" << QStringList {interp, cwd + "/sub/x.bat"};
    // The leading blank produces no argument, while the quoted pair with nothing inside produces
    // an empty one. Three arguments follow the program: x, y z and the empty one.
    QTest::newRow("program") << "/bin/prog"
                             << " x  \"y z\" \"\"" << QStringList {"/bin/prog", "x", "y z", ""};
    // A bare name stays as it is and is not joined to the current folder, unlike the relative
    // batch path above.
    QTest::newRow("bare program name") << "sh"
                                       << "-c exit" << QStringList {"sh", "-c", "exit"};
}

void TstStepProcess::argumentsFor()
{
    QFETCH(QString, app);
    QFETCH(QString, params);
    QFETCH(QStringList, args);
    // Must match the path used in the data rows.
    StepProcess::setBatchInterpreter("/opt/q/quorvel-batch");
    QCOMPARE(StepProcess::argumentsFor(app, params), args);
}

// Runs the test once for each way of watching the child, since both must report its end alike.
void TstStepProcess::batchInFolderWithBlanks_data()
{
    QTest::addColumn<bool>("pidfd");
    QTest::newRow("pidfd") << true;
    QTest::newRow("timer only") << false;
}

void TstStepProcess::batchInFolderWithBlanks()
{
    QFETCH(bool, pidfd);
    StepProcess::setPidfdWatch(pidfd);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString work = tmp.path() + "/my work dir/";
    QVERIFY(QDir().mkpath(work));
    // No blank stands before the redirection, because a batch echo would take it into the text and
    // the file is compared byte for byte.
    writeBatch(work + "tmp_opti.bat", "@echo off\necho ran> ran.txt\n");

    StepProcess e;
    e.setCurrentDir(work);
    e.setApplicationName(work + "tmp_opti.bat");
    // The spy stays connected over both starts, so its count goes from 1 to 2, one signal for
    // each.
    QSignalSpy ended(&e, &StepProcess::finished);
    e.start();
    // The outcome of the start itself is known as soon as start returns; -1 means that it
    // succeeded.
    QCOMPARE(e.resultCode(), -1);
    QVERIFY(e.isWorking());
    QVERIFY(!e.isFinished());
    QVERIFY(e.processId() > 0);

    // The process ends at once; the first event after its end reports it.
    QVERIFY(ended.wait(20000));
    QCOMPARE(ended.count(), 1);
    QVERIFY(e.isFinished());
    QVERIFY(!e.isWorking());
    QVERIFY(e.exitedNormally());
    QCOMPARE(e.exitStatus(), 0);
    QCOMPARE(readAll(work + "ran.txt"), QByteArray("ran\n"));

    // Started again, it starts over.
    QFile::remove(work + "ran.txt");
    e.start();
    // Holds even if the child is already done, because its end is noticed only when events are
    // handled, and none have been since the start.
    QVERIFY(!e.isFinished());
    QVERIFY(waitFinished(e));
    QCOMPARE(readAll(work + "ran.txt"), QByteArray("ran\n"));
    QCOMPARE(ended.count(), 2);
}

void TstStepProcess::notFinishedWhileRunning_data()
{
    batchInFolderWithBlanks_data();
}

void TstStepProcess::notFinishedWhileRunning()
{
    QFETCH(bool, pidfd);
    StepProcess::setPidfdWatch(pidfd);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // Runs until the test lets it go.
    writeBatch(tmp.path() + "/wait.bat", "sh -c \"while [ ! -e go ]; do sleep 0.01; done\"\necho done> done.txt\n");
    StepProcess e;
    e.setCurrentDir(tmp.path());
    e.setApplicationName(tmp.path() + "/wait.bat");
    e.start();
    QCOMPARE(e.resultCode(), -1);
    // Several watch ticks pass while it runs.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 150);
    QVERIFY(!e.isFinished());
    QVERIFY(e.isWorking());

    // This file releases the loop in the batch's first line. The second line then writes done.txt,
    // so finding it after the wait shows that the whole batch ran before the launcher reported its
    // end.
    writeFile(tmp.path() + "/go", "");
    QVERIFY(waitFinished(e));
    QVERIFY(!e.isWorking());
    QCOMPARE(readAll(tmp.path() + "/done.txt"), QByteArray("done\n"));
}

void TstStepProcess::parametersSplitTheWindowsWay()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // Brackets around each argument make empty ones and inner blanks visible in the output. The
    // script is started directly by its first line, so it needs the executable bit.
    writeFile(tmp.path() + "/args.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > args.txt\n", true);
    StepProcess e;
    e.setCurrentDir(tmp.path());
    e.setApplicationName(tmp.path() + "/args.sh");
    // No shell stands between the launcher and the program: $HOME and the star arrive as written,
    // the double blank inside quotes survives, and the empty pair still counts as an argument.
    e.setParameters("one \"two  three\" \"\" $HOME *");
    e.start();
    QCOMPARE(e.resultCode(), -1);
    QVERIFY(waitFinished(e));
    QCOMPARE(readAll(tmp.path() + "/args.txt"), QByteArray("[one][two  three][][$HOME][*]"));
}

void TstStepProcess::currentDirHonoured()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString cur = tmp.path() + "/current dir";
    QVERIFY(QDir().mkpath(cur));
    StepProcess e;
    e.setCurrentDir(cur);
    e.setApplicationName("/bin/sh");
    // The output file has a relative name, so both where it lands and what it holds depend on the
    // child's current folder.
    e.setParameters("-c \"pwd > here.txt\"");
    e.start();
    QCOMPARE(e.resultCode(), -1);
    QVERIFY(waitFinished(e));
    QCOMPARE(readAll(cur + "/here.txt"), cur.toUtf8() + "\n");
}

void TstStepProcess::noHandlesInherited()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // An inheritable handle of the caller, at a number the shell does not use itself.
    const int probe = 77;
    const int devNull = ::open("/dev/null", O_RDONLY);
    QVERIFY(devNull >= 0);
    // A descriptor made by dup2 does not carry the close-on-exec flag, so it would reach the child
    // unless the launcher deals with it. It has to stay open until start has returned, or the test
    // would prove nothing.
    QCOMPARE(::dup2(devNull, probe), probe);
    ::close(devNull);
    StepProcess e;
    e.setCurrentDir(tmp.path());
    e.setApplicationName("/bin/sh");
    // $$ is the pid of the started shell, so the listing shows the shell's descriptors rather than
    // those ls opens for itself.
    e.setParameters("-c \"ls /proc/$$/fd > fds.txt\"");
    e.start();
    ::close(probe);
    QCOMPARE(e.resultCode(), -1);
    QVERIFY(waitFinished(e));
    const QList<QByteArray> fds = readAll(tmp.path() + "/fds.txt").split('\n');
    // Finding the three standard descriptors first proves that the listing is real; an empty or
    // absent file would pass the next check for the wrong reason.
    QVERIFY2(fds.contains("0") && fds.contains("1") && fds.contains("2"), readAll(tmp.path() + "/fds.txt"));
    QVERIFY(!fds.contains(QByteArray::number(probe)));
}

void TstStepProcess::failedStart_data()
{
    QTest::addColumn<QString>("currentDir"); // relative to the fixture folder
    QTest::addColumn<QString>("app");
    QTest::addColumn<QString>("interpreter"); // empty: the default
    QTest::addColumn<int>("error");

    QTest::newRow("missing current dir") << "nowhere"
                                         << "ok.bat"
                                         << "" << ENOENT;
    // The interpreter exists here, so the missing batch file has to be noticed by start itself and
    // not show up later as an exit status.
    QTest::newRow("missing batch file") << ""
                                        << "none.bat"
                                        << "" << ENOENT;
    QTest::newRow("missing program") << ""
                                     << "no-such-program"
                                     << "" << ENOENT;
    // plain.txt is written without the executable bit, so the file is found but may not be run.
    QTest::newRow("not executable") << ""
                                    << "plain.txt"
                                    << "" << EACCES;
    QTest::newRow("missing interpreter") << ""
                                         << "ok.bat"
                                         << "/nonexistent/quorvel-batch" << ENOENT;
}

void TstStepProcess::failedStart()
{
    QFETCH(QString, currentDir);
    QFETCH(QString, app);
    QFETCH(QString, interpreter);
    QFETCH(int, error);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    writeBatch(tmp.path() + "/ok.bat", "echo ran> ran.txt\n");
    writeFile(tmp.path() + "/plain.txt", "x");

    StepProcess e;
    // A finished run first: a failed start ends again, on its own.
    e.setCurrentDir(tmp.path());
    e.setApplicationName(tmp.path() + "/ok.bat");
    e.start();
    QVERIFY(waitFinished(e));
    QFile::remove(tmp.path() + "/ran.txt");
    // A failed start creates no process, so the pid of the run before it must remain.
    const qint64 lastPid = e.processId();

    if (!interpreter.isEmpty())
        StepProcess::setBatchInterpreter(interpreter);
    // Created after the first run has ended, so the count starts at zero for the failed start.
    QSignalSpy ended(&e, &StepProcess::finished);
    e.setCurrentDir(tmp.path() + "/" + currentDir);
    e.setApplicationName(tmp.path() + "/" + app);
    e.start();
    QCOMPARE(e.resultCode(), error);
    // Ended at once, and said so from the event loop, once, like any other end.
    QVERIFY(e.isFinished());
    QVERIFY(!e.isWorking());
    QCOMPARE(e.processId(), lastPid);
    // The signal must not come from inside start, so a caller can still connect after the call and
    // hear it.
    QCOMPARE(ended.count(), 0);
    QVERIFY(ended.wait(2000));
    // Keeps handling events a little longer so that a second signal for the same failure would be
    // caught.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 250);
    QCOMPARE(ended.count(), 1);
    QVERIFY(!QFile::exists(tmp.path() + "/ran.txt"));

    // A failed start and at once a good one: only the good one's end is heard.
    e.start();
    QCOMPARE(e.resultCode(), error);
    // Needed for the row with the missing interpreter; otherwise the good start would fail as
    // well.
    StepProcess::setBatchInterpreter(QString());
    e.setCurrentDir(tmp.path());
    e.setApplicationName(tmp.path() + "/ok.bat");
    e.start();
    QCOMPARE(e.resultCode(), -1);
    QVERIFY(!e.isFinished());
    QVERIFY(waitFinished(e));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 250);
    QCOMPARE(ended.count(), 2);
    QVERIFY(QFile::exists(tmp.path() + "/ran.txt"));
}

void TstStepProcess::howItEnded_data()
{
    QTest::addColumn<QString>("app");
    QTest::addColumn<QString>("params");
    QTest::addColumn<QString>("batch"); // written to run.bat when app is "run.bat"
    QTest::addColumn<bool>("normally");
    QTest::addColumn<int>("value"); // status, or signal

    QTest::newRow("status") << "/bin/sh"
                            << "-c \"exit 7\""
                            << "" << true << 7;
    // The shell kills itself, so there is no exit status and the value is the signal number.
    QTest::newRow("signal") << "/bin/sh"
                            << "-c \"kill -TERM $$\""
                            << "" << false << int(SIGTERM);
    QTest::newRow("batch exit") << "run.bat"
                                << ""
                                << "exit /b 5\n"
                                << true << 5;
    QTest::newRow("batch last status") << "run.bat"
                                       << ""
                                       << "true\nsh -c \"exit 3\"\n"
                                       << true << 3;
    // Only the command is killed. The interpreter survives and exits normally, passing the death
    // on as a status in the shell manner: 128 plus signal 9 gives 137.
    QTest::newRow("batch, last command killed") << "run.bat"
                                                << ""
                                                << "sh -c \"kill -KILL $$\"\n"
                                                << true << 128 + 9;
}

void TstStepProcess::howItEnded()
{
    QFETCH(QString, app);
    QFETCH(QString, params);
    QFETCH(QString, batch);
    QFETCH(bool, normally);
    QFETCH(int, value);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // Only the batch rows need a file and a full path; the others name /bin/sh, which must stay as
    // it is.
    if (!batch.isEmpty()) {
        writeBatch(tmp.path() + "/" + app, batch);
        app = tmp.path() + "/" + app;
    }
    StepProcess e;
    e.setCurrentDir(tmp.path());
    e.setApplicationName(app);
    e.setParameters(params);
    e.start();
    QCOMPARE(e.resultCode(), -1);
    QVERIFY(waitFinished(e));
    QCOMPARE(e.exitedNormally(), normally);
    QCOMPARE(normally ? e.exitStatus() : e.exitSignal(), value);
}

void TstStepProcess::terminateEndsTheGroup_data()
{
    QTest::addColumn<QString>("line");
    // The child writes its pid, then runs on.
    QTest::newRow("child ends on SIGTERM") << "sh -c \"echo $$ > child.pid; exec sleep 60\"";
    // The trap is set before the pid is written, so once the test has read the pid, SIGTERM is
    // certain to be ignored and only SIGKILL can end this child.
    QTest::newRow("child ignores SIGTERM") << "sh -c \"trap '' TERM; echo $$ > child.pid; while :; do sleep 1; done\"";
}

void TstStepProcess::terminateEndsTheGroup()
{
    QFETCH(QString, line);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    writeBatch(tmp.path() + "/tmp_opti.bat", line + "\n");
    StepProcess e;
    e.setCurrentDir(tmp.path());
    e.setApplicationName(tmp.path() + "/tmp_opti.bat");
    QSignalSpy ended(&e, &StepProcess::finished);
    e.start();
    QCOMPARE(e.resultCode(), -1);
    const pid_t leader = pid_t(e.processId());
    const pid_t child = waitForPidFile(tmp.path() + "/child.pid");
    QVERIFY(child > 0);
    // The started process leads a group of its own whose id is its pid. That lets terminate reach
    // the batch's children without touching the test's own group.
    QCOMPARE(::getpgid(child), leader);

    e.terminate();
    // terminate does its work before returning: the end is recorded and the signal is already out,
    // with no event handled in between.
    QVERIFY(e.isFinished());
    QVERIFY(!e.isWorking());
    QCOMPARE(ended.count(), 1);
    QVERIFY(!e.exitedNormally());
    // Which of the two signals ended the leader is left open.
    QVERIFY(e.exitSignal() == SIGTERM || e.exitSignal() == SIGKILL);
    QVERIFY(fixture::processGone(leader));
    QVERIFY(waitGone(child));
    QVERIFY(waitGroupGone(leader));

    e.terminate(); // nothing left to end
    QCOMPARE(ended.count(), 1);
}

void TstStepProcess::destructionEndsTheGroup()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    writeBatch(tmp.path() + "/tmp_opti.bat", "sh -c \"echo $$ > child.pid; exec sleep 60\"\n");
    pid_t leader = 0;
    pid_t child = 0;
    {
        QObject owner;
        // Created on the heap because the parent deletes it; the pids are kept outside the block
        // as the launcher no longer exists when they are checked.
        auto* e = new StepProcess(&owner);
        e->setCurrentDir(tmp.path());
        e->setApplicationName(tmp.path() + "/tmp_opti.bat");
        e->start();
        QCOMPARE(e->resultCode(), -1);
        leader = pid_t(e->processId());
        child = waitForPidFile(tmp.path() + "/child.pid");
        QVERIFY(child > 0);
    } // the owner goes, and the launcher with it
    QVERIFY(waitGone(child));
    QCOMPARE(::kill(leader, 0), -1); // reaped, not left a zombie
    // Signal 0 sends nothing and succeeds on a zombie, so "no such process" proves that the leader
    // was also waited for.
    QCOMPARE(errno, ESRCH);
}

void TstStepProcess::newStartStartsOver()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    writeBatch(tmp.path() + "/slow.bat", "sh -c \"while [ ! -e go ]; do sleep 0.01; done\"\n");
    writeBatch(tmp.path() + "/quick.bat", "echo quick> quick.txt\n");
    StepProcess e;
    e.setCurrentDir(tmp.path());
    e.setApplicationName(tmp.path() + "/slow.bat");
    e.start();
    const pid_t slow = pid_t(e.processId());
    e.setApplicationName(tmp.path() + "/quick.bat");
    // Starting again does not end the running process; the launcher only stops reporting on it.
    // Both are alive here, so their pids must differ.
    e.start();
    QVERIFY(e.processId() != slow);
    QVERIFY(waitFinished(e)); // the quick one, though the slow one still runs
    QVERIFY(!fixture::processGone(slow));
    QCOMPARE(readAll(tmp.path() + "/quick.txt"), QByteArray("quick\n"));

    // The one left behind is still reaped when it ends, without reporting.
    QSignalSpy ended(&e, &StepProcess::finished);
    writeFile(tmp.path() + "/go", "");
    QDeadlineTimer deadline(10000);
    // Events have to be handled in this loop, since the launcher collects the abandoned child from
    // there. A zombie would still answer to its pid, so the loop goes on until the pid is gone.
    while (!(::kill(slow, 0) != 0 && errno == ESRCH) && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCOMPARE(::kill(slow, 0), -1);
    QCOMPARE(ended.count(), 0);
    QVERIFY(e.isFinished());
}

void TstStepProcess::leftoversEndWithTheStart_data()
{
    QTest::addColumn<QString>("script");
    // Each writes the pid of what it leaves behind into left.pid.
    QTest::newRow("background child") << "sleep 60 &\necho $! > left.pid\n";
    // setsid moves the child to a new session and group, out of reach of a signal sent to the
    // batch's group. The short sleep gives it time to write its pid before the step ends.
    QTest::newRow("child that left the group") << "setsid sh -c 'echo $$ > left.pid; exec sleep 60' &\nsleep 0.3\n";
    // The subshell in brackets exits at once, so the child loses its parent as well as its group,
    // and the trap leaves only SIGKILL to end it.
    QTest::newRow("double fork into a new session, ignoring SIGTERM")
        << "(setsid sh -c 'trap \"\" TERM; echo $$ > left.pid; while :; do sleep 1; done' &)\nsleep 0.3\n";
    // With a clean environment nothing marks it as the start's; it is ours by adoption.
    QTest::newRow("clean environment, new session")
        << "env -i setsid sh -c 'echo $$ > left.pid; exec sleep 60' &\nsleep 0.3\n";
    QTest::newRow("clean environment, double fork, output held open, ignoring SIGTERM")
        << "(env -i setsid sh -c 'trap \"\" TERM; echo $$ > left.pid; while :; do sleep 1; done' &)\nsleep 0.3\n";
    // The batch interpreter itself killed: its program would run on beside the next start.
    QTest::newRow("interpreter killed under its program") << "echo $$ > left.pid\nkill -KILL $PPID\nexec sleep 60\n";
}

void TstStepProcess::leftoversEndWithTheStart()
{
    QFETCH(QString, script);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // Written with plain line feeds, unlike the batch file: sh would take a carriage return as
    // part of the last word on a line.
    writeFile(tmp.path() + "/step.sh", script);
    writeBatch(tmp.path() + "/tmp_opti.bat", "sh step.sh\n");
    StepProcess e;
    e.setCurrentDir(tmp.path());
    e.setApplicationName(tmp.path() + "/tmp_opti.bat");
    e.start();
    QCOMPARE(e.resultCode(), -1);
    const pid_t leader = pid_t(e.processId());
    QVERIFY(waitFinished(e));
    const pid_t left = readAll(tmp.path() + "/left.pid").trimmed().toInt();
    QVERIFY2(left > 0, readAll(tmp.path() + "/left.pid").constData());
    // Ended by the time finished is set, not a moment later.
    QVERIFY2(fixture::processGone(left), qPrintable(QString::number(left)));
    QVERIFY(liveMembers(leader) == 0);
    // At least one, not exactly one: some rows leave a looping shell that has a sleep child of its
    // own.
    QVERIFY(e.leftoversEnded() >= 1);
}

// A child of ours that was there before the start is none of its business;
// what the start left beside it is still found and ended.
void TstStepProcess::leftoversEndBesideAnotherChild()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    process::Process sibling;
    sibling.setProgram("sleep");
    sibling.setArguments({"60"});
    QVERIFY(sibling.start());
    writeFile(tmp.path() + "/step.sh", "sleep 60 &\necho $! > left.pid\n");
    writeBatch(tmp.path() + "/tmp_opti.bat", "sh step.sh\n");
    StepProcess e;
    e.setCurrentDir(tmp.path());
    e.setApplicationName(tmp.path() + "/tmp_opti.bat");
    // The second round shows that the count belongs to one start: it must be 1 again, not 2.
    for (int round = 0; round < 2; ++round) {
        // Removes the pid of the round before, which is already gone and would make the check pass
        // without testing anything.
        QFile::remove(tmp.path() + "/left.pid");
        e.start();
        QCOMPARE(e.resultCode(), -1);
        QVERIFY(waitFinished(e));
        const pid_t left = readAll(tmp.path() + "/left.pid").trimmed().toInt();
        QVERIFY(left > 0);
        QVERIFY2(fixture::processGone(left), qPrintable(QString::number(left)));
        QCOMPARE(e.leftoversEnded(), 1);
        // Checked in each round, because the sibling is a direct child of the test just as an
        // adopted leftover is, and must not be mistaken for one.
        QVERIFY(!fixture::processGone(pid_t(sibling.processId())));
    }
    // Nothing left behind: nothing is ended, the sibling least of all.
    writeBatch(tmp.path() + "/tmp_opti.bat", "echo quiet> quiet.txt\n");
    e.start();
    QVERIFY(waitFinished(e));
    QCOMPARE(e.leftoversEnded(), 0);
    QVERIFY(!fixture::processGone(pid_t(sibling.processId())));
    QVERIFY(sibling.isRunning());
}

void TstStepProcess::batchReportsEachProgram_data()
{
    QTest::addColumn<QString>("batch");
    // A batch of two programs reads "exit 3 sh|exit 0 true": each is listed in the order it ran,
    // with its own result, while the batch status follows the last one.
    QTest::addColumn<QString>("ends"); // how, code, program; "|" between programs
    QTest::addColumn<int>("batchStatus");

    // The post-call's status is the batch file's, as on Windows; the first program's own stays known.
    QTest::newRow("failed, then a post-call that succeeds") << "sh -c \"exit 3\"\ncall post.bat\n"
                                                            << "exit 3 sh|exit 0 true" << 0;
    QTest::newRow("killed, then a post-call") << "sh -c \"kill -KILL $$\"\ntrue\n"
                                              << "signal 9 sh|exit 0 true" << 0;
    // A program that cannot be found is still listed, with 127 as its code, and that is the
    // batch's status too.
    QTest::newRow("not found") << "no-such-optimizer.exe\n"
                               << "notfound 127 no-such-optimizer.exe" << 127;
    QTest::newRow("no program") << "rem nothing\n"
                                << "" << 0;
}

void TstStepProcess::batchReportsEachProgram()
{
    QFETCH(QString, batch);
    QFETCH(QString, ends);
    QFETCH(int, batchStatus);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    writeBatch(tmp.path() + "/tmp_opti.bat", batch);
    // Written for every row, though only the first one calls it.
    writeBatch(tmp.path() + "/post.bat", "true\n");
    StepProcess e;
    e.setCurrentDir(tmp.path());
    e.setApplicationName(tmp.path() + "/tmp_opti.bat");
    e.start();
    QVERIFY(waitFinished(e));
    QVERIFY(e.exitedNormally());
    QCOMPARE(e.exitStatus(), batchStatus);
    QStringList got;
    for (const StepProcess::ProgramEnd& p : e.programEnds()) {
        const char* how = p.how == StepProcess::ProgramEnd::Exited ? "exit"
            : p.how == StepProcess::ProgramEnd::Signalled          ? "signal"
                                                                   : "notfound";
        // Each arg call fills the lowest marker left, so the program name goes in last and a
        // percent sign in it cannot be taken for a marker.
        got << QStringLiteral("%1 %2 %3").arg(QLatin1String(how)).arg(p.code).arg(p.program);
    }
    QCOMPARE(got.join('|'), ends);
}

void TstStepProcess::environmentOnTop()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // The form with -none prints that word only when the variable is unset; one set to nothing
    // would leave the field blank and fail the comparison.
    writeFile(tmp.path() + "/show.sh",
              "echo \"$QUORVEL_STEP_ID|$HOME|${QUORVEL_BATCH_REPORT_FD-none}|\" > env.txt\n"
              "ls /proc/$$/fd > fds.txt\n");
    writeBatch(tmp.path() + "/tmp_opti.bat", "sh show.sh\n");
    // The caller holds a different value under the same name, so reading "S 07" proves that the
    // launcher's setting wins, while HOME shows that the rest is still passed on.
    qputenv("QUORVEL_STEP_ID", "outer");
    StepProcess e;
    e.setCurrentDir(tmp.path());
    e.setApplicationName(tmp.path() + "/tmp_opti.bat");
    e.setEnvironment({"QUORVEL_STEP_ID=S 07"});
    e.start();
    QVERIFY(waitFinished(e));
    qunsetenv("QUORVEL_STEP_ID");
    // Ours on top of the caller's; the interpreter keeps its report descriptor to itself.
    QCOMPARE(readAll(tmp.path() + "/env.txt"), "S 07|" + qgetenv("HOME") + "|none|\n");
    // The listing belongs to the shell running show.sh, a program started by the interpreter, so
    // descriptor 3 must not have been handed down to it.
    QVERIFY2(!readAll(tmp.path() + "/fds.txt").split('\n').contains("3"), readAll(tmp.path() + "/fds.txt").constData());
}

// Supplies a main with a QCoreApplication and no GUI, which the event handling and the default
// interpreter path both need.
QTEST_GUILESS_MAIN(TstStepProcess)
#include "tst_stepprocess.moc"
