// The one process class, starting our own small child program.
#include "process/process.h"
#include "tests/support/programs.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

using process::Process;

namespace {

// Starts a small child program in its various modes and checks what Process reports about it: exit
// code or signal, captured output, start errors, inherited descriptors and the fate of its process
// group. Several tests repeat the same checks for a start by fork or by posix_spawn, or for an end
// noticed by pidfd or by timer, since callers must see no difference. Some wait with
// waitForFinished() and others run the event loop until the finished signal comes. The child
// program must lie in the same folder as the test program.
QString child()
{
    return QCoreApplication::applicationDirPath() + "/process_child";
}

// Polls every 10 ms for up to 10 seconds. The pid is a grandchild's, which this process cannot
// wait for with waitpid(), and it may linger briefly after being killed.
bool gone(pid_t pid)
{
    QDeadlineTimer deadline(10000);
    while (!fixture::processGone(pid)) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
    return true;
}

// The pid the "group" child prints once it has forked.
pid_t grandchildOf(Process& p)
{
    QByteArray line;
    QDeadlineTimer deadline(10000);
    // The line may arrive in pieces, so bytes are gathered until the newline; running events
    // between reads lets the output come in.
    while (!line.endsWith('\n') && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        line += p.readAllStandardOutput();
    }
    // If nothing arrived before the deadline, toInt() gives 0, which callers reject by requiring a
    // pid above 0.
    return pid_t(line.trimmed().toInt());
}

} // namespace

class TstProcess : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The watch setting is static and outlives each Process. Qt Test calls init() before every
    // data row, so a timer row cannot leave pidfd switched off for later tests.
    void init() { Process::setPidfdWatch(true); }
    void runsAndReports_data();
    void runsAndReports();
    void endedBySignal();
    void failedStart_data();
    void failedStart();
    void largeOutputWhileWaiting();
    void outputToNullErrorCaptured_data();
    void outputToNullErrorCaptured();
    void stopEndsTheGroup();
    void descriptors();
    void outputIntoDescriptor();
    void destructionKills();
};

void TstProcess::runsAndReports_data()
{
    QTest::addColumn<bool>("pidfd");
    QTest::addColumn<bool>("endWithParent"); // started by fork instead of posix_spawn
    QTest::newRow("spawn, pidfd") << true << false;
    QTest::newRow("spawn, timer") << false << false;
    QTest::newRow("fork, pidfd") << true << true;
}

void TstProcess::runsAndReports()
{
    QFETCH(bool, pidfd);
    QFETCH(bool, endWithParent);
    Process::setPidfdWatch(pidfd);
    QTemporaryDir tmp;
    const QString dir = tmp.path() + "/a folder";
    QVERIFY(QDir().mkpath(dir));
    // Set to a different value in the parent, so reading "inner value" back proves that the child
    // got the environment given to it and not the inherited one.
    qputenv("PROCESS_PROBE", "outer");
    Process p;
    p.setProgram(child());
    // The blank inside one word and the empty last word must reach the child as they are; it
    // prints each in brackets, so the empty one shows as []. The first word, 7, is also its exit
    // status.
    p.setArguments({"report", "7", "two words", ""});
    p.setWorkingDirectory(dir);
    p.setEnvironment({"PROCESS_PROBE=inner value"});
    p.setStandardOutput(Process::Output::Capture);
    p.setStandardError(Process::Output::Capture);
    p.setEndWithParent(endWithParent);
    // The spy exists before start(), so even a very quick end is counted.
    QSignalSpy finished(&p, &Process::finished);
    QVERIFY(p.start());
    QVERIFY(p.isRunning());
    QVERIFY(p.processId() > 0);
    QVERIFY(finished.wait(20000));
    qunsetenv("PROCESS_PROBE");
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().at(0).toInt(), 7);
    QVERIFY(!p.isRunning());
    QCOMPARE(p.exitStatus(), Process::ExitStatus::NormalExit);
    QCOMPARE(p.exitCode(), 7);
    QCOMPARE(p.readAllStandardOutput(), "[7][two words][]\n" + dir.toUtf8() + "\ninner value\n");
    QCOMPARE(p.readAllStandardError(), QByteArray("to stderr\n"));
    // Signal 0 only asks whether the pid exists. A zombie would still count as existing and give
    // 0, so -1 means its status has been collected.
    QCOMPARE(::kill(pid_t(p.processId()), 0), -1); // reaped
}

void TstProcess::endedBySignal()
{
    Process p;
    p.setProgram(child());
    p.setArguments({"signal", QString::number(SIGABRT)});
    QVERIFY(p.start());
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitStatus(), Process::ExitStatus::CrashExit);
    QCOMPARE(p.exitSignal(), SIGABRT);
}

