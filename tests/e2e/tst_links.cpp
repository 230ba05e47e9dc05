// Every file the programs name and write themselves, planted as a symbolic
// link to a file outside the folder (or as a FIFO, a folder or a mount point):
// the program refuses it with a message naming it, and writes nothing where it
// leads. A scratch file another account planted is replaced by one of ours
// that only we may write, or refused naming its owner.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/files.h"
#include "tests/support/programs.h"

namespace {

const QString kSource = QStringLiteral(QUORVEL_SOURCE_DIR);

QString program(const QString& name)
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + name;
}

using fixture::readAll;

// What stands at `path` itself: "link", "fifo", "folder", "file" or "none".
QString kindAt(const QString& path)
{
    struct stat st {};
    // lstat() looks at the entry itself, where stat() would follow a link to outside.txt and
    // report a file. A failed lstat() counts as "none" whatever its cause, and what is neither
    // link, FIFO nor folder counts as "file".
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("none");
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("link");
    if (S_ISFIFO(st.st_mode))
        return QStringLiteral("fifo");
    if (S_ISDIR(st.st_mode))
        return QStringLiteral("folder");
    return QStringLiteral("file");
}

// The demo project with only S01 left to run, in `folder`.
bool makeDemo(const QString& folder)
{
    for (const char* f : {"model.bat", "model.sh", "post.bat", "post.sh"}) {
        if (!QFile::copy(kSource + "/examples/demo/" + f, folder + '/' + f))
            return false;
    }
    // The update runs only if the script succeeded. State -99 takes the other sites out of the
    // run, so each test row costs one step at most.
    return fixture::runSqlFile(folder + "/demo.sqlite", kSource + "/examples/demo/demo.sql").exitedWith(0)
        && fixture::runProgram(
               {.program = QStringLiteral("sqlite3"),
                .arguments = {folder + "/demo.sqlite", "UPDATE sites SET state = -99 WHERE site_id <> 'S01'"}})
               .exitedWith(0);
}

} // namespace

