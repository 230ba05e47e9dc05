// Whole runs of quorvel-parallel with the real quorvel, batch interpreter and
// optimizer: the project it leaves equals a sequential run's, on this machine
// and on a one-node Slurm cluster brought up here; failed, killed and
// cancelled slices; merging twice; resuming after the list changed; the files
// the steps wrote in their slices; a set-up on a full disk; planted links.
#include <QCoreApplication>
#include <QDir>
#include <QJsonObject>
#include <QJsonDocument>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include "tests/support/closedoutput.h"
#include "tests/support/files.h"
#include "tests/support/programs.h"
#include "tests/support/sqlscript.h"

#include <csignal>
#include <unistd.h>

namespace {

const QString kData = QStringLiteral(QUORVEL_TEST_DATA_DIR) + QStringLiteral("/parallel");

QString program(const QString& name)
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + name;
}

struct Outcome {
    int exitCode = -1;
    QStringList out;
    QString errors;
};

// `name` from bin/ in `folder`, headless, with none of the fixtures' switches
// but those in `extra`.
fixture::Program programIn(const QString& folder, const QString& name, const QStringList& args,
                           const QMap<QString, QString>& extra = {})
{
    fixture::Program p {.program = program(name), .arguments = args, .folder = folder, .timeoutMs = 400000};
    for (const char* variable :
         {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QUORVEL_RUN_ID", "PARALLEL_TEST_FAIL",
          "PARALLEL_TEST_SLEEP", "PARALLEL_TEST_KILL", "PARALLEL_TEST_CLASH", "PARALLEL_TEST_SQL", "PARALLEL_TEST_DB"})
        p.unset << QLatin1String(variable);
    for (auto it = extra.begin(); it != extra.end(); ++it)
        p.environment << it.key() + u'=' + it.value();
    return p;
}

void startIn(process::Process& p, const QString& folder, const QString& name, const QStringList& args,
             const QMap<QString, QString>& env)
{
    fixture::prepareProgram(p, programIn(folder, name, args, env));
    QVERIFY2(p.start(), qPrintable(p.errorString()));
}

Outcome outcome(const fixture::Ended& end)
{
    Outcome o;
    if (!end.finished)
        o.errors = QStringLiteral("did not end in time\n");
    o.exitCode = end.status();
    o.out = QString::fromUtf8(end.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    o.errors += QString::fromUtf8(end.err);
    return o;
}

Outcome finish(process::Process& p, int timeoutMs = 400000)
{
    fixture::Ended end;
    end.started = true;
    end.finished = p.waitForFinished(timeoutMs);
    if (!end.finished) {
        p.kill();
        p.waitForFinished();
    }
    end.crashed = p.exitStatus() == process::Process::ExitStatus::CrashExit;
    end.exitCode = end.crashed ? -1 : p.exitCode();
    end.out = p.readAllStandardOutput();
    end.err = p.readAllStandardError();
    return outcome(end);
}

Outcome runIn(const QString& folder, const QString& name, const QStringList& args, const QMap<QString, QString>& env = {})
{
    return outcome(fixture::runProgram(programIn(folder, name, args, env)));
}

// A fresh project in `folder`: the database and the model files.
QString makeProject(const QString& folder)
{
    const QString db = folder + QStringLiteral("/project.sqlite");
    for (const char* f : {"model.bat", "model.sh", "post.bat", "post.sh"})
        QFile::copy(kData + QLatin1Char('/') + QLatin1String(f), folder + QLatin1Char('/') + QLatin1String(f));
    fixture::runSqlFile(db, kData + QStringLiteral("/project.sql"));
    return db;
}

const QStringList kKeys {QStringLiteral("MT=sites"), QStringLiteral("MF=site_id"), QStringLiteral("RF=model.bat")};

// Every value as type and exact text (doubles to 17 digits, which round-trip).
QString exact(const QVariant& v)
{
    if (v.isNull())
        return QStringLiteral("null");
    if (v.typeId() == QMetaType::Double)
        return QStringLiteral("r:") + QString::number(v.toDouble(), 'g', 17);
    return QString::fromLatin1(v.typeName()) + QLatin1Char(':') + v.toString();
}

QStringList rows(const QString& db, const QString& sql)
{
    QStringList out;
    QString error;
    for (const QVariantList& row : fixture::sqlRows(db, sql, &error)) {
        QStringList cells;
        for (const QVariant& v : row)
            cells << exact(v);
        out << cells.join(QLatin1Char('|'));
    }
    if (!error.isEmpty())
        out << QStringLiteral("error: ") + error;
    return out;
}

// What a run changes in the project: fitted values and errors, states, result
// rows, what each fit tells of its parameters.
struct Snapshot {
    QStringList values, states, results, estimates, correlations;
};

Snapshot snapshot(const QString& db)
{
    return {
        rows(db, QStringLiteral("SELECT rowid, site_id, PNAME, aVAL, error FROM master_int ORDER BY rowid")),
        rows(db, QStringLiteral("SELECT rowid, site_id, state FROM sites ORDER BY rowid")),
        rows(db, QStringLiteral("SELECT rowid, * FROM results ORDER BY rowid")),
        rows(db,
             QStringLiteral(
                 "SELECT e.step_id, parameter, value, std_error, ci_low, ci_high, sensitivity, flags, condition_number"
                 " FROM quorvel_estimates e JOIN quorvel_steps s USING (run_id, step_id)"
                 " WHERE s.saved ORDER BY e.step_id, parameter")),
        rows(db,
             QStringLiteral(
                 "SELECT c.step_id, parameter_1, parameter_2, r FROM quorvel_correlations c"
                 " JOIN quorvel_steps s USING (run_id, step_id) WHERE s.saved ORDER BY c.step_id, parameter_1, parameter_2"))};
}

void compareSnapshots(const Snapshot& got, const Snapshot& expected)
{
    QCOMPARE(got.values, expected.values);
    QCOMPARE(got.states, expected.states);
    QCOMPARE(got.results, expected.results);
    QVERIFY(!expected.estimates.isEmpty() && !expected.correlations.isEmpty());
    QCOMPARE(got.estimates, expected.estimates);
    QCOMPARE(got.correlations, expected.correlations);
}

QString lastRunId(const QString& db)
{
    const QList<QVariantList> r = fixture::sqlRows(
        db, QStringLiteral("SELECT run_id FROM quorvel_runs ORDER BY started DESC, run_id DESC LIMIT 1"));
    return r.isEmpty() ? QString() : r.first().first().toString();
}

QStringList slicesLeft(const QString& db)
{
    return QDir(db + QStringLiteral(".slices")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
}

QByteArray contents(const QString& path)
{
    return fixture::readAll(path, "(missing)");
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QVERIFY2(fixture::writeFile(path, bytes), qPrintable(path));
}

// Waits until a run started in `p` reports its first saved step.
void waitForFirstSaved(process::Process& p)
{
    QString seen;
    QElapsedTimer clock;
    clock.start();
    bool ended = false;
    while (!seen.contains(QStringLiteral(" saved; ")) && clock.elapsed() < 300000 && !ended) {
        ended = p.waitForEnd(200);
        seen += QString::fromUtf8(p.readAllStandardError());
    }
    QVERIFY2(seen.contains(QStringLiteral(" saved; ")), qPrintable(seen));
}

// Processes whose command line names a file under `path`.
QStringList processesUnder(const QString& path)
{
    QStringList found;
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (pid.toInt() > 0 && cmd.open(QIODevice::ReadOnly) && cmd.readAll().contains(path.toUtf8()))
            found << pid;
    }
    return found;
}

} // namespace

