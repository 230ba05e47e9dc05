// The mode a file the programs write ends with, by what stood there before:
// only a file that was ours alone passes its mode on or is written in place.
#include "common/error.h"
#include "common/safefile.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Serves as both owner and group of a planted file. The rows that use it run with effective user 0
// alone, so it differs from the account that does the writing.
constexpr uid_t kOther = 65534;

struct stat statOf(const QString& path)
{
    // Zeroed because the result of lstat is not looked at: with no file there the inode stays 0,
    // which matches no written file, so the "none" rows read as not in place. lstat also shows a
    // symbolic link as itself, so S_ISREG would refuse one.
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

} // namespace

class TstFileModes : public QObject {
    Q_OBJECT
private slots:
    void modeOfTheWrittenFile_data()
    {
        QTest::addColumn<bool>("scratch");    // writeScratchFile, else writeFileReplacing
        QTest::addColumn<QString>("earlier"); // none, ours, other (another account's), linked (ours, a second name)
        QTest::addColumn<int>("earlierMode");
        QTest::addColumn<int>("umask");
        QTest::addColumn<int>("mode");     // of the file written
        QTest::addColumn<bool>("inPlace"); // the earlier file written over, not replaced

        // A scratch file ends as 0600 unless the earlier file was ours, had one name and let
        // nobody else write: 0640 passes its mode on, 0620 and 0666 do not.
        QTest::newRow("scratch, none") << true << "none" << 0 << 022 << 0600 << false;
        QTest::newRow("scratch, ours alone") << true << "ours" << 0640 << 022 << 0640 << true;
        QTest::newRow("scratch, ours but 0666") << true << "ours" << 0666 << 022 << 0600 << false;
        QTest::newRow("scratch, ours but group-writable") << true << "ours" << 0620 << 022 << 0600 << false;
        QTest::newRow("scratch, ours with a second name") << true << "linked" << 0600 << 022 << 0600 << false;
        QTest::newRow("scratch, another account's 0666") << true << "other" << 0666 << 0 << 0600 << false;
        QTest::newRow("scratch, another account's 0600") << true << "other" << 0600 << 022 << 0600 << false;
        // With no mode to inherit, a kept file gets 0666 less the umask: 0666 & ~027 is 0640, 0666
        // & ~022 is 0644. Where 0600 is inherited from our own file, the inode still changes.
        QTest::newRow("kept, none") << false << "none" << 0 << 027 << 0640 << false;
        QTest::newRow("kept, ours alone") << false << "ours" << 0600 << 022 << 0600 << false;
        QTest::newRow("kept, ours but 0666") << false << "ours" << 0666 << 022 << 0644 << false;
        QTest::newRow("kept, another account's 0666") << false << "other" << 0666 << 022 << 0644 << false;
        QTest::newRow("kept, another account's 0604") << false << "other" << 0604 << 027 << 0640 << false;
    }

    void modeOfTheWrittenFile()
    {
        QFETCH(bool, scratch);
        QFETCH(QString, earlier);
        QFETCH(int, earlierMode);
        QFETCH(int, umask);
        QFETCH(int, mode);
        QFETCH(bool, inPlace);
        if (earlier == QLatin1String("other") && ::geteuid() != 0)
            QSKIP("planting another account's file takes root");

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // A folder anyone may write, that keeps each account's files its own.
        QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 01777), 0);
        const QString path = dir.filePath(QStringLiteral("tmp_modcall.bat"));
        const QString second = dir.filePath(QStringLiteral("second name"));
        if (earlier != QLatin1String("none")) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("echo planted\r\n");
            f.close();
            const QByteArray name = QFile::encodeName(path);
            // Set by chmod, as the umask in force would take bits off the mode of a file made by
            // open().
            QCOMPARE(::chmod(name.constData(), mode_t(earlierMode)), 0);
            if (earlier == QLatin1String("other"))
                QCOMPARE(::chown(name.constData(), kOther, kOther), 0);
            if (earlier == QLatin1String("linked"))
                QCOMPARE(::link(name.constData(), QFile::encodeName(second).constData()), 0);
        }
        const struct stat before = statOf(path);

        // The umask belongs to the whole process, so it is changed just around the write. QFAIL
        // returns from the function, hence the restoring in the handler as well.
        const mode_t saved = ::umask(mode_t(umask));
        try {
            if (scratch)
                common::writeScratchFile(path, "call model.bat\r\n");
            else
                common::writeFileReplacing(path, "call model.bat\r\n");
        } catch (const common::Error& e) {
            ::umask(saved);
            QFAIL(e.what());
        }
        ::umask(saved);

        const struct stat after = statOf(path);
        QVERIFY(S_ISREG(after.st_mode));
        QCOMPARE(int(after.st_mode & 07777), mode);
        QCOMPARE(after.st_uid, ::geteuid());
        // The same inode number means the earlier file was written over. That is why before is
        // taken after the planting and ahead of the write.
        QCOMPARE(after.st_ino == before.st_ino, inPlace);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("call model.bat\r\n"));
        // The second name still leads to the planted inode, so its old text shows that the write
        // did not go through the shared file.
        if (earlier == QLatin1String("linked")) {
            QFile other(second);
            QVERIFY(other.open(QIODevice::ReadOnly));
            QCOMPARE(other.readAll(), QByteArray("echo planted\r\n"));
        }
    }
};

QTEST_GUILESS_MAIN(TstFileModes)
#include "tst_filemodes.moc"
