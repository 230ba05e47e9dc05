/*
 * Checks that a run's locks on a project file and a working folder keep other runs out, survive
 * nothing but their holder, and bind the optimizer that a run starts. Contention is tried between
 * lock objects in one process and against a forked child that is killed. The optimizer test runs
 * the real program on a small SQLite project and reads the outcome back from the tables. The tests
 * share one temporary directory, so each works in subfolders of its own.
 */
#include "run/runlock.h"
#include "tests/support/programs.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using run::RunLock;

class TstRunLock : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    // The returned path ends in a slash, so callers can append a file name directly, and error
    // messages are compared with the folder in that form.
    QString makeFolder(const QString& name)
    {
        QDir(m_dir.path()).mkpath(name);
        return m_dir.filePath(name) + QLatin1Char('/');
    }
    // Opening for writing creates an empty file, or empties an existing one. The optimizer test
    // also uses this to put a new file where the lock file was.
    QString makeFile(const QString& path)
    {
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        return path;
    }

    // A child process that takes the locks and then waits to be killed.
    pid_t holdInChild(const QString& db, const QString& folder)
    {
        // The pipe carries one byte from child to parent. The parent's read blocks until the child
        // has tried to lock, so no sleep is needed.
        int ready[2];
        if (::pipe(ready) != 0)
            return -1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            RunLock lock;
            const char c = lock.acquire(db, folder) ? '1' : '0';
            (void)!::write(ready[1], &c, 1);
            // The child must never return from here: that would run the lock's destructor and
            // carry on with the parent's tests.
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        // Stays 0 if the child dies before writing. The read then meets end of file, because the
        // parent has already closed its own write end, and the result is -1.
        char c = 0;
        (void)!::read(ready[0], &c, 1);
        ::close(ready[0]);
        return c == '1' ? pid : -1;
    }

    // Error output is appended to the trimmed result, so a failing query shows up in the
    // comparison instead of passing as an empty answer.
    static QString sql(const QString& db, const QString& query)
    {
        const fixture::Ended p = fixture::runProgram({.program = QStringLiteral("sqlite3"), .arguments = {db, query}});
        return QString::fromUtf8(p.out).trimmed() + QString::fromUtf8(p.err);
    }