class TstParallelRun : public QObject {
    Q_OBJECT

    QMap<QString, Snapshot> m_sequential; // by PARALLEL_TEST_FAIL
    QString m_cluster;                    // the Slurm cluster's folder while up
    QTemporaryDir m_clusterDir;

    // The project after an ordinary sequential run, with the same model failures.
    Snapshot sequential(const QString& failingSite = QString())
    {
        if (!m_sequential.contains(failingSite)) {
            QTemporaryDir dir;
            const QString db = makeProject(dir.path());
            QMap<QString, QString> env;
            if (!failingSite.isEmpty())
                env.insert(QStringLiteral("PARALLEL_TEST_FAIL"), failingSite);
            const Outcome o = runIn(dir.path(), QStringLiteral("quorvel"),
                                    QStringList {QStringLiteral("DB=") + db} + kKeys + QStringList {"GO", "QUIT"}, env);
            if (o.exitCode != (failingSite.isEmpty() ? 0 : 3))
                qWarning() << "sequential run:" << o.exitCode << o.errors;
            m_sequential.insert(failingSite, snapshot(db));
        }
        return m_sequential.value(failingSite);
    }

    // A sequential run of a fresh project changed by `change` first.
    Snapshot sequentialAfter(const QString& change)
    {
        QTemporaryDir dir;
        const QString db = makeProject(dir.path());
        fixture::runSql(db, change.split(QLatin1Char(';'), Qt::SkipEmptyParts));
        const Outcome o = runIn(dir.path(), QStringLiteral("quorvel"),
                                QStringList {QStringLiteral("DB=") + db} + kKeys + QStringList {"GO", "QUIT"});
        if (o.exitCode != 0)
            qWarning() << "sequential run:" << o.exitCode << o.errors;
        return snapshot(db);
    }

    void startCluster()
    {
        if (!m_cluster.isEmpty())
            return;
        const fixture::Ended p = fixture::runProgram(
            {.program = QStringLiteral("sh"),
             .arguments = {QStringLiteral(QUORVEL_SLURM_CLUSTER), QStringLiteral("start"), m_clusterDir.path(),
                           QStringLiteral("2")},
             .timeoutMs = 60000});
        QVERIFY2(p.exitedWith(0), qPrintable(p.describe()));
        m_cluster = m_clusterDir.path();
        qputenv("SLURM_CONF", QFile::encodeName(m_cluster + QStringLiteral("/slurm.conf")));
    }

private Q_SLOTS:
    void cleanupTestCase()
    {
        if (!m_cluster.isEmpty())
            fixture::runProgram({.program = QStringLiteral("sh"),
                                 .arguments = {QStringLiteral(QUORVEL_SLURM_CLUSTER), QStringLiteral("stop"), m_cluster}});
    }

    // The project equals a sequential run's; every model opened its own
    // slice's copy by the project's file name.
    void localRunEqualsSequential()
    {
        QTemporaryDir dir;
        const QString db = makeProject(dir.path());
        const Outcome o = runIn(dir.path(), QStringLiteral("quorvel-parallel"),
                                QStringList {QStringLiteral("DB=") + db} + kKeys
                                    + QStringList {"JOBS=2", "SLICES=3", "KEEP=YES"});
        QVERIFY2(o.exitCode == 0, qPrintable(o.errors));
        QCOMPARE(o.out.last(), QStringLiteral("list finished"));
        QVERIFY2(o.errors.contains(QStringLiteral("/6 done, 0 failed")), qPrintable(o.errors));
        QVERIFY2(o.errors.contains(QRegularExpression(QStringLiteral("\\nS01 saved; \\d/6 done"))), qPrintable(o.errors));
        compareSnapshots(snapshot(db), sequential());

        const QString run = lastRunId(db);
        QCOMPARE(rows(db, QStringLiteral("SELECT count(*), sum(saved) FROM quorvel_steps WHERE run_id = '%1'").arg(run)),
                 QStringList {"qlonglong:6|qlonglong:6"});
        QCOMPARE(rows(db, QStringLiteral("SELECT outcome FROM quorvel_runs WHERE run_id = '%1'").arg(run)),
                 QStringList {"QString:finished"});
        // Slices 000..002 take every third of S01 S02 S04 S05 S06 S07 (S03 is skipped).
        const QStringList expected {"S01,S05", "S02,S06", "S04,S07"};
        for (int s = 0; s < 3; ++s) {
            const QString copy = QStringLiteral("%1.slices/%2/slice-00%3/project.sqlite").arg(db, run).arg(s);
            QCOMPARE(rows(copy,
                          QStringLiteral("SELECT group_concat(site_id) FROM (SELECT DISTINCT site_id FROM results"
                                         " WHERE sim IS NOT NULL ORDER BY site_id)")),
                     QStringList {"QString:" + expected[s]});
        }
        // Kept after a complete merge; merging again finds nothing to do.
        const Outcome again = runIn(dir.path(), QStringLiteral("quorvel-parallel"),
                                    QStringList {QStringLiteral("DB=") + db} + kKeys + QStringList {"MERGE"});
        QCOMPARE(again.exitCode, 0);
        QCOMPARE(again.out, QStringList {"nothing to merge"});
        compareSnapshots(snapshot(db), sequential());
    }

    // `quorvel-parallel … | head -1`, for either stream: the run goes on to
    // its end, merges every slice and records its outcome.
    void closedOutputEndsNothing_data()
    {
        QTest::addColumn<int>("closedFd");
        QTest::newRow("standard output") << 1;
        QTest::newRow("standard error") << 2;
    }
    void closedOutputEndsNothing()
    {
        QFETCH(int, closedFd);
        QTemporaryDir dir;
        const QString db = makeProject(dir.path());
        const fixture::ClosedOutputEnd end = fixture::runWithClosedOutput(
            programIn(dir.path(), QStringLiteral("quorvel-parallel"),
                      QStringList {QStringLiteral("DB=") + db} + kKeys + QStringList {"JOBS=2"}),
            closedFd);
        QVERIFY2(end.exited && end.status == 0,
                 qPrintable(QStringLiteral("%1 %2\n%3")
                                .arg(end.exited ? "exit" : "signal")
                                .arg(end.status)
                                .arg(QString::fromUtf8(end.kept))));
        compareSnapshots(snapshot(db), sequential());
        QCOMPARE(rows(db, QStringLiteral("SELECT outcome FROM quorvel_runs WHERE run_id = '%1'").arg(lastRunId(db))),
                 QStringList {"QString:finished"});
        QVERIFY2(end.kept.contains(closedFd == 1 ? "/6 done, 0 failed" : "list finished"), end.kept.constData());
    }