void TstProcess::failedStart_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("dir");
    QTest::addColumn<bool>("endWithParent");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("message");
    const QString noFile = QString::fromLocal8Bit(std::strerror(ENOENT));
    // Both ways of starting must give the same errno and the same text.
    for (bool fork : {false, true}) {
        const char* how = fork ? "fork" : "spawn";
        QTest::addRow("%s, missing program", how) << "/nonexistent/prog"
                                                  << "" << fork << ENOENT << "execvp: " + noFile;
        QTest::addRow("%s, name not on PATH", how) << "no-such-program-here"
                                                   << "" << fork << ENOENT << "execvp: " + noFile;
        // Only the path is named here; failedStart() creates the file, without execute permission,
        // before it calls start().
        QTest::addRow("%s, not executable", how)
            << QDir::tempPath() + "/process-plain-file"
            << "" << fork << EACCES << "execvp: " + QString::fromLocal8Bit(std::strerror(EACCES));
        // ENOENT is also the error for a missing program, so the prefix "chdir" instead of
        // "execvp" is what tells the two apart.
        QTest::addRow("%s, missing folder", how) << child() << "/nonexistent/dir" << fork << ENOENT << "chdir: " + noFile;
    }
}

void TstProcess::failedStart()
{
    QFETCH(QString, program);
    QFETCH(QString, dir);
    QFETCH(bool, endWithParent);
    QFETCH(int, error);
    QFETCH(QString, message);
    QFile plain(QDir::tempPath() + "/process-plain-file");
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    Process p;
    p.setProgram(program);
    p.setArguments({"report"});
    p.setWorkingDirectory(dir);
    p.setEndWithParent(endWithParent);
    QSignalSpy finished(&p, &Process::finished);
    // A failed exec or chdir happens in the new process, yet start() itself must already return
    // false with the error filled in.
    QVERIFY(!p.start());
    QCOMPARE(p.error(), error);
    QCOMPARE(p.errorString(), message);
    QVERIFY(!p.isRunning());
    plain.remove();
    // Waiting on a process that never started must return false, and running pending events
    // afterwards would expose a queued finished signal.
    QVERIFY(!p.waitForFinished(100));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    QCOMPARE(finished.count(), 0);
}

void TstProcess::largeOutputWhileWaiting()
{
    // 4 MiB is far beyond a pipe's usual capacity, so waitForFinished() must read while it waits
    // or both sides would block. The child writes whole blocks of 4096 bytes, and 1024 of them
    // make exactly this size.
    const int size = 4 * 1024 * 1024;
    Process p;
    p.setProgram(child());
    p.setArguments({"flood", QString::number(size)});
    p.setStandardOutput(Process::Output::Capture);
    QVERIFY(p.start());
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitCode(), 0);
    QCOMPARE(p.readAllStandardOutput().size(), size);
}

void TstProcess::outputToNullErrorCaptured_data()
{
    QTest::addColumn<bool>("pidfd");
    QTest::newRow("pidfd") << true;
    QTest::newRow("timer") << false;
}

// As the window starts the report: without blocking, stdout dropped, stderr kept.
void TstProcess::outputToNullErrorCaptured()
{
    QFETCH(bool, pidfd);
    Process::setPidfdWatch(pidfd);
    Process p;
    p.setProgram(child());
    p.setArguments({"report", "3"});
    p.setStandardInputNull(true);
    p.setStandardOutput(Process::Output::Null);
    p.setStandardError(Process::Output::Capture);
    QByteArray err;
    int status = -1;
    // Reading inside the handler checks that all of stderr is available by the time finished is
    // emitted. A crash leaves status at -1, so it cannot pass for exit code 3.
    connect(&p, &Process::finished, this, [&](int code, Process::ExitStatus how) {
        status = how == Process::ExitStatus::NormalExit ? code : -1;
        err = p.readAllStandardError();
    });
    QVERIFY(p.start());
    // Runs the event loop while it polls, so the end is noticed without a blocking wait.
    QTRY_COMPARE_WITH_TIMEOUT(status, 3, 20000);
    QCOMPARE(err, QByteArray("to stderr\n"));
    QCOMPARE(p.readAllStandardOutput(), QByteArray());

    Process in;
    in.setProgram(child());
    in.setArguments({"stdin"});
    in.setStandardInputNull(true);
    QVERIFY(in.start());
    QVERIFY(in.waitForFinished(20000));
    // The child returns 0 only if its first read meets end of file.
    QCOMPARE(in.exitCode(), 0);
}