// Plants one entry in a demo project, runs a program against it as a child process, and then
// checks the exit code, the message and what is left on disk. plantedFileIsRefused() takes links,
// FIFOs, folders and a mount point, where the file behind the plant must keep its bytes.
// plantedScratchFile() plants a plain file and varies who owns it, who owns the folder and who
// runs, which decides between replacing and refusing. Both take their cases from a _data table,
// and cases that need root are skipped for other users.
class TstLinks : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The exit code tells how much a refusal costs: 1 where the program as a whole reports
    // failure, 3 where the step fails but the run goes on, and 0 where only a record of the SQL is
    // lost.
    void plantedFileIsRefused_data()
    {
        QTest::addColumn<QString>("tool"); // quorvel, quorvel-report or quorvel-import
        QTest::addColumn<QString>("file"); // planted in the project folder
        // link (to a file outside), project (a link to the project), fifo,
        // folder, mount (the file outside bind-mounted over a file there)
        QTest::addColumn<QString>("plant");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("refusal"); // what the message says of it

        const QString link = QStringLiteral("symbolic link");
        const QString notRegular = QStringLiteral("not a regular file");
        QTest::newRow("project lock") << "quorvel"
                                      << "demo.sqlite.lock"
                                      << "link" << 1 << link;
        // A lock written through this link would land in the database itself, so here the project
        // and not outside.txt is the file watched for changes.
        QTest::newRow("project lock to the project") << "quorvel"
                                                     << "demo.sqlite.lock"
                                                     << "project" << 1 << link;
        QTest::newRow("folder lock") << "quorvel"
                                     << ".quorvel.lock"
                                     << "link" << 1 << link;
        QTest::newRow("tmp_opti.bat") << "quorvel"
                                      << "tmp_opti.bat"
                                      << "link" << 1 << link;
        QTest::newRow("tmp_modcall.bat") << "quorvel"
                                         << "tmp_modcall.bat"
                                         << "link" << 1 << link;
        QTest::newRow("tmp_pstcall.bat") << "quorvel"
                                         << "tmp_pstcall.bat"
                                         << "link" << 1 << link;
        // A record that cannot be written costs the step nothing, as before.
        QTest::newRow("update_pres1.sql") << "quorvel"
                                          << "update_pres1.sql"
                                          << "link" << 0 << link;
        QTest::newRow("update_pres2.sql") << "quorvel"
                                          << "update_pres2.sql"
                                          << "link" << 0 << link;
        // optimizer.exe refuses to run: the step fails, the run goes on.
        QTest::newRow("optimizer.log") << "quorvel"
                                       << "optimizer.log"
                                       << "link" << 3 << link;
        QTest::newRow("REPORT=") << "quorvel"
                                 << "report.html"
                                 << "link" << 1 << link;
        QTest::newRow("OUT=") << "quorvel-report"
                              << "report.html"
                              << "link" << 1 << link;
        QTest::newRow("import target") << "quorvel-import"
                                       << "calib.sqlite"
                                       << "link" << 1 << link;
        QTest::newRow("folder lock as FIFO") << "quorvel"
                                             << ".quorvel.lock"
                                             << "fifo" << 1 << notRegular;
        QTest::newRow("tmp_opti.bat as FIFO") << "quorvel"
                                              << "tmp_opti.bat"
                                              << "fifo" << 1 << notRegular;
        QTest::newRow("optimizer.log as folder") << "quorvel"
                                                 << "optimizer.log"
                                                 << "folder" << 3 << notRegular;
        QTest::newRow("OUT= as FIFO") << "quorvel-report"
                                      << "report.html"
                                      << "fifo" << 1 << notRegular;
        // Written in place, it would write where the mount comes from.
        QTest::newRow("tmp_pstcall.bat as a mount point") << "quorvel"
                                                          << "tmp_pstcall.bat"
                                                          << "mount" << 1 << "is a mount point";
    }

    void plantedFileIsRefused()
    {
        QFETCH(QString, tool);
        QFETCH(QString, file);
        QFETCH(QString, plant);
        QFETCH(int, exitCode);
        QFETCH(QString, refusal);

        // Only the importer may be absent from a build; if one of the other tools is missing, the
        // test must fail and not be skipped.
        if (tool == QLatin1String("quorvel-import") && !QFileInfo::exists(program(tool)))
            QSKIP("built without the importer");
        if (plant == QLatin1String("mount") && ::geteuid() != 0)
            QSKIP("a bind mount takes root");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The project gets a subfolder, so that outside.txt lies beyond it and is still removed
        // together with the temporary folder.
        const QString folder = dir.filePath(QStringLiteral("project"));
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(makeDemo(folder));
        const QString project = folder + QStringLiteral("/demo.sqlite");
        const QString outside = dir.filePath(QStringLiteral("outside.txt"));
        {
            QFile f(outside);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("another account's file\n");
        }

        const QString planted = folder + QLatin1Char('/') + file;
        // A bind mount needs an existing file to cover, so "mount" creates an empty one, which the
        // temporary QFile closes at once. The words link, fifo and folder are also those kindAt()
        // returns, which the check at the end relies on.
        if (plant == QLatin1String("link"))
            QVERIFY(QFile::link(outside, planted));
        else if (plant == QLatin1String("project"))
            QVERIFY(QFile::link(project, planted));
        else if (plant == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(QFile::encodeName(planted).constData(), 0644), 0);
        else if (plant == QLatin1String("mount"))
            QVERIFY(QFile(planted).open(QIODevice::WriteOnly));
        else
            QVERIFY(QDir().mkdir(planted));
        const QString victim = plant == QLatin1String("project") ? project : outside;
        const QByteArray victimBefore = readAll(victim);
        // An empty victim could be truncated without any difference in its bytes, so it must hold
        // something.
        QVERIFY(!victimBefore.isEmpty());

        QStringList args;
        if (tool == QLatin1String("quorvel")) {
            args << "DB=" + project << "MT=sites"
                 << "MF=site_id"
                 << "PF=post.bat"
                 << "GO"
                 << "QUIT";
            if (file == QLatin1String("report.html"))
                args << "REPORT=report.html";
        } else if (tool == QLatin1String("quorvel-report")) {
            args << "DB=" + project << "MT=sites"
                 << "MF=site_id"
                 << "OUT=report.html";
        } else {
            const QString mdb = QStringLiteral(QUORVEL_TEST_DATA_DIR) + "/access/calib_project.mdb";
            args << "--force" << mdb << planted;
        }
        // The limit of 120000 ms turns a write that blocks on a FIFO into an unfinished run; with
        // no limit the test would hang along with the program.
        fixture::Program run {.folder = folder,
                              .environment = {QStringLiteral("QT_QPA_PLATFORM=offscreen")},
                              .unset = {QStringLiteral("QUORVEL_RUN_ID")},
                              .timeoutMs = 120000};
        if (plant == QLatin1String("mount")) {
            // In a mount namespace of its own, gone with the program.
            run.program = QStringLiteral("unshare");
            // After the script, sh takes outside as $0, planted as $1 and the program with its
            // arguments from $2 on. The mount uses the first two; shift then drops planted, so
            // "$@" is just the program and its arguments. Through exec the program takes the
            // shell's place, and its exit code is the one checked below. Private propagation keeps
            // the mount from showing up outside the new namespace.
            run.arguments = QStringList {"--mount",    "--propagation",
                                         "private",    "sh",
                                         "-c",         "mount --bind \"$0\" \"$1\" && shift && exec \"$@\"",
                                         outside,      planted,
                                         program(tool)}
                + args;
        } else {
            run.program = program(tool);
            run.arguments = args;
        }
        const fixture::Ended p = fixture::runProgram(run);
        // A FIFO written to would block for ever.
        QVERIFY2(p.finished, "the program hung on the planted file");
        const QString output = QString::fromLocal8Bit(p.out + p.err);

        QVERIFY2(p.exitedWith(exitCode), qPrintable(QStringLiteral("exit %1\n%2").arg(p.exitCode).arg(output)));
        // The message names the file and says why.
        const QString line = output.split(QLatin1Char('\n')).filter(file).join(QLatin1Char('\n'));
        // Only output lines with the planted file's name are searched, so a refusal of some other
        // file does not pass for this one.
        QVERIFY2(line.contains(refusal), qPrintable(output));
        // Nothing went where the link leads, and what was planted is still there.
        QCOMPARE(readAll(victim), victimBefore);
        // The mount went away with its namespace, so the test sees the plain file beneath it, and
        // a link to the project is a link like any other. The remaining plants carry the names
        // kindAt() gives them.
        QCOMPARE(kindAt(planted),
                 plant == QLatin1String("project")     ? QStringLiteral("link")
                     : plant == QLatin1String("mount") ? QStringLiteral("file")
                                                       : plant);
        // Hidden entries count as well, so a log or temporary file put inside the folder would
        // show.
        if (plant == QLatin1String("folder"))
            QCOMPARE(QDir(planted).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden), QStringList {});
    }

    // tmp_modcall.bat planted by another account (which could append a line
    // that then runs as us), or an earlier one of ours that others may write.
    void plantedScratchFile_data()
    {
        QTest::addColumn<uint>("folderOwner");
        QTest::addColumn<int>("folderMode");
        QTest::addColumn<uint>("plantOwner");
        QTest::addColumn<uint>("runAs");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<int>("mode"); // afterwards; 0 when refused

        // Ids other than root's: the user who runs the program and the one who plants the file,
        // with 65533 as the folder's owner in the last row. They go to chown() and setpriv as
        // plain numbers.
        const uint user = 65532;
        const uint other = 65534;
        // Mode 01777 is the sticky bit over full access for all: anyone may create files there,
        // but only a file's owner, the folder's owner or root may remove or rename them. So 65532
        // can replace the file of 65534 in a folder of its own, but not in the folder of 65533,
        // where the run must end with 1.
        QTest::newRow("another account's, in a sticky folder of ours") << user << 01777 << other << user << 0 << 0600;
        QTest::newRow("another account's, run as root") << 0u << 01777 << other << 0u << 0 << 0600;
        QTest::newRow("our own, writable by others") << user << 0755 << user << user << 0 << 0600;
        // Only its owner may replace it there: the run stops before the step.
        QTest::newRow("another account's, in a sticky folder of a third") << 65533u << 01777 << other << user << 1 << 0;
    }

    void plantedScratchFile()
    {
        QFETCH(uint, folderOwner);
        QFETCH(int, folderMode);
        QFETCH(uint, plantOwner);
        QFETCH(uint, runAs);
        QFETCH(int, exitCode);
        QFETCH(int, mode);
        if (::geteuid() != 0)
            QSKIP("planting another account's files takes root");

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // QTemporaryDir makes its folder accessible to its owner alone, so an unprivileged runAs
        // could not pass through it to the project without this.
        QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        const QString folder = dir.filePath(QStringLiteral("project"));
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(makeDemo(folder));
        // The project files are handed over before the plant is made, so that tmp_modcall.bat gets
        // an owner of its own while runAs can still write the database.
        for (const QString& f : QDir(folder).entryList(QDir::Files))
            QCOMPARE(::chown(QFile::encodeName(folder + '/' + f).constData(), runAs, runAs), 0);
        const QByteArray folderName = QFile::encodeName(folder);
        QCOMPARE(::chown(folderName.constData(), folderOwner, folderOwner), 0);
        QCOMPARE(::chmod(folderName.constData(), mode_t(folderMode)), 0);
        const QString planted = folder + QStringLiteral("/tmp_modcall.bat");
        {
            QFile f(planted);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("echo planted\r\n");
        }
        QCOMPARE(::chown(QFile::encodeName(planted).constData(), plantOwner, plantOwner), 0);
        QCOMPARE(::chmod(QFile::encodeName(planted).constData(), 0666), 0);

        QStringList args {"DB=" + folder + "/demo.sqlite", "MT=sites", "MF=site_id", "PF=post.bat", "GO", "QUIT"};
        fixture::Program run {
            .folder = folder,
            .environment = {QStringLiteral("QT_QPA_PLATFORM=offscreen"), QStringLiteral("HOME=") + folder},
            .unset = {QStringLiteral("QUORVEL_RUN_ID")},
            .timeoutMs = 120000};
        if (runAs != 0) {
            // setpriv changes both ids and clears the supplementary groups, so that root's groups
            // grant the program nothing. It then runs quorvel in its own place, and the exit code
            // is quorvel's.
            run.program = QStringLiteral("setpriv");
            run.arguments = QStringList {QStringLiteral("--reuid=%1").arg(runAs), QStringLiteral("--regid=%1").arg(runAs),
                                         "--clear-groups", program(QStringLiteral("quorvel"))}
                + args;
        } else {
            run.program = program(QStringLiteral("quorvel"));
            run.arguments = args;
        }
        const fixture::Ended p = fixture::runProgram(run);
        QVERIFY2(p.finished, qPrintable(p.describe()));
        const QString output = QString::fromLocal8Bit(p.out + p.err);
        QVERIFY2(p.exitedWith(exitCode), qPrintable(QStringLiteral("exit %1\n%2").arg(p.exitCode).arg(output)));

        struct stat st {};
        QCOMPARE(::lstat(QFile::encodeName(planted).constData(), &st), 0);
        if (exitCode != 0) {
            // Named with its owner; left as it was, and no step ran.
            QVERIFY2(output.contains(QStringLiteral("tmp_modcall.bat")) && output.contains(QStringLiteral("uid 65534")),
                     qPrintable(output));
            QCOMPARE(readAll(planted), QByteArray("echo planted\r\n"));
            QCOMPARE(st.st_uid, uid_t(plantOwner));
            // A finished step logs how many parameter records it saved, so the absence of that
            // word shows that no step got so far.
            QVERIFY2(!output.contains(QStringLiteral("saved")), qPrintable(output));
            return;
        }
        QCOMPARE(st.st_uid, uid_t(runAs));
        // The mask drops the file type and keeps the permission, set-id and sticky bits: for a
        // regular file 0100600 & 07777 is 0600.
        QCOMPARE(int(st.st_mode & 07777), mode);
        // The old line must be gone too: a new owner and mode alone would still leave it in the
        // batch file to be run.
        QVERIFY(!readAll(planted).contains("planted"));
    }
};

QTEST_GUILESS_MAIN(TstLinks)
#include "tst_links.moc"