    // A failing step leaves its values and state alone, is listed, and the run
    // ends with status 3; the rest equals the sequential run. A model that
    // rewrote its step's condition in its slice (so that the merge would
    // replace every site's results) fails its step the same way.
    void failingStep_data()
    {
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("value");
        QTest::newRow("model fails") << "PARALLEL_TEST_FAIL"
                                     << "S04";
        QTest::newRow("model widens its condition") << "PARALLEL_TEST_SQL"
                                                    << "S04:UPDATE sites SET condition = '1=1' WHERE site_id = 'S04'";
    }
    void failingStep()
    {
        QFETCH(QString, variable);
        QFETCH(QString, value);
        QTemporaryDir dir;
        const QString db = makeProject(dir.path());
        const Snapshot before = snapshot(db);
        const Outcome o = runIn(dir.path(), QStringLiteral("quorvel-parallel"),
                                QStringList {QStringLiteral("DB=") + db} + kKeys + QStringList {"JOBS=2"},
                                {{variable, value}});
        QCOMPARE(o.exitCode, 3);
        QCOMPARE(o.out.last(), QStringLiteral("list finished; 1 of 6 steps failed: S04"));
        QVERIFY2(o.errors.contains(QStringLiteral("S04 failed")), qPrintable(o.errors));
        const Snapshot got = snapshot(db);
        const Snapshot expected = sequential(QStringLiteral("S04"));
        QCOMPARE(got.values, expected.values);
        QCOMPARE(got.results, expected.results);
        // The sequential run leaves S04 in work (-1); the merge leaves it as it was.
        QStringList states = expected.states;
        states[3] = before.states[3]; // S04
        QCOMPARE(got.states, states);
        QCOMPARE(rows(db, QStringLiteral("SELECT saved, reason IS NOT NULL FROM quorvel_steps WHERE step_id = 'S04'")),
                 QStringList {"qlonglong:0|qlonglong:1"});
        QVERIFY(slicesLeft(db).isEmpty());
    }

    // REPORT=: the report is written from the merged project when the run ends.
    void reportAfterRun()
    {
        QTemporaryDir dir;
        const QString db = makeProject(dir.path());
        const QString report = dir.filePath(QStringLiteral("report.html"));
        const Outcome o = runIn(dir.path(), QStringLiteral("quorvel-parallel"),
                                QStringList {QStringLiteral("DB=") + db} + kKeys
                                    + QStringList {"JOBS=2", QStringLiteral("REPORT=") + report});
        QVERIFY2(o.exitCode == 0, qPrintable(o.errors));
        QVERIFY(o.out.contains(QStringLiteral("list finished")));
        QCOMPARE(o.out.last(), QStringLiteral("report written: ") + report);
        QFile file(report);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString html = QString::fromUtf8(file.readAll());
        for (const char* site : {"S01", "S02", "S04", "S05", "S06", "S07"})
            QVERIFY2(html.contains(QLatin1String(site)), site);
    }

    // A slice killed halfway: its finished steps are merged, merging twice
    // changes nothing more (a write killed halfway in its copy included), and
    // the next run runs only the rest.
    void killedSliceThenResumed()
    {
        QTemporaryDir dir;
        const QString db = makeProject(dir.path());
        const QString trigger = dir.path() + QStringLiteral("/kill-once");
        QFile(trigger).open(QIODevice::WriteOnly);
        const Outcome o = runIn(dir.path(), QStringLiteral("quorvel-parallel"),
                                QStringList {QStringLiteral("DB=") + db} + kKeys + QStringList {"JOBS=2", "SLICES=2"},
                                {{QStringLiteral("PARALLEL_TEST_KILL"), trigger + QStringLiteral(":S06")}});
        // Slice 0 runs S01, S04, S06 and dies at S06; slice 1 runs S02, S05, S07.
        QVERIFY2(o.exitCode == 3, qPrintable(o.errors));
        QVERIFY2(o.out.last().startsWith(QStringLiteral("list finished; ")), qPrintable(o.out.join('\n')));
        QVERIFY(o.out.last().contains(QStringLiteral("S06")));
        QCOMPARE(slicesLeft(db).size(), 1);
        const QString run = lastRunId(db);
        const QStringList savedFirst = rows(
            db,
            QStringLiteral("SELECT step_id FROM quorvel_steps WHERE run_id = '%1' AND saved = 1 ORDER BY step_id").arg(run));
        QVERIFY(savedFirst.contains(QStringLiteral("QString:S02")));
        QVERIFY(!savedFirst.contains(QStringLiteral("QString:S06")));

        // A writer killed in the middle of a transaction leaves a hot journal in
        // the dead slice's copy, which a read-only connection cannot read past.
        const QString copy = db + QStringLiteral(".slices/") + slicesLeft(db).first()
            + QStringLiteral("/slice-000/project.sqlite");
        fixture::leaveInterruptedWrite(copy);

        const Snapshot merged = snapshot(db);
        for (int i = 0; i < 2; ++i) {
            const Outcome m = runIn(dir.path(), QStringLiteral("quorvel-parallel"),
                                    QStringList {QStringLiteral("DB=") + db} + kKeys + QStringList {"MERGE"});
            QCOMPARE(m.exitCode, 3);
            QVERIFY2(m.errors.contains(QStringLiteral("(0 merged now)")), qPrintable(m.errors));
            compareSnapshots(snapshot(db), merged);
        }

        const Outcome resumed = runIn(dir.path(), QStringLiteral("quorvel-parallel"),
                                      QStringList {QStringLiteral("DB=") + db} + kKeys + QStringList {"JOBS=2"});
        QVERIFY2(resumed.exitCode == 0, qPrintable(resumed.errors));
        QVERIFY2(resumed.errors.contains(QStringLiteral("was interrupted")), qPrintable(resumed.errors));
        compareSnapshots(snapshot(db), sequential());
        const QString second = lastRunId(db);
        QVERIFY(second != run);
        // Only the steps the first run did not save ran again.
        const QStringList ranAgain = rows(
            db, QStringLiteral("SELECT step_id FROM quorvel_steps WHERE run_id = '%1' ORDER BY step_id").arg(second));
        QCOMPARE(ranAgain.size() + savedFirst.size(), 6);
        for (const QString& id : savedFirst)
            QVERIFY(!ranAgain.contains(id));
        QVERIFY(slicesLeft(db).isEmpty());
    }

    // SIGINT ends the slices (no process of theirs is left), merges what
    // finished and exits 130; the next run completes the list.
    void cancelled()
    {
        QTemporaryDir dir;
        const QString db = makeProject(dir.path());
        process::Process p;
        startIn(p, dir.path(), QStringLiteral("quorvel-parallel"),
                QStringList {QStringLiteral("DB=") + db} + kKeys + QStringList {"JOBS=2"},
                {{QStringLiteral("PARALLEL_TEST_SLEEP"), QStringLiteral("0.2")}});
        waitForFirstSaved(p);
        ::kill(pid_t(p.processId()), SIGINT);
        const Outcome o = finish(p, 120000);
        QCOMPARE(o.exitCode, 130);
        QVERIFY(processesUnder(db + QStringLiteral(".slices")).isEmpty());
        QVERIFY(o.out.last().startsWith(QStringLiteral("list finished; ")));
        QCOMPARE(rows(db, QStringLiteral("SELECT outcome FROM quorvel_runs WHERE run_id = '%1'").arg(lastRunId(db))),
                 QStringList {"QString:cancelled"});

        const Outcome resumed = runIn(dir.path(), QStringLiteral("quorvel-parallel"),
                                      QStringList {QStringLiteral("DB=") + db} + kKeys + QStringList {"JOBS=2"});
        QVERIFY2(resumed.exitCode == 0, qPrintable(resumed.errors));
        compareSnapshots(snapshot(db), sequential());
    }