private slots:
    void secondRunOnProjectOrFolderIsRefusedNamingTheHolder()
    {
        const QString folder = makeFolder(QStringLiteral("a"));
        const QString db = makeFile(folder + QStringLiteral("one.sqlite"));
        const QString other = makeFile(folder + QStringLiteral("two.sqlite"));
        const QString elsewhere = makeFolder(QStringLiteral("b"));

        // The locks must exclude each other even inside one process, so the holder named in the
        // messages below is this test's own pid.
        RunLock first;
        QString error;
        QVERIFY2(first.acquire(db, folder, &error), qPrintable(error));
        QVERIFY(first.holdsProject() && first.holdsFolder());
        QCOMPARE(QFile::exists(db + QStringLiteral(".lock")), true);
        QCOMPARE(QFile::exists(folder + QStringLiteral(".quorvel.lock")), true);
        const QString pid = QString::number(QCoreApplication::applicationPid());

        // The same project from another folder.
        RunLock second;
        QVERIFY(!second.acquire(db, elsewhere, &error));
        // The folder elsewhere was free, yet the refusal over the project must leave neither lock
        // held.
        QVERIFY(!second.holdsProject() && !second.holdsFolder());
        QVERIFY2(error.contains(QStringLiteral("The project \"%1\"").arg(db)), qPrintable(error));
        QVERIFY2(error.contains(QStringLiteral("process ") + pid), qPrintable(error));

        // Another project in the same folder: its tmp_*.bat would overwrite the first run's.
        QVERIFY(!second.acquire(other, folder, &error));
        QVERIFY2(error.contains(QStringLiteral("The working folder \"%1\"").arg(folder)), qPrintable(error));
        QVERIFY2(error.contains(QStringLiteral("process ") + pid), qPrintable(error));
        // Refused: the project lock taken on the way is given back.
        QVERIFY(!second.holdsProject());
        // A separate object proves that the lock itself is free, not just that second reports it
        // so. It keeps the other project until the test ends, which does not clash with the calls
        // below.
        RunLock third;
        QVERIFY(third.acquireProject(other, &error));

        // The same project through a symbolic link.
        const QString link = m_dir.filePath(QStringLiteral("link.sqlite"));
        QVERIFY(QFile::link(db, link));
        // The link has a different path, so a lock tied to the path as given would be granted
        // here.
        QVERIFY(!RunLock().acquireProject(link, &error));

        first.release();
        QVERIFY(second.acquire(db, elsewhere, &error));
        // Free again, since second now holds the project together with the other folder.
        QVERIFY(RunLock().acquireFolder(folder, &error));
    }

    void aKilledHolderLeavesNoStaleLock()
    {
        const QString folder = makeFolder(QStringLiteral("k"));
        const QString db = makeFile(folder + QStringLiteral("p.sqlite"));
        const pid_t child = holdInChild(db, folder);
        QVERIFY(child > 0);

        QString error;
        RunLock mine;
        QVERIFY(!mine.acquire(db, folder, &error));
        // The text after the number pins the whole pid: a message naming process 1234 does not
        // match a child 123.
        QVERIFY2(error.contains(QStringLiteral("process %1 on ").arg(child)), qPrintable(error));

        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // The child was killed without running destructors, and waitpid has returned, so the
        // system has closed its files. Trying before that could still meet the old lock.
        QVERIFY2(mine.acquire(db, folder, &error), qPrintable(error));
        QFile holder(folder + QStringLiteral(".quorvel.lock"));
        QVERIFY(holder.open(QIODevice::ReadOnly));
        QVERIFY(holder.readAll().startsWith(QByteArray::number(QCoreApplication::applicationPid()) + ' '));
    }

    // The optimizer a step starts writes to the project only while the run's
    // lock file is the one the run locked: once it is removed or replaced
    // (and another run may have locked a new one), no trial value and no
    // result of this fit reaches parm_int.
    void theOptimizerWritesOnlyUnderTheRunsLock_data()
    {
        // One database row per case: the expected exit status, number of model runs and final AVAL
        // and error. A modelRuns of -1 means more than one run, the exact count being left open.
        QTest::addColumn<QString>("replaced"); // never, before the start, or by the model's first run
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("modelRuns");
        QTest::addColumn<QString>("parameter"); // AVAL|error afterwards

        // The data are (1,2), (2,4), (3,6), so y = a x fits exactly at a = 2 with error 0. The
        // other cases keep the inserted 7 and 8, or end at the start value 1 with error NULL,
        // shown as nothing after the bar.
        QTest::newRow("held throughout") << "never" << 0 << -1 << "2.0|0.0";
        QTest::newRow("replaced before the start") << "before" << 1 << 0 << "7.0|8.0";
        // The start point's value was written under the lock; nothing after.
        QTest::newRow("replaced during the fit") << "during" << 1 << 1 << "1.0|";
    }
    void theOptimizerWritesOnlyUnderTheRunsLock()
    {
        QFETCH(QString, replaced);
        QFETCH(int, status);
        QFETCH(int, modelRuns);
        QFETCH(QString, parameter);

        const QString folder = makeFolder(QStringLiteral("opt-") + replaced);
        const QString db = folder + QStringLiteral("p.sqlite");
        // CREATE and INSERT print nothing, so an empty string means that the whole setup
        // succeeded.
        QCOMPARE(sql(db,
                     QStringLiteral("CREATE TABLE parm_int (FNAME TEXT, PNAME TEXT, MINIMUM REAL, MAXIMUM REAL, IVAL REAL,"
                                    " STEP REAL, SELECTION INTEGER, alias TEXT, AVAL REAL, error REAL);"
                                    " INSERT INTO parm_int VALUES ('m', 'a', 0, 10, 1, 0.1, 1, 'A', 7, 8);"
                                    " CREATE TABLE results (x REAL, y REAL, sim REAL);"
                                    " INSERT INTO results VALUES (1, 2, NULL), (2, 4, NULL), (3, 6, NULL);")),
                 QString());
        // y = a x; each run notes the value it saw, the first one may take the lock away.
        QFile model(folder + QStringLiteral("model.sh"));
        QVERIFY(model.open(QIODevice::WriteOnly));
        model.write("#!/bin/sh\n"
                    "sqlite3 p.sqlite 'SELECT AVAL FROM parm_int' >> runs.txt\n"
                    "sqlite3 p.sqlite 'UPDATE results SET sim = x * (SELECT AVAL FROM parm_int)'\n");
        // The marker file took limits the swap to the first model run. A file exists at the lock's
        // path again afterwards, so checking for existence alone would not notice.
        if (replaced == QLatin1String("during"))
            model.write("if [ ! -f took ]; then : > took; rm p.sqlite.lock; echo 1 other > p.sqlite.lock; fi\n");
        // Closing flushes the buffered script, which must be complete before the optimizer can
        // start it.
        model.close();
        model.setPermissions(model.permissions() | QFileDevice::ExeOwner);

        RunLock lock;
        QString error;
        QVERIFY2(lock.acquireProject(db, &error), qPrintable(error));
        // Taken before any replacement, so the text passed on describes the file that was really
        // locked.
        const std::optional<common::RunLockFile> lockFile = lock.projectLockFile();
        QVERIFY(lockFile.has_value());
        if (replaced == QLatin1String("before")) {
            QVERIFY(QFile::remove(db + QStringLiteral(".lock")));
            makeFile(db + QStringLiteral(".lock"));
        }

        // The optimizer learns which lock file it depends on from an environment variable, and
        // runs in the project's folder, where the script's relative names resolve.
        const fixture::Ended optimizer = fixture::runProgram(
            {.program = QCoreApplication::applicationDirPath() + QStringLiteral("/optimizer.exe"),
             .arguments = {QStringLiteral("DB=") + db, QStringLiteral("RT=results"), QStringLiteral("CD=1=1"),
                           QStringLiteral("OB=y"), QStringLiteral("OV=?"), QStringLiteral("MO=sim"),
                           QStringLiteral("NX=50"), QStringLiteral("KR=1e-10"), QStringLiteral("RS_t"),
                           QStringLiteral("RF=model.sh"), QStringLiteral("GO")},
             .folder = folder,
             .environment = {QLatin1String(common::RunLockFile::variable) + u'=' + lockFile->text()},
             .timeoutMs = 120000});
        QVERIFY2(optimizer.finished, qPrintable(optimizer.describe()));
        const QString err = QString::fromLocal8Bit(optimizer.err);
        QVERIFY2(optimizer.exitedWith(status), qPrintable(err));

        QFile runs(folder + QStringLiteral("runs.txt"));
        // The table has one row, so each model run appends one line. No runs.txt means that the
        // model never ran, which counts as 0.
        const int ran = runs.open(QIODevice::ReadOnly) ? int(runs.readAll().count('\n')) : 0;
        if (modelRuns >= 0)
            QCOMPARE(ran, modelRuns);
        else
            QVERIFY(ran > 1);
        // Rounding to six places absorbs the fit's tiny remainder, so 2.0000001 reads as 2.0.
        QCOMPARE(sql(db, QStringLiteral("SELECT round(AVAL, 6) || '|' || ifnull(round(error, 6), '') FROM parm_int")),
                 parameter);
        if (status != 0)
            QVERIFY2(err.contains(QStringLiteral("the run's lock file \"%1.lock\" was removed or replaced").arg(db)),
                     qPrintable(err));
    }

    void aLockFileThatCannotBeMadeRefusesTheRun()
    {
        // Even root cannot create a file in a folder that does not exist.
        const QString gone = m_dir.filePath(QStringLiteral("gone/"));
        QString error;
        RunLock lock;
        // Nothing creates the folder gone, so neither lock file has a place to go, and the refusal
        // must leave both locks unheld.
        QVERIFY(!lock.acquire(m_dir.filePath(QStringLiteral("gone/p.sqlite")), gone, &error));
        QVERIFY2(error.contains(QStringLiteral("cannot be created")), qPrintable(error));
        QVERIFY(!lock.holdsProject() && !lock.holdsFolder());
    }
};

// Needs no display, but still creates the application object that the pid and directory calls rely
// on.
QTEST_GUILESS_MAIN(TstRunLock)
#include "tst_runlock.moc"
