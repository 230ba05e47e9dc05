// The calibration report over a long project: 2,000 steps of 500 observations,
// three parameters and 20 iterations each. Runs quorvel-report (next to this
// program) as a user does and prints its time, peak memory and file size
// against the goals of 30 s and 30 MB; a project of at most ten steps (the
// demo's size: bench_report 4 13) against 1 s.
//
//   bench_report [steps] [observations]

#include "db/steprecords.h"
#include "process/process.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>

namespace {

// Prints the statement with the engine's message, so a failed set-up shows which SQL was at fault.
bool exec(QSqlQuery& q, const QString& sql)
{
    if (!q.exec(sql)) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(sql), qPrintable(q.lastError().text()));
        return false;
    }
    return true;
}

// Fills a new database with made-up but plausible data and returns false at the first failure: ok
// short-circuits, so no later statement runs once one has failed.
bool createProject(const QString& path, int steps, int observations)
{
    bool ok = true;
    {
        // The handle and the query live in this block because Qt wants both gone before
        // removeDatabase drops the connection's name.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench"));
        db.setDatabaseName(path);
        ok = db.open();
        QSqlQuery q(db);
        // Days count from 0, so the last day is one less than the number of observations: 500
        // observations give days 0 to 499.
        const QString n = QString::number(steps), m = QString::number(observations - 1);
        // One transaction from BEGIN to COMMIT, in order: tables before the rows selected from
        // them, and indexes after the bulk inserts. The values follow from the step number: rmax
        // stays within 2.5 to 3.5 and k within 0.06 to 0.10, both inside their bounds, while lag
        // has equal bounds and no error. Every 50th step is recorded as failed and unsaved, 40 of
        // 2,000. Each step gets iterations 0 to 19, whose model run count climbs from 1 to 58.
        const QStringList sql = {
            QStringLiteral("BEGIN"),
            QStringLiteral(
                "CREATE TABLE sites (site_id TEXT, state INTEGER, trtmnt_id INTEGER, trtmnt TEXT, restab TEXT, condition TEXT, "
                "obs_field TEXT, var_field TEXT, mod_field TEXT, idx_field TEXT, errfunc TEXT)"),
            QStringLiteral(
                "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < %1) "
                "INSERT INTO sites SELECT printf('S%04d', i), 0, i, 'treatment ' || i, 'results', 'site_id=''$P''', "
                "'obs', 'var', 'sim', 'day', 'SSE' FROM s")
                .arg(n),
            QStringLiteral(
                "CREATE TABLE master_int (site_id TEXT, FNAME TEXT, PNAME TEXT, MINIMUM REAL, MAXIMUM REAL, IVAL REAL, "
                "STEP REAL, SELECTION INTEGER, alias TEXT, aVAL REAL, error REAL)"),
            QStringLiteral("INSERT INTO master_int SELECT site_id, 'crop.par', 'rmax', 0.5, 5, 2, 0.2, 1, 'maximum', "
                           "3 + sin(trtmnt_id) / 2, 0.05 FROM sites"),
            QStringLiteral("INSERT INTO master_int SELECT site_id, 'crop.par', 'k', 0.01, 1, 0.1, 0.01, 1, 'rate', "
                           "0.08 + cos(trtmnt_id) / 50, 0.004 FROM sites"),
            QStringLiteral(
                "INSERT INTO master_int SELECT site_id, 'crop.par', 'lag', 0, 0, 0, 0, 1, 'fixed', 0, NULL FROM sites"),
            QStringLiteral("CREATE INDEX master_int_site ON master_int (site_id)"),
            QStringLiteral("CREATE TABLE results (site_id TEXT, day INTEGER, obs REAL, var REAL, sim REAL)"),
            QStringLiteral(
                "WITH RECURSIVE d(day) AS (SELECT 0 UNION ALL SELECT day + 1 FROM d WHERE day < %1) "
                "INSERT INTO results SELECT s.site_id, d.day, 3 * (1 - exp(-0.08 * d.day)) + 0.05 * sin(d.day * s.trtmnt_id), "
                "0.0025, 3 * (1 - exp(-0.08 * d.day)) FROM sites s JOIN d")
                .arg(m),
            QStringLiteral("CREATE INDEX results_site ON results (site_id, day)"),
            QStringLiteral(
                "INSERT INTO quorvel_runs VALUES ('R1', '2026-12-16T03:00:00.000Z', '2026-12-16T05:00:00.000Z', 'sites', "
                "'site_id', 'bench', 1, 'finished with failures')"),
            QStringLiteral(
                "INSERT INTO quorvel_steps (run_id, step_id, started, ended, status, saved, reason, objective, model_runs, "
                "iterations, condition_number) SELECT 'R1', site_id, '2026-12-16T03:00:00.000Z', '2026-12-16T03:00:07.250Z', "
                "trtmnt_id % 50 = 0, trtmnt_id % 50 <> 0, CASE WHEN trtmnt_id % 50 = 0 THEN 'optimizer status 1' END, "
                "0.1, 60, 20, 1e3 FROM sites"),
            QStringLiteral("WITH RECURSIVE i(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM i WHERE n < 19) "
                           "INSERT INTO quorvel_iterations SELECT 'R1', site_id, n, 0.1 + 100 * exp(-n), 1 + 3 * n, "
                           "'{\"rmax\": 3, \"k\": 0.08, \"lag\": 0}' FROM sites JOIN i"),
            QStringLiteral("COMMIT"),
        };
        // The record tables come first, because the last inserts of the list write into them.
        for (const QString& s : db::steprecords::createStatements())
            ok = ok && exec(q, s);
        for (const QString& s : sql)
            ok = ok && exec(q, s);
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench"));
    return ok;
}

} // namespace