    // A run refused while another holds the project, and a bad key, change nothing.
    void refusals()
    {
        QTemporaryDir dir;
        const QString db = makeProject(dir.path());
        const Snapshot before = snapshot(db);
        const Outcome bad = runIn(dir.path(), QStringLiteral("quorvel-parallel"),
                                  QStringList {QStringLiteral("DB=") + db} + kKeys + QStringList {"JOBS=many"});
        QCOMPARE(bad.exitCode, 1);
        QVERIFY(bad.errors.contains(QStringLiteral("JOBS must be a positive whole number")));
        const Outcome pattern = runIn(dir.path(), QStringLiteral("quorvel-parallel"),
                                      QStringList {QStringLiteral("DB=") + db} + kKeys + QStringList {"LINK=["});
        QCOMPARE(pattern.exitCode, 1);
        QVERIFY2(pattern.errors.contains(QStringLiteral("LINK=[: \"[\" is no wildcard pattern"))
                     && !pattern.errors.contains(QStringLiteral("QRegularExpression")),
                 qPrintable(pattern.errors));
        const Outcome table = runIn(dir.path(), QStringLiteral("quorvel-parallel"),
                                    {QStringLiteral("DB=") + db, "MT=nosuch", "MF=site_id"});
        QCOMPARE(table.exitCode, 1);
        QVERIFY2(table.errors.contains(QStringLiteral("master table missing in DB")), qPrintable(table.errors));
        // Another run holds the project.
        process::Process holder;
        fixture::prepareProgram(
            holder,
            {.program = QStringLiteral("flock"),
             .arguments = {db + QStringLiteral(".lock"), QStringLiteral("sleep"), QStringLiteral("30")}});
        QVERIFY2(holder.start(), qPrintable(holder.errorString()));
        QThread::msleep(300);
        const Outcome locked = runIn(dir.path(), QStringLiteral("quorvel-parallel"),
                                     QStringList {QStringLiteral("DB=") + db} + kKeys);
        holder.kill();
        holder.waitForFinished();
        QCOMPARE(locked.exitCode, 1);
        QVERIFY2(locked.errors.contains(QStringLiteral("project.sqlite")), qPrintable(locked.errors));
        compareSnapshots(snapshot(db), before);
        QVERIFY(!QFileInfo::exists(db + QStringLiteral(".slices")));

        // A run id that would name a folder elsewhere: refused before the lock
        // file or any slice folder is made.
        QVERIFY(QFile::remove(db + QStringLiteral(".lock")));
        const Outcome runId = runIn(dir.path(), QStringLiteral("quorvel-parallel"),
                                    QStringList {QStringLiteral("DB=") + db} + kKeys,
                                    {{QStringLiteral("QUORVEL_RUN_ID"), QStringLiteral("../../x")}});
        QCOMPARE(runId.exitCode, 1);
        QVERIFY2(runId.errors.contains(QStringLiteral("../../x")), qPrintable(runId.errors));
        QVERIFY(!QFileInfo::exists(db + QStringLiteral(".lock")));
        QVERIFY(!QFileInfo::exists(db + QStringLiteral(".slices")));
        compareSnapshots(snapshot(db), before);

        // An ID its condition takes as SQL would widen the merge's delete to
        // every result row: refused, as the sequential run refuses it, before any slice.
        QTemporaryDir other;
        const QString db2 = makeProject(other.path());
        fixture::runSql(
            db2,
            {QStringLiteral("UPDATE sites SET condition = 'site_id=$P', site_id = '9 OR 1=1' WHERE site_id = 'S04'")});
        const Snapshot widened = snapshot(db2);
        const Outcome sql = runIn(other.path(), QStringLiteral("quorvel-parallel"),
                                  QStringList {QStringLiteral("DB=") + db2} + kKeys);
        QCOMPARE(sql.exitCode, 1);
        QVERIFY2(
            sql.errors.contains(QStringLiteral("must hold a plain decimal number where the condition takes it outside"
                                               " an SQL literal (digits, at most one leading minus sign and one decimal"
                                               " point); 1 value offends: 9 OR 1=1 (1 row). Nothing was changed.")),
            qPrintable(sql.errors));
        compareSnapshots(snapshot(db2), widened);
        QVERIFY(!QFileInfo::exists(db2 + QStringLiteral(".slices")));

        // A column a run needs is named with its table before any slice is made.
        QTemporaryDir third;
        const QString db3 = makeProject(third.path());
        fixture::runSql(db3,
                        {QStringLiteral("ALTER TABLE master_int DROP COLUMN alias"),
                         QStringLiteral("ALTER TABLE sites DROP COLUMN trtmnt_id")});
        const Snapshot lacking = snapshot(db3);
        const Outcome columns = runIn(third.path(), QStringLiteral("quorvel-parallel"),
                                      QStringList {QStringLiteral("DB=") + db3} + kKeys);
        QCOMPARE(columns.exitCode, 1);
        QVERIFY2(columns.errors.contains(QStringLiteral("sites: column trtmnt_id missing; master_int: column alias"
                                                        " missing. Nothing was changed.")),
                 qPrintable(columns.errors));
        compareSnapshots(snapshot(db3), lacking);
        QVERIFY(!QFileInfo::exists(db3 + QStringLiteral(".slices")));
    }

