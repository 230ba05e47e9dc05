// The program as a calling script starts it.
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include "tests/support/programs.h"
#include "tests/support/sqlscript.h"

// Runs the built program as a child process with given keys and checks its exit status and stderr.
// initTestCase locates the program and fills a small project database, which the later tests share
// through m_db; only the missing-columns test builds its own. The tests pass their arguments to
// start(), which hides the display and platform settings of the calling environment and returns
// the outcome as a Result. Two of the tests are table-driven: their _data slots supply the rows
// that the slots of the same name fetch.
class TstQuorvel : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_tmp;
    QString m_db;
    QString m_program;

    struct Result {
        // Stays -1 until start() fills it; the tests expect 0 or 1, so an unfilled Result matches
        // none of them.
        int status = -1;
        QString out;
        QString err;
    };

    // No display and no platform named anywhere, but `env` ("NAME=value").
    Result start(const QStringList& args, const QStringList& env = {})
    {
        // QT_QPA_PLATFORM is in the unset list and may also come in through env, so the entry from
        // env has to win. If it were dropped, unattendedNeedsNoPlatform would still pass but prove
        // nothing.
        const fixture::Ended end = fixture::runProgram(
            {.program = m_program,
             .arguments = args,
             .environment = env,
             .unset = {QStringLiteral("DISPLAY"), QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("QT_QPA_PLATFORM")},
             .timeoutMs = 60000});
        Result r;
        r.status = end.status();
        r.out = QString::fromLocal8Bit(end.out);
        r.err = QString::fromLocal8Bit(end.err);
        return r;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A failure in this slot makes Qt Test skip the test functions, so none of them runs
        // without a folder, program or database.
        QVERIFY(m_tmp.isValid());
        // The program is expected in the same folder as this test's own executable.
        m_program = QCoreApplication::applicationDirPath() + QStringLiteral("/quorvel");
        QVERIFY2(QFileInfo::exists(m_program), qPrintable(m_program));
        m_db = m_tmp.filePath(QStringLiteral("proj.sqlite"));
        fixture::runSql(
            m_db,
            {QStringLiteral("create table steps(site_id integer, trtmnt_id integer, trtmnt text, state integer)"),
             QStringLiteral("insert into steps values (1,7,'wet',0)"),
             QStringLiteral("create table master_int(FNAME text, site_id integer)")});
    }

    void unattended_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("stderrPart");

        // Lower-case "quit" on purpose: it must count as QUIT, since a start without that key and
        // without a display ends with status 1.
        QTest::newRow("start-up goes through") << QStringList {"DB=@", "MT=steps", "MF=site_id", "quit"} << 0 << "";
        QTest::newRow("missing master table")
            << QStringList {"DB=@", "MT=nope", "QUIT"} << 1 << "Program Stop: master table missing in DB";
        QTest::newRow("database error") << QStringList {"DB=/no/such.sqlite", "QUIT"} << 1 << "Error: ";
        QTest::newRow("empty DB=") << QStringList {"DB=", "MT=steps", "QUIT"} << 1
                                   << "Error: DB= names no project database; give its file, e.g. DB=project.sqlite";
        QTest::newRow("missing template") << QStringList {"DB=@", "RF=absent.bat", "QUIT"} << 1 << "absent.bat";
        QTest::newRow("LINK= no pattern") << QStringList {"DB=@", "MT=steps", "MF=site_id", "LINK=[", "GO", "QUIT"} << 1
                                          << "Error: LINK=[: \"[\" is no wildcard pattern";
        // The value is a list split at the semicolon: "*.nc" is a good pattern, so the message
        // must quote the whole key but blame "x[" alone.
        QTest::newRow("LEAVE= no pattern")
            << QStringList {"DB=@", "MT=steps", "MF=site_id", "LEAVE=*.nc;x[", "GO", "QUIT"} << 1
            << "Error: LEAVE=*.nc;x[: \"x[\" is no wildcard pattern";
        QTest::newRow("no database, nobody to ask") << QStringList {"QUIT"} << 0 << "";
    }

    void unattended()
    {
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(QString, stderrPart);
        // Rows are built without the database path, so they carry "@" for it: "DB=@" becomes "DB="
        // followed by the path in m_db.
        args.replaceInStrings(QStringLiteral("@"), m_db);
        // Headless by itself: no display is set.
        const Result r = start(args);
        QVERIFY2(r.status == status, qPrintable(QString("status %1, stderr: %2").arg(r.status).arg(r.err)));
        // Every string contains the empty string, so a row without an expected message needs a
        // check of its own: no "Error" on stderr.
        if (stderrPart.isEmpty())
            QVERIFY2(!r.err.contains(QStringLiteral("Error")), qPrintable(r.err));
        else
            QVERIFY2(r.err.contains(stderrPart), qPrintable(r.err));
        // Our own messages only, not Qt's about what we asked of it.
        QVERIFY2(!r.err.contains(QStringLiteral("QFSFileEngine")), qPrintable(r.err));
        // Matters for the rows with "[" and "x[": Qt prints a warning of its own when an invalid
        // expression is used for matching.
        QVERIFY2(!r.err.contains(QStringLiteral("QRegularExpression")), qPrintable(r.err));
    }

    void missingColumnsAtStartUp_data()
    {
        QTest::addColumn<bool>("go");
        QTest::addColumn<QString>("error");
        // The treatment list needs its columns; a run needs every column, all named at once.
        QTest::newRow("choosing the control field") << false << "Error: subjects: column trtmnt missing.\n";
        QTest::newRow("GO") << true
                            << "Error: subjects: column trtmnt missing; master_int: column alias missing;"
                               " parm_int: column error missing. Nothing was changed.\n";
    }

    // Each missing column is named with its own table, before anything is written.
    void missingColumnsAtStartUp()
    {
        QFETCH(bool, go);
        QFETCH(QString, error);
        QTemporaryDir dir;
        const QString db = dir.filePath(QStringLiteral("subjects.sqlite"));
        // Each table lacks one column: subjects has trtmnt_id but no trtmnt, master_int has no
        // alias, parm_int no error.
        fixture::runSql(db,
                        {QStringLiteral("create table subjects(subject_id integer, state integer, trtmnt_id integer,"
                                        " restab text, condition text, obs_field text, mod_field text)"),
                         QStringLiteral("insert into subjects values (1, 0, 7, 'res', 'id=$P', 'obs', 'mod')"),
                         QStringLiteral("create table master_int(subject_id integer, FNAME text, PNAME text, MINIMUM real,"
                                        " MAXIMUM real, IVAL real, STEP real, SELECTION integer, aVAL real, error real)"),
                         QStringLiteral("create table parm_int(FNAME text, PNAME text, MINIMUM real, MAXIMUM real,"
                                        " IVAL real, STEP real, SELECTION integer, alias text, AVAL real)")});
        // The file's bytes are kept from before the start, so that any write by the program shows
        // up, not just changed rows.
        QFile file(db);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray before = file.readAll();
        file.close();
        QStringList args {QStringLiteral("DB=") + db, QStringLiteral("MT=subjects"), QStringLiteral("MF=subject_id"),
                          QStringLiteral("QUIT")};
        // GO lands after QUIT here, while the rows of unattended() put it before; the run's column
        // check must come either way.
        if (go)
            args << QStringLiteral("GO");
        const Result r = start(args);
        QCOMPARE(r.status, 1);
        // Compares the whole of stderr, so an extra line, a Qt warning included, fails the test
        // too.
        QCOMPARE(r.err, error);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);
        // A refused start must not leave a lock file beside the database either.
        QVERIFY(!QFileInfo::exists(db + QStringLiteral(".lock")));
    }

    void noDisplayWithoutQuit()
    {
        // Without QUIT the program needs a window; the message must name both ways out, the
        // offscreen platform and the QUIT key.
        const Result r = start({QStringLiteral("DB=") + m_db});
        QCOMPARE(r.status, 1);
        QVERIFY2(r.err.contains(QStringLiteral("QT_QPA_PLATFORM=offscreen")), qPrintable(r.err));
        QVERIFY(r.err.contains(QStringLiteral("QUIT")));
    }

    // QUIT loads no platform plugin: a platform that does not exist is no matter.
    void unattendedNeedsNoPlatform()
    {
        const Result r = start({QStringLiteral("DB=") + m_db, QStringLiteral("MT=steps"), QStringLiteral("MF=site_id"),
                                QStringLiteral("QUIT")},
                               {QStringLiteral("QT_QPA_PLATFORM=nonexistent")});
        QVERIFY2(r.status == 0, qPrintable(r.err));
        QVERIFY2(!r.err.contains(QStringLiteral("platform")), qPrintable(r.err));
    }

    void platformArgumentIsNoKey()
    {
        // -platform names a display of its own and is taken by Qt, not as a key.
        const Result r = start({QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("DB=") + m_db,
                                QStringLiteral("QUIT")});
        QVERIFY2(r.status == 0, qPrintable(r.err));
    }
};

// The guiless main creates a QCoreApplication, enough for applicationDirPath(), so the test itself
// needs no display either.
QTEST_GUILESS_MAIN(TstQuorvel)
#include "tst_quorvel.moc"