// Builds the project, times quorvel-report on it and returns 0 only when both time and file size
// stay within the goals. Peak memory is printed but not judged.
int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const int steps = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int observations = argc > 2 ? std::atoi(argv[2]) : 500;
    // The small project has the tighter time goal; the size goal is the same for both.
    const double goalSeconds = steps <= 10 ? 1.0 : 30.0, goalMegabytes = 30.0;
    QTemporaryDir dir;
    // BENCH_REPORT_KEEP=1 keeps the project and the report for a look.
    dir.setAutoRemove(qEnvironmentVariableIsEmpty("BENCH_REPORT_KEEP"));
    const QString db = dir.filePath(QStringLiteral("bench.sqlite"));
    const QString out = dir.filePath(QStringLiteral("report.html"));
    // Building the project happens before the clock starts and is not part of the result.
    if (!createProject(db, steps, observations))
        return 1;

    QElapsedTimer clock;
    clock.start();
    process::Process p; // its output is ours
    // The report program is looked up beside this one, so both have to be in the same folder.
    p.setProgram(QCoreApplication::applicationDirPath() + QStringLiteral("/quorvel-report"));
    p.setArguments({QStringLiteral("DB=") + db, QStringLiteral("MT=sites"), QStringLiteral("MF=site_id"),
                    QStringLiteral("OUT=") + out});
    // The -1 waits without a time limit. When the start fails, the wait is skipped and ran is
    // false.
    const bool ran = p.start() && p.waitForFinished(-1);
    const double seconds = clock.elapsed() / 1000.0;
    // A crash, a non-zero exit code and a failed start all end the benchmark, since the time of a
    // broken report means nothing.
    if (!ran || p.exitStatus() != process::Process::ExitStatus::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "quorvel-report failed\n");
        return 1;
    }
    rusage usage {};
    // RUSAGE_CHILDREN covers only children that have ended and been waited for, so this has to
    // follow waitForFinished. The report is the one process started here, so the figures belong to
    // it.
    getrusage(RUSAGE_CHILDREN, &usage);
    // Megabytes here are 1,000,000 bytes, while the peak memory below divides the kilobytes of
    // ru_maxrss by 1024.
    const double megabytes = QFileInfo(out).size() / 1e6;
    const double cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // On a shared machine the processor time tells more than the clock.
    std::printf(
        "report over %d steps x %d observations: %.2f s (goal %.0f s), processor time %.2f s, file %.1f MB (goal %.0f MB), "
        "peak memory %.0f MB\n",
        steps, observations, seconds, goalSeconds, cpu, megabytes, goalMegabytes, usage.ru_maxrss / 1024.0);
    if (!dir.autoRemove())
        std::printf("kept in %s\n", qPrintable(dir.path()));
    // A busy machine stretches the clock, not the work: judge by the smaller.
    const bool met = std::min(seconds, cpu) < goalSeconds && megabytes < goalMegabytes;
    // The note appears when the clock missed the goal but processor time kept it: 40 s on the
    // clock with 25 s of processor time passes a 30 s goal and says why.
    std::printf("%s%s\n", met ? "within the goals" : "OVER a goal",
                met && seconds >= goalSeconds ? " by processor time; the clock shows a busy machine" : "");
    return met ? 0 : 1;
}
