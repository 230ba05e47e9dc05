// Every file the programs name and write themselves, planted as a symbolic
// link to a file outside the folder (or as a FIFO or a folder): the program
// refuses it with a message naming it, and writes nothing where it leads.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

const QString kSource = QStringLiteral(QUORVEL_SOURCE_DIR);

QString program(const QString& name)
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + name;
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// What stands at `path` itself: "link", "fifo", "folder", "file" or "none".
QString kindAt(const QString& path)
{
    struct stat st {};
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
    QProcess sqlite;
    sqlite.setStandardInputFile(kSource + "/examples/demo/demo.sql");
    sqlite.start(QStringLiteral("sqlite3"), {QStringLiteral("-bail"), folder + "/demo.sqlite"});
    if (!sqlite.waitForFinished() || sqlite.exitCode() != 0)
        return false;
    return QProcess::execute(QStringLiteral("sqlite3"),
                             {folder + "/demo.sqlite", "UPDATE sites SET state = -99 WHERE site_id <> 'S01'"})
        == 0;
}

} // namespace

class TstLinks : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void plantedFileIsRefused_data()
    {
        QTest::addColumn<QString>("tool");  // quorvel, quorvel-report or quorvel-import
        QTest::addColumn<QString>("file");  // planted in the project folder
        QTest::addColumn<QString>("plant"); // link (to a file outside), project (a link to the project), fifo, folder
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("refusal"); // what the message says of it

        const QString link = QStringLiteral("symbolic link");
        const QString notRegular = QStringLiteral("not a regular file");
        QTest::newRow("project lock") << "quorvel"
                                      << "demo.sqlite.lock"
                                      << "link" << 1 << link;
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
    }

    void plantedFileIsRefused()
    {
        QFETCH(QString, tool);
        QFETCH(QString, file);
        QFETCH(QString, plant);
        QFETCH(int, exitCode);
        QFETCH(QString, refusal);

        if (tool == QLatin1String("quorvel-import") && !QFileInfo::exists(program(tool)))
            QSKIP("built without the importer");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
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
        if (plant == QLatin1String("link"))
            QVERIFY(QFile::link(outside, planted));
        else if (plant == QLatin1String("project"))
            QVERIFY(QFile::link(project, planted));
        else if (plant == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(QFile::encodeName(planted).constData(), 0644), 0);
        else
            QVERIFY(QDir().mkdir(planted));
        const QString victim = plant == QLatin1String("project") ? project : outside;
        const QByteArray victimBefore = readAll(victim);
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
        QProcess p;
        p.setWorkingDirectory(folder);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.remove(QStringLiteral("QUORVEL_RUN_ID"));
        p.setProcessEnvironment(env);
        p.start(program(tool), args);
        // A FIFO written to would block for ever.
        const bool ended = p.waitForFinished(120000);
        if (!ended) {
            p.kill();
            p.waitForFinished();
        }
        QVERIFY2(ended, "the program hung on the planted file");
        const QString output = QString::fromLocal8Bit(p.readAllStandardOutput() + p.readAllStandardError());

        QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == exitCode,
                 qPrintable(QStringLiteral("exit %1\n%2").arg(p.exitCode()).arg(output)));
        // The message names the file and says why.
        const QString line = output.split(QLatin1Char('\n')).filter(file).join(QLatin1Char('\n'));
        QVERIFY2(line.contains(refusal), qPrintable(output));
        // Nothing went where the link leads, and what was planted is still there.
        QCOMPARE(readAll(victim), victimBefore);
        QCOMPARE(kindAt(planted), plant == QLatin1String("project") ? QStringLiteral("link") : plant);
        if (plant == QLatin1String("folder"))
            QCOMPARE(QDir(planted).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden), QStringList {});
    }
};

QTEST_GUILESS_MAIN(TstLinks)
#include "tst_links.moc"