    // A run killed after its first step, then the list changed: the resume runs
    // every row a sequential run would walk now that the run has not saved;
    // what it saved for a row since removed or renamed is not merged, and the
    // row is named. The project ends as a sequential run of the changed list.
    void listChangedBeforeResume_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("gone"); // named as no longer in the list
        QTest::addColumn<QString>("ran");  // run by the resume
        QTest::newRow("site added")
            << "INSERT INTO sites SELECT 'S08', 0, trtmnt_id, trtmnt, restab, condition, obs_field, var_field, mod_field,"
               " idx_field, errfunc FROM sites WHERE site_id = 'S02';"
               "INSERT INTO master_int SELECT 'S08', FNAME, PNAME, MINIMUM, MAXIMUM, IVAL, STEP, SELECTION, alias, NULL, NULL"
               " FROM master_int WHERE site_id = 'S02';"
               "INSERT INTO results SELECT 'S08', day, obs * 1.5, var, NULL FROM results WHERE site_id = 'S02'"
            << QString() << "S08";
        QTest::newRow("site renamed") << "UPDATE sites SET site_id = 'S11' WHERE site_id = 'S01';"
                                         "UPDATE master_int SET site_id = 'S11' WHERE site_id = 'S01';"
                                         "UPDATE results SET site_id = 'S11' WHERE site_id = 'S01'"
                                      << "S01"
                                      << "S11";
        QTest::newRow("site removed") << "DELETE FROM sites WHERE site_id = 'S01'; DELETE FROM master_int WHERE site_id = 'S01';"
                                         "DELETE FROM results WHERE site_id = 'S01'"
                                      << "S01" << QString();
    }

    void listChangedBeforeResume()
    {
        QFETCH(QString, change);
        QFETCH(QString, gone);
        QFETCH(QString, ran);
        QTemporaryDir dir;
        const QString db = makeProject(dir.path());
        // One slice: S01 is saved first, in the slice only, when the run is killed.
        process::Process p;
        startIn(p, dir.path(), QStringLiteral("quorvel-parallel"),
                QStringList {QStringLiteral("DB=") + db} + kKeys + QStringList {"JOBS=1", "SLICES=1"},
                {{QStringLiteral("PARALLEL_TEST_SLEEP"), QStringLiteral("0.1")}});
        waitForFirstSaved(p);
        ::kill(pid_t(p.processId()), SIGKILL);
        p.waitForFinished();
        QElapsedTimer clock;
        clock.start();
        while (!processesUnder(db + QStringLiteral(".slices")).isEmpty() && clock.elapsed() < 60000)
            QThread::msleep(200);
        QVERIFY(processesUnder(db + QStringLiteral(".slices")).isEmpty());

        fixture::runSql(db, change.split(QLatin1Char(';'), Qt::SkipEmptyParts));
        const Outcome resumed = runIn(dir.path(), QStringLiteral("quorvel-parallel"),
                                      QStringList {QStringLiteral("DB=") + db} + kKeys + QStringList {"JOBS=2"});
        QVERIFY2(resumed.exitCode == 0, qPrintable(resumed.errors));
        QCOMPARE(resumed.out.last(), QStringLiteral("list finished"));
        QVERIFY2(resumed.errors.contains(QStringLiteral("was interrupted")), qPrintable(resumed.errors));
        const QRegularExpression named(QStringLiteral("no longer in sites, so nothing of their steps is merged: (.*)\\n"));
        const QString namedIds = named.match(resumed.errors).captured(1);
        QCOMPARE(namedIds, gone);
        if (!ran.isEmpty())
            QCOMPARE(rows(db,
                          QStringLiteral("SELECT saved FROM quorvel_steps WHERE run_id = '%1' AND step_id = '%2'")
                              .arg(lastRunId(db), ran)),
                     QStringList {"qlonglong:1"});
        compareSnapshots(snapshot(db), sequentialAfter(change));
        QVERIFY(slicesLeft(db).isEmpty());
    }

    // What the steps wrote in their slice folders comes back: a file one slice
    // made, the additions of slices that appended to one file (slice order);
    // a file several slices rewrote differently stays in the kept slice
    // folders and is named, and the merge stands. The programs' own files stay out.
    void filesWrittenInSlices_data()
    {
        QTest::addColumn<bool>("clash");
        QTest::newRow("no clash") << false;
        QTest::newRow("a real clash") << true;
    }

    void filesWrittenInSlices()
    {
        QFETCH(bool, clash);
        QTemporaryDir dir;
        const QString db = makeProject(dir.path());
        writeFile(dir.filePath(QStringLiteral("post.log")), "old line\n");
        writeFile(dir.filePath(QStringLiteral("last.txt")), "before\n");
        QMap<QString, QString> env;
        if (clash)
            env.insert(QStringLiteral("PARALLEL_TEST_CLASH"), QStringLiteral("1"));
        const Outcome o = runIn(
            dir.path(), QStringLiteral("quorvel-parallel"),
            QStringList {QStringLiteral("DB=") + db} + kKeys + QStringList {"PF=post.bat", "JOBS=2", "SLICES=2"}, env);
        QVERIFY2(o.exitCode == 0, qPrintable(o.errors));
        QCOMPARE(o.out.last(), QStringLiteral("list finished"));
        compareSnapshots(snapshot(db), sequential());

        // Slice 0 ran S01 S04 S06, slice 1 S02 S05 S07.
        QCOMPARE(contents(dir.filePath(QStringLiteral("post.log"))),
                 QByteArray("old line\nS01\nS04\nS06\nS02\nS05\nS07\n"));
        for (const char* site : {"S01", "S02", "S04", "S05", "S06", "S07"})
            QCOMPARE(contents(dir.filePath(QStringLiteral("out/%1.txt").arg(QLatin1String(site)))),
                     QByteArray("fitted ") + site + "\n");
        QVERIFY(contents(dir.filePath(QStringLiteral("optimizer.log"))).count("\n") > 6);
        for (const char* own : {"tmp_opti.bat", "tmp_modcall.bat", "tmp_pstcall.bat", "update_pres1.sql", "quorvel.log"})
            QVERIFY2(!QFileInfo::exists(dir.filePath(QLatin1String(own))), own);
        QCOMPARE(contents(dir.filePath(QStringLiteral("last.txt"))), QByteArray("before\n"));
        if (clash) {
            QVERIFY2(o.errors.contains(dir.filePath(QStringLiteral("last.txt"))
                                       + QStringLiteral(" was written differently in several slices")),
                     qPrintable(o.errors));
            QCOMPARE(slicesLeft(db).size(), 1);
            const QString kept = db + QStringLiteral(".slices/") + slicesLeft(db).first();
            QCOMPARE(contents(kept + QStringLiteral("/slice-000/last.txt")), QByteArray("S06\n"));
            QCOMPARE(contents(kept + QStringLiteral("/slice-001/last.txt")), QByteArray("S07\n"));
            // Kept, but merged: no later run takes it up again.
            const Outcome again = runIn(dir.path(), QStringLiteral("quorvel-parallel"),
                                        QStringList {QStringLiteral("DB=") + db} + kKeys + QStringList {"MERGE"});
            QCOMPARE(again.out, QStringList {"nothing to merge"});
        } else {
            QVERIFY2(!o.errors.contains(QStringLiteral("stays in")), qPrintable(o.errors));
            QVERIFY(slicesLeft(db).isEmpty());
        }
    }

    // A set-up that fails on a full disk names the system's reason and leaves
    // nothing behind, on every try. A small file system stands in for the disk.
    void setupOnFullDisk()
    {
        if (::geteuid() != 0)
            QSKIP("mounting a small file system needs root");
        QTemporaryDir dir;
        const QString script = QStringLiteral(
            "set -e\n"
            "mount -t tmpfs -o size=1m tmpfs \"$1\"\n"
            "cd \"$1\"\n"
            "cp \"$2/model.bat\" \"$2/model.sh\" .\n"
            "sqlite3 -bail project.sqlite < \"$2/project.sql\"\n"
            "head -c 400000 /dev/urandom > input.dat\n"
            "for try in 1 2; do\n"
            "  status=0\n"
            "  \"$3\" DB=project.sqlite MT=sites MF=site_id RF=model.bat JOBS=1 SLICES=3 || status=$?\n"
            "  echo \"status $status\"\n"
            "  ls -A\n"
            "done\n");
        fixture::Program unshare = programIn(QString(), QString(), {});
        unshare.program = QStringLiteral("unshare");
        unshare.arguments = QStringList {QStringLiteral("--mount"),
                                         QStringLiteral("sh"),
                                         QStringLiteral("-c"),
                                         script,
                                         QStringLiteral("sh"),
                                         dir.path(),
                                         kData,
                                         program(QStringLiteral("quorvel-parallel"))};
        const Outcome o = outcome(fixture::runProgram(unshare));
        QVERIFY2(o.exitCode == 0, qPrintable(o.errors));
        const QStringList listing {"status 1", "input.dat",      "model.bat",
                                   "model.sh", "project.sqlite", "project.sqlite.lock"};
        QCOMPARE(o.out, listing + listing);
        const QStringList messages = o.errors.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(messages.size(), 2);
        for (const QString& m : messages)
            QVERIFY2(m.contains(QStringLiteral("cannot copy ")) && m.contains(QStringLiteral("input.dat"))
                         && m.endsWith(QStringLiteral(": No space left on device")),
                     qPrintable(m));
    }

    // Nothing quorvel-parallel writes goes through a link planted in the
    // project folder, before the run or while it runs: the target outside
    // stays as it was.
    void plantedLink_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("toFolder");
        QTest::addColumn<bool>("whileRunning");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("slices folder") << "project.sqlite.slices" << true << false << 1
                                       << "project.sqlite.slices is a symbolic link";
        QTest::newRow("slice log") << "quorvel.log" << false << false << 0 << QString();
        QTest::newRow("file the slices append to")
            << "post.log" << false << true << 0 << "post.log is a symbolic link; nothing was written through it";
        QTest::newRow("folder of a file a slice made")
            << "out" << true << true << 0 << "out is a symbolic link; nothing was written through it";
    }

    void plantedLink()
    {
        QFETCH(QString, link);
        QFETCH(bool, toFolder);
        QFETCH(bool, whileRunning);
        QFETCH(int, status);
        QFETCH(QString, refusal);
        QTemporaryDir dir, outside;
        const QString db = makeProject(dir.path());
        writeFile(dir.filePath(QStringLiteral("post.log")), "old line\n");
        const QString victim = outside.filePath(QStringLiteral("victim.txt"));
        writeFile(victim, "not yours\n");
        const QString target = toFolder ? outside.path() : victim;
        const auto plant = [&] {
            QFile::remove(dir.filePath(link));
            QVERIFY(QFile::link(target, dir.filePath(link)));
        };
        if (!whileRunning)
            plant();
        QMap<QString, QString> env;
        if (whileRunning)
            env.insert(QStringLiteral("PARALLEL_TEST_SLEEP"), QStringLiteral("0.1"));
        process::Process p;
        startIn(p, dir.path(), QStringLiteral("quorvel-parallel"),
                QStringList {QStringLiteral("DB=") + db} + kKeys + QStringList {"PF=post.bat", "JOBS=2", "SLICES=2"},
                env);
        if (whileRunning) {
            waitForFirstSaved(p);
            plant();
        }
        const Outcome o = finish(p);
        QVERIFY2(o.exitCode == status, qPrintable(o.errors));
        QCOMPARE(QDir(outside.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList {"victim.txt"});
        QCOMPARE(contents(victim), QByteArray("not yours\n"));
        QVERIFY(QFileInfo(dir.filePath(link)).isSymLink());
        if (!refusal.isEmpty())
            QVERIFY2(o.errors.contains(refusal), qPrintable(o.errors));
        if (whileRunning)
            QCOMPARE(slicesLeft(db).size(), 1); // the slices keep what could not come back
    }

    // Links of the project folder lead the same way in every slice: the
    // model opens the database through one, and each slice's model must find
    // its slice's copy, never the project.
    void linksInSlices_data()
    {
        QTest::addColumn<QStringList>("links"); // path=target; @ is the project folder
        QTest::addColumn<QString>("database");  // as the model opens it
        QTest::newRow("relative") << QStringList {"in/project.sqlite=../project.sqlite"} << "in/project.sqlite";
        QTest::newRow("absolute") << QStringList {"in/project.sqlite=@/project.sqlite"} << "in/project.sqlite";
        QTest::newRow("to the folder, from a subfolder") << QStringList {"sub/up=.."} << "sub/up/project.sqlite";
    }

    void linksInSlices()
    {
        QFETCH(QStringList, links);
        QFETCH(QString, database);
        QTemporaryDir dir;
        const QString db = makeProject(dir.path());
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("in")) && QDir(dir.path()).mkpath(QStringLiteral("sub")));
        for (const QString& link : links)
            QVERIFY(QFile::link(link.section(QLatin1Char('='), 1).replace(QLatin1Char('@'), dir.path()),
                                dir.filePath(link.section(QLatin1Char('='), 0, 0))));
        const Outcome o = runIn(dir.path(), QStringLiteral("quorvel-parallel"),
                                QStringList {QStringLiteral("DB=") + db} + kKeys + QStringList {"JOBS=2", "SLICES=2"},
                                {{QStringLiteral("PARALLEL_TEST_DB"), database}});
        QVERIFY2(o.exitCode == 0, qPrintable(o.errors));
        QCOMPARE(o.out.last(), QStringLiteral("list finished"));
        compareSnapshots(snapshot(db), sequential());
    }

    void workersEqualSequential_data()
    {
        QTest::addColumn<QStringList>("keys");
        QTest::newRow("local") << QStringList {"JOBS=2", "WORKERS=2"};
        QTest::newRow("slurm") << QStringList {"ENGINE=SLURM", "SLICES=2", "WORKERS=2"};
    }

    // Slices whose fits run two workers each leave what a sequential run leaves;
    // each step's record says two workers.
    void workersEqualSequential()
    {
        QFETCH(QStringList, keys);
        if (keys.contains(QStringLiteral("ENGINE=SLURM")))
            startCluster();
        QTemporaryDir dir;
        const QString db = makeProject(dir.path());
        const Outcome o = runIn(dir.path(), QStringLiteral("quorvel-parallel"),
                                QStringList {QStringLiteral("DB=") + db} + kKeys + keys + QStringList {"KEEP=YES"});
        QVERIFY2(o.exitCode == 0, qPrintable(o.errors));
        QCOMPARE(o.out.last(), QStringLiteral("list finished"));
        compareSnapshots(snapshot(db), sequential());
        QCOMPARE(
            rows(db, QStringLiteral("SELECT DISTINCT workers FROM quorvel_steps WHERE run_id = '%1'").arg(lastRunId(db))),
            QStringList {"qlonglong:2"});
        // The slices' worker folders went with their fits, and the folders that held them.
        QDirIterator it(db + QStringLiteral(".slices"), {QStringLiteral(".quorvel-workers")}, QDir::Dirs | QDir::Hidden,
                        QDirIterator::Subdirectories);
        QVERIFY2(!it.hasNext(), qPrintable(it.hasNext() ? it.next() : QString()));
    }

    // The fit keys and NX=, KR= are saved in run.json and reach each slice's
    // quorvel, which writes them into its line 1; the results stay the sequential run's.
    // Descents and the iteration limit merge as a sequential run keeps them:
    // the slices' quorvel_starts rows reach the project, and the last line
    // names the steps that stopped at the limit.
    void startsAndIterationLimitMerge()
    {
        const QStringList keys {"NX=1", "STARTS=2"};
        const QString descents = QStringLiteral(
            "SELECT step_id, start, origin, objective_start, objective_end, model_runs, iterations, parameters, chosen "
            "FROM quorvel_starts ORDER BY step_id, start");
        QTemporaryDir sequentialDir;
        const QString sequentialDb = makeProject(sequentialDir.path());
        const Outcome s = runIn(sequentialDir.path(), QStringLiteral("quorvel"),
                                QStringList {QStringLiteral("DB=") + sequentialDb} + kKeys + keys
                                    + QStringList {"GO", "QUIT"});
        QVERIFY2(s.exitCode == 0, qPrintable(s.errors));
        QTemporaryDir dir;
        const QString db = makeProject(dir.path());
        const Outcome p = runIn(dir.path(), QStringLiteral("quorvel-parallel"),
                                QStringList {QStringLiteral("DB=") + db} + kKeys + keys + QStringList {"JOBS=2"});
        QVERIFY2(p.exitCode == 0, qPrintable(p.errors));
        QVERIFY2(!s.out.isEmpty() && s.out.last().contains(QStringLiteral("stopped at the iteration limit: ")),
                 qPrintable(s.out.join(u'\n')));
        // The same steps, named in the order the slices saved them.
        const auto named = [](const QString& line) {
            const qsizetype colon = line.lastIndexOf(QStringLiteral(": "));
            QStringList ids = line.mid(colon + 2).split(QStringLiteral(", "));
            ids.sort();
            return line.left(colon) + QLatin1Char(' ') + ids.join(u',');
        };
        QCOMPARE(named(p.out.last()), named(s.out.last()));
        const QStringList expected = rows(sequentialDb, descents);
        QVERIFY(!expected.isEmpty());
        QCOMPARE(rows(db, descents), expected);
    }

    void fitKeysReachTheSlices()
    {
        QTemporaryDir dir;
        const QString db = makeProject(dir.path());
        const QStringList fitKeys {"NX=100", "KR=1E-4", "STARTS=1", "WARM=0", "RETRY=0", "RUNTL=600"};
        const Outcome o = runIn(dir.path(), QStringLiteral("quorvel-parallel"),
                                QStringList {QStringLiteral("DB=") + db} + kKeys + fitKeys
                                    + QStringList {"JOBS=2", "KEEP=YES"});
        QVERIFY2(o.exitCode == 0, qPrintable(o.errors));
        QCOMPARE(o.out.last(), QStringLiteral("list finished"));
        compareSnapshots(snapshot(db), sequential());
        const QString folder = db + QStringLiteral(".slices/") + lastRunId(db);
        QFile manifest(folder + QStringLiteral("/run.json"));
        QVERIFY(manifest.open(QIODevice::ReadOnly));
        const QJsonObject saved = QJsonDocument::fromJson(manifest.readAll()).object();
        QCOMPARE(saved.value("iterationLimit").toString(), QStringLiteral("100"));
        QCOMPARE(saved.value("criterion").toString(), QStringLiteral("1E-4"));
        QCOMPARE(saved.value("starts").toString(), QStringLiteral("1"));
        QCOMPARE(saved.value("warm").toString(), QStringLiteral("0"));
        QCOMPARE(saved.value("retry").toString(), QStringLiteral("0"));
        QCOMPARE(saved.value("runTimeLimit").toString(), QStringLiteral("600"));
        QStringList lines;
        QDirIterator it(folder, {QStringLiteral("tmp_opti.bat")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile opti(it.next());
            QVERIFY(opti.open(QIODevice::ReadOnly));
            lines << QString::fromUtf8(opti.readLine()).trimmed();
        }
        QCOMPARE(lines.size(), 2);
        for (const QString& line : lines) {
            QVERIFY2(line.contains(" NX=100 KR=1E-4 "), qPrintable(line)); // as given
            QVERIFY2(line.endsWith(" STARTS=1 WARM=0 RETRY=0 RUNTL=600 GO"), qPrintable(line));
        }
    }

    // All four parameter columns in master_int (k on the log scale, a prior
    // on rmax, k2 tied to k at twice its value): the run adds them to
    // parm_int with one line, the slices carry them, and the merged project
    // equals a sequential run's.
    void parameterColumnsEqualSequential()
    {
        const QStringList change {
            "ALTER TABLE master_int ADD COLUMN transform TEXT",
            "ALTER TABLE master_int ADD COLUMN Tied TEXT",
            "ALTER TABLE master_int ADD COLUMN prior REAL",
            "ALTER TABLE master_int ADD COLUMN prior_sd REAL",
            "UPDATE master_int SET transform = 'log' WHERE PNAME = 'k'",
            "UPDATE master_int SET prior = 3.0, prior_sd = 0.05 WHERE PNAME = 'rmax'",
            "INSERT INTO master_int (site_id, FNAME, PNAME, MINIMUM, MAXIMUM, IVAL, STEP, SELECTION, alias, Tied)"
            " SELECT site_id, 'crop.par', 'k2', 0.02, 2.0, 0.2, 0.02, 1, 'twice k', 'k' FROM sites"};
        const QString added = QStringLiteral(
            "parm_int: columns TRANSFORM, TIED, PRIOR, PRIOR_SD added, as master_int has them");
        const QString columns = QStringLiteral("SELECT count(*) FROM pragma_table_info('parm_int') WHERE upper(name) IN "
                                               "('TRANSFORM', 'TIED', 'PRIOR', 'PRIOR_SD')");

        QTemporaryDir sequentialDir;
        const QString sequentialDb = makeProject(sequentialDir.path());
        fixture::runSql(sequentialDb, change);
        const Outcome s = runIn(sequentialDir.path(), QStringLiteral("quorvel"),
                                QStringList {QStringLiteral("DB=") + sequentialDb} + kKeys + QStringList {"GO", "QUIT"});
        QVERIFY2(s.exitCode == 0, qPrintable(s.errors));
        QVERIFY2((s.out.join('\n') + s.errors).count(added) == 1, qPrintable(s.out.join('\n') + s.errors));
        QCOMPARE(rows(sequentialDb, columns), QStringList {"qlonglong:4"});
        // Six steps: k2 followed k, rmax leaned on its prior, the priors' part recorded.
        QCOMPARE(rows(sequentialDb,
                      QStringLiteral("SELECT count(*) FROM master_int a JOIN master_int b USING (site_id) WHERE "
                                     "a.PNAME = 'k' AND b.PNAME = 'k2' AND a.aVAL > 0 AND b.aVAL = 2 * a.aVAL")),
                 QStringList {"qlonglong:6"});
        QCOMPARE(rows(sequentialDb,
                      QStringLiteral("SELECT count(*) FROM quorvel_estimates WHERE parameter = 'k2' AND "
                                     "flags = 'tied to k' AND ci_low > 0")),
                 QStringList {"qlonglong:6"});
        QCOMPARE(rows(sequentialDb, QStringLiteral("SELECT count(*) FROM quorvel_steps WHERE prior_objective > 0")),
                 QStringList {"qlonglong:6"});
        const Snapshot expected = snapshot(sequentialDb);

        QTemporaryDir dir;
        const QString db = makeProject(dir.path());
        fixture::runSql(db, change);
        const Outcome o = runIn(dir.path(), QStringLiteral("quorvel-parallel"),
                                QStringList {QStringLiteral("DB=") + db} + kKeys + QStringList {"JOBS=2", "SLICES=3"});
        QVERIFY2(o.exitCode == 0, qPrintable(o.errors));
        QVERIFY2((o.out.join('\n') + o.errors).contains(added), qPrintable(o.out.join('\n') + o.errors));
        QCOMPARE(rows(db, columns), QStringList {"qlonglong:4"});
        compareSnapshots(snapshot(db), expected);
        QCOMPARE(rows(db, QStringLiteral("SELECT quote(prior_objective) FROM quorvel_steps ORDER BY step_id")),
                 rows(sequentialDb, QStringLiteral("SELECT quote(prior_objective) FROM quorvel_steps ORDER BY step_id")));
    }

    // A project without the columns runs as before: parm_int gains none, no
    // line says so, and the columns there but empty change no value.
    void projectWithoutParameterColumns()
    {
        QTemporaryDir dir;
        const QString db = makeProject(dir.path());
        const QString schema = QStringLiteral("SELECT sql FROM sqlite_master WHERE name IN ('parm_int', 'master_int')");
        const QStringList before = rows(db, schema);
        const Outcome o = runIn(dir.path(), QStringLiteral("quorvel"),
                                QStringList {QStringLiteral("DB=") + db} + kKeys + QStringList {"GO", "QUIT"});
        QVERIFY2(o.exitCode == 0, qPrintable(o.errors));
        QCOMPARE(rows(db, schema), before);
        QVERIFY(!(o.out.join('\n') + o.errors).contains(QStringLiteral("added, as master_int has")));
        compareSnapshots(snapshot(db), sequential());
        compareSnapshots(sequentialAfter(QStringLiteral("ALTER TABLE master_int ADD COLUMN TRANSFORM TEXT;"
                                                        "ALTER TABLE master_int ADD COLUMN TIED TEXT;"
                                                        "ALTER TABLE master_int ADD COLUMN PRIOR REAL;"
                                                        "ALTER TABLE master_int ADD COLUMN PRIOR_SD REAL;"
                                                        "UPDATE master_int SET TRANSFORM = 'none', TIED = ''")),
                         sequential());
    }

    // The same on Slurm: one job array, waited for; then WAIT=NO and a later MERGE.
    void slurmRunEqualsSequential()
    {
        startCluster();
        QTemporaryDir dir;
        const QString db = makeProject(dir.path());
        const Outcome o = runIn(dir.path(), QStringLiteral("quorvel-parallel"),
                                QStringList {QStringLiteral("DB=") + db} + kKeys
                                    + QStringList {"ENGINE=SLURM", "SLICES=3"});
        QVERIFY2(o.exitCode == 0, qPrintable(o.errors));
        QCOMPARE(o.out.last(), QStringLiteral("list finished"));
        compareSnapshots(snapshot(db), sequential());
        QVERIFY(slicesLeft(db).isEmpty());

        QTemporaryDir later;
        const QString db2 = makeProject(later.path());
        const Outcome submitted = runIn(
            later.path(), QStringLiteral("quorvel-parallel"),
            QStringList {QStringLiteral("DB=") + db2} + kKeys
                + QStringList {"ENGINE=SLURM", "SLICES=2", "WAIT=NO", "SBATCH=--job-name=later"});
        QVERIFY2(submitted.exitCode == 0, qPrintable(submitted.errors));
        QVERIFY(submitted.out.first().startsWith(QStringLiteral("submitted Slurm job ")));
        QVERIFY(submitted.out.last().contains(QStringLiteral("MERGE")));
        Outcome merged;
        QElapsedTimer clock;
        clock.start();
        do {
            QThread::msleep(1000);
            merged = runIn(later.path(), QStringLiteral("quorvel-parallel"),
                           QStringList {QStringLiteral("DB=") + db2} + kKeys + QStringList {"MERGE"});
        } while (!slicesLeft(db2).isEmpty() && clock.elapsed() < 300000);
        QVERIFY2(merged.exitCode == 0, qPrintable(merged.errors));
        QCOMPARE(merged.out.last(), QStringLiteral("list finished"));
        compareSnapshots(snapshot(db2), sequential());
    }

    void slurmJobThatCanNeverStart_data()
    {
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QString>("reason");
        // Four CPUs a task (from WORKERS) or three (asked for) on a node of two.
        QTest::newRow("waited for") << QStringList {"WORKERS=4"} << "PartitionConfig";
        QTest::newRow("WAIT=NO") << QStringList {"WAIT=NO", "SBATCH=--cpus-per-task=3"} << "PartitionConfig";
    }

    // A job the cluster can never start is cancelled with a message naming
    // the reason and the job, instead of being waited for; nothing of the
    // project changes and no run folder stays.
    void slurmJobThatCanNeverStart()
    {
        QFETCH(QStringList, keys);
        QFETCH(QString, reason);
        startCluster();
        QTemporaryDir dir;
        const QString db = makeProject(dir.path());
        const Snapshot before = snapshot(db);
        process::Process p;
        startIn(p, dir.path(), QStringLiteral("quorvel-parallel"),
                QStringList {QStringLiteral("DB=") + db} + kKeys + QStringList {"ENGINE=SLURM", "SLICES=2"} + keys, {});
        const Outcome o = finish(p, 120000);
        QCOMPARE(o.exitCode, 1);
        const QRegularExpression message(
            QStringLiteral("quorvel-parallel: Slurm job (\\d+) can never start \\(pending with reason %1\\): .+SBATCH=.*"
                           " The job was cancelled.\\n")
                .arg(reason));
        const QRegularExpressionMatch m = message.match(o.errors);
        QVERIFY2(m.hasMatch(), qPrintable(o.errors));
        QVERIFY(o.out.isEmpty()); // never "submitted"
        const fixture::Ended squeue = fixture::runProgram(
            {.program = QStringLiteral("squeue"),
             .arguments = {QStringLiteral("-h"), QStringLiteral("-o"), QStringLiteral("%i")},
             .timeoutMs = 30000});
        QVERIFY2(squeue.finished, qPrintable(squeue.describe()));
        QCOMPARE(squeue.out.trimmed(), QByteArray());
        const Snapshot after = snapshot(db);
        QCOMPARE(after.values, before.values);
        QCOMPARE(after.states, before.states);
        QCOMPARE(after.results, before.results);
        QVERIFY(slicesLeft(db).isEmpty());
        QCOMPARE(rows(db, QStringLiteral("SELECT count(*) FROM quorvel_steps")), QStringList {"qlonglong:0"});
        QCOMPARE(rows(db,
                      QStringLiteral("SELECT outcome LIKE 'stopped: Slurm job %1 can never start%' FROM quorvel_runs")
                          .arg(m.captured(1))),
                 QStringList {"qlonglong:1"});
    }
};

QTEST_GUILESS_MAIN(TstParallelRun)
#include "tst_parallelrun.moc"
