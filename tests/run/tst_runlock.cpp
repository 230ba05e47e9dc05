#include "run/runlock.h"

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

    QString makeFolder(const QString& name)
    {
        QDir(m_dir.path()).mkpath(name);
        return m_dir.filePath(name) + QLatin1Char('/');
    }
    QString makeFile(const QString& path)
    {
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        return path;
    }

    // A child process that takes the locks and then waits to be killed.
    pid_t holdInChild(const QString& db, const QString& folder)
    {
        int ready[2];
        if (::pipe(ready) != 0)
            return -1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            RunLock lock;
            const char c = lock.acquire(db, folder) ? '1' : '0';
            (void)!::write(ready[1], &c, 1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char c = 0;
        (void)!::read(ready[0], &c, 1);
        ::close(ready[0]);
        return c == '1' ? pid : -1;
    }

private slots:
    void secondRunOnProjectOrFolderIsRefusedNamingTheHolder()
    {
        const QString folder = makeFolder(QStringLiteral("a"));
        const QString db = makeFile(folder + QStringLiteral("one.sqlite"));
        const QString other = makeFile(folder + QStringLiteral("two.sqlite"));
        const QString elsewhere = makeFolder(QStringLiteral("b"));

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
        QVERIFY(!second.holdsProject() && !second.holdsFolder());
        QVERIFY2(error.contains(QStringLiteral("The project \"%1\"").arg(db)), qPrintable(error));
        QVERIFY2(error.contains(QStringLiteral("process ") + pid), qPrintable(error));

        // Another project in the same folder: its tmp_*.bat would overwrite the first run's.
        QVERIFY(!second.acquire(other, folder, &error));
        QVERIFY2(error.contains(QStringLiteral("The working folder \"%1\"").arg(folder)), qPrintable(error));
        QVERIFY2(error.contains(QStringLiteral("process ") + pid), qPrintable(error));
        // Refused: the project lock taken on the way is given back.
        QVERIFY(!second.holdsProject());
        RunLock third;
        QVERIFY(third.acquireProject(other, &error));

        // The same project through a symbolic link.
        const QString link = m_dir.filePath(QStringLiteral("link.sqlite"));
        QVERIFY(QFile::link(db, link));
        QVERIFY(!RunLock().acquireProject(link, &error));

        first.release();
        QVERIFY(second.acquire(db, elsewhere, &error));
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
        QVERIFY2(error.contains(QStringLiteral("process %1 on ").arg(child)), qPrintable(error));

        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        QVERIFY2(mine.acquire(db, folder, &error), qPrintable(error));
        QFile holder(folder + QStringLiteral(".quorvel.lock"));
        QVERIFY(holder.open(QIODevice::ReadOnly));
        QVERIFY(holder.readAll().startsWith(QByteArray::number(QCoreApplication::applicationPid()) + ' '));
    }

    void aLockFileThatCannotBeMadeRefusesTheRun()
    {
        // Even root cannot create a file in a folder that does not exist.
        const QString gone = m_dir.filePath(QStringLiteral("gone/"));
        QString error;
        RunLock lock;
        QVERIFY(!lock.acquire(m_dir.filePath(QStringLiteral("gone/p.sqlite")), gone, &error));
        QVERIFY2(error.contains(QStringLiteral("cannot be created")), qPrintable(error));
        QVERIFY(!lock.holdsProject() && !lock.holdsFolder());
    }
};

QTEST_GUILESS_MAIN(TstRunLock)
#include "tst_runlock.moc"