void TstProcess::stopEndsTheGroup()
{
    Process p;
    p.setProgram(child());
    p.setArguments({"group"});
    p.setOwnProcessGroup(true);
    p.setStandardOutput(Process::Output::Capture);
    QVERIFY(p.start());
    const pid_t leader = pid_t(p.processId());
    const pid_t grandchild = grandchildOf(p);
    QVERIFY(grandchild > 0);
    // The child leads a group named by its own pid and its fork inherits that group, so one signal
    // to the group reaches both.
    QCOMPARE(::getpgid(grandchild), leader);
    QCOMPARE(::getpgid(leader), leader);
    QSignalSpy finished(&p, &Process::finished);
    // After 200 ms of grace stop() has to go on to SIGKILL, which cannot be ignored. The checks
    // below run no event loop, so finished must be emitted before stop() returns.
    p.stop(200); // both ignore SIGTERM
    QVERIFY(!p.isRunning());
    QCOMPARE(finished.count(), 1);
    QCOMPARE(p.exitStatus(), Process::ExitStatus::CrashExit);
    QCOMPARE(p.exitSignal(), SIGKILL);
    QVERIFY(gone(grandchild));
}

void TstProcess::descriptors()
{
    // One of ours that the child must not see, and one passed on as 3.
    const int stray = ::open("/dev/null", O_RDONLY);
    // dup2() leaves close-on-exec off on the copy, so 77 would pass through a plain exec unless
    // Process keeps it out.
    QVERIFY(::dup2(stray, 77) == 77);
    ::close(stray);
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends from leaking under their own numbers; the write end
    // reaches the child through passDescriptor() alone.
    QVERIFY(::pipe2(pipeFds, O_CLOEXEC) == 0);
    for (bool fork : {false, true}) {
        Process p;
        p.setProgram(child());
        p.setArguments({"fds"});
        p.setStandardOutput(Process::Output::Capture);
        p.passDescriptor(pipeFds[1], 3);
        p.setEndWithParent(fork);
        QVERIFY(p.start());
        QVERIFY(p.waitForFinished(20000));
        const QList<QByteArray> fds = p.readAllStandardOutput().split('\n');
        // The child leaves out the descriptor it lists the folder with. With 0 to 3 open that one
        // is 4, so a printed 4 would mean that something else got through.
        QVERIFY2(fds.contains("3") && !fds.contains("77") && !fds.contains("4"), fds.join(' ').constData());
    }
    ::close(77);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

void TstProcess::outputIntoDescriptor()
{
    QTemporaryDir tmp;
    const QString log = tmp.path() + "/log";
    // O_APPEND puts every write at the end of the file, so the child's output cannot overwrite the
    // line written first.
    const int fd = ::open(QFile::encodeName(log).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    QVERIFY(fd >= 0);
    QVERIFY(::write(fd, "before\n", 7) == 7);
    Process p;
    p.setProgram(child());
    p.setArguments({"report", "0"});
    p.setOutputDescriptor(fd);
    p.setEndWithParent(true);
    // Our copy is closed straight after the start, while the child goes on writing through its
    // own.
    QVERIFY(p.start());
    ::close(fd);
    QVERIFY(p.waitForFinished(20000));
    QFile f(log);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    // The order of the child's two streams is left open: stdout is buffered when it goes to a
    // file, while stderr is written at once.
    QVERIFY2(text.startsWith("before\n") && text.contains("[0]\n") && text.contains("to stderr\n"), text.constData());
}

void TstProcess::destructionKills()
{
    // Its own group and the grandchild's pid read first: a grandchild left
    // behind would hold our stderr open and ctest would wait on it for ever.
    pid_t pid = 0;
    pid_t grandchild = 0;
    {
        // The block ends with the child still running, so the destructor has to end it. Both pids
        // are kept outside because p no longer exists when they are checked.
        Process p;
        p.setProgram(child());
        p.setArguments({"group"});
        p.setOwnProcessGroup(true);
        p.setStandardOutput(Process::Output::Capture);
        p.setStandardError(Process::Output::Null);
        QVERIFY(p.start());
        pid = pid_t(p.processId());
        grandchild = grandchildOf(p);
        QVERIFY(grandchild > 0);
    }
    QCOMPARE(::kill(pid, 0), -1); // killed and reaped
    // ESRCH means no such process; EPERM would also give -1 but for a pid that exists.
    QCOMPARE(errno, ESRCH);
    // The leader's death alone would not end the grandchild, which waits for ever and ignores
    // SIGTERM, so this shows that the destructor kills the whole group.
    QVERIFY(gone(grandchild));
}

QTEST_GUILESS_MAIN(TstProcess)
#include "tst_process.moc"
