// Time to merge the results of 10,000 steps from their slices into the
// project: values, result rows, states, step records, in one transaction.
// The slices' work is written straight into their copies, as a finished run
// would leave it.
#include "db/steprecords.h"
#include "parallel/merge.h"
#include "parallel/runfolder.h"
#include "parallel/slicing.h"
#include "project/database.h"
#include "run/substitution.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>
#include <sys/resource.h>

using namespace parallel;

namespace {

// Processor time of this process so far, in ms: steadier than wall time on a busy machine.
qint64 cpuMs()
{
    // getrusage fills user and system time as separate seconds and microseconds, so the return
    // line has to add four fields.
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    // The microseconds of both clocks are added before the division, so a sum over one second
    // carries over: 1 s 250,000 us user and 0 s 900,000 us system give 1000 + 1150 = 2150 ms. The
    // LL keeps the product in 64 bits.
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000LL + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

} // namespace

// Takes the number of steps and of slices as optional arguments. It builds a project, prepares the
// slices, fills each copy, then merges twice: the first merge has all the work, the second should
// find nothing left. The exit code checks both counts, so a fast but incomplete merge does not
// pass.
int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const int steps = argc > 1 ? atoi(argv[1]) : 10000;
    const int sliceCount = argc > 2 ? atoi(argv[2]) : 50;
    QTemporaryDir dir;
    const QString db = dir.path() + QStringLiteral("/project.sqlite");
    {
        // The block closes this writing connection before the project is opened read-only and
        // handed to prepareRun by its path.
        project::Database p(db, project::Database::Mode::Create);
        p.exec(QStringLiteral(
            "CREATE TABLE sites (site_id TEXT, state INTEGER, restab TEXT, condition TEXT, trtmnt_id INTEGER,"
            " trtmnt TEXT, obs_field TEXT, mod_field TEXT)"));
        p.exec(QStringLiteral(
            "CREATE TABLE master_int (site_id TEXT, FNAME TEXT, PNAME TEXT, SELECTION INTEGER, aVAL REAL, error REAL,"
            " MINIMUM REAL, MAXIMUM REAL, IVAL REAL, STEP REAL, alias TEXT)"));
        p.exec(QStringLiteral("CREATE INDEX master_int_site ON master_int (site_id)"));
        p.exec(QStringLiteral(
            "CREATE TABLE parm_int (FNAME TEXT, PNAME TEXT, AVAL REAL, error REAL, MINIMUM REAL, MAXIMUM REAL,"
            " IVAL REAL, STEP REAL, SELECTION INTEGER, alias TEXT)"));
        p.exec(QStringLiteral("CREATE TABLE results (site_id TEXT, day INTEGER, obs REAL, sim REAL)"));
        p.exec(QStringLiteral("CREATE INDEX results_site ON results (site_id)"));
        // The bulk inserts share one transaction; otherwise each statement would commit by itself.
        project::Transaction t(p);
        // arg() replaces only the lowest-numbered marker, so %1 takes the step count while the
        // %05d stays for SQLite's printf. The IDs run S00001, S00002 and so on, and the doubled
        // quotes leave the condition site_id='$P'.
        p.exec(QStringLiteral(
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1)"
                   " INSERT INTO sites (site_id, state, restab, condition) SELECT printf('S%05d', i), 0, 'results', 'site_id=''$P''' FROM n")
                   .arg(steps));
        // Three parameters per site, 30,000 rows for 10,000 steps. aVAL and error start as NULL,
        // so what they hold later comes from the merge.
        p.exec(QStringLiteral(
            "INSERT INTO master_int (site_id, FNAME, PNAME, SELECTION, aVAL, error) SELECT site_id, 'f', p, 1, NULL, NULL FROM sites, (SELECT 'a' AS p UNION ALL SELECT 'b' UNION ALL SELECT 'c')"));
        // Five days per site, with sim left NULL for the slices to fill: 50,000 rows for 10,000
        // steps.
        p.exec(QStringLiteral(
            "INSERT INTO results SELECT site_id, d, d * 0.5, NULL FROM sites, (SELECT 0 AS d UNION ALL SELECT 10 UNION ALL SELECT 20 UNION ALL SELECT 30 UNION ALL SELECT 40)"));
        t.commit();
    }
    project::Database project(db, project::Database::Mode::ReadOnly);
    const QList<RunRow> rows = readRunRows(project, QStringLiteral("sites"), QStringLiteral("site_id"),
                                           run::defaultSymbol);
    Options options;
    options.masterTable = QStringLiteral("sites");
    options.controlField = QStringLiteral("site_id");
    options.slices = sliceCount;
    const QString runId = QStringLiteral("bench-run");
    QElapsedTimer clock;
    clock.start();
    const RunFolder run = prepareRun(options, db, runId, rows, {});
    const qint64 prepareMs = clock.elapsed();

    // Each slice's run, as quorvel leaves it.
    for (int s = 0; s < run.slices.size(); ++s) {
        // Each slice has a database copy of its own, and only that copy is written here; the
        // project itself stays as it was until mergeRun.
        project::Database copy(run.copyPath(s), project::Database::Mode::ReadWrite);
        for (const QString& sql : db::steprecords::createStatements())
            copy.exec(sql);
        project::Transaction t(copy);
        // The run ID is the one prepareRun was given, and the step records below carry it too.
        copy.exec(QStringLiteral("INSERT INTO quorvel_runs VALUES ('%1', 'x', 'y', 'sites', 'site_id', 'h', 1, 'finished')")
                      .arg(runId));
        // Values derived from rowid differ from row to row: row 2000 gets aVAL 2.0 and error 0.2.
        // The state filter is the same in all three writes, so values, results and step records
        // cover the same sites.
        copy.exec(QStringLiteral("UPDATE master_int SET aVAL = rowid * 0.001, error = rowid * 0.0001"
                                 " WHERE site_id IN (SELECT site_id FROM sites WHERE state > -99)"));
        copy.exec(QStringLiteral(
            "UPDATE results SET sim = day * 0.49 WHERE site_id IN (SELECT site_id FROM sites WHERE state > -99)"));
        // Status 0 with saved 1 records each of these steps as a success.
        copy.exec(QStringLiteral("INSERT INTO quorvel_steps (run_id, step_id, started, ended, status, saved)"
                                 " SELECT '%1', site_id, 'a', 'b', 0, 1 FROM sites WHERE state > -99")
                      .arg(runId));
        t.commit();
    }
    clock.restart();
    const qint64 cpuBefore = cpuMs();
    const MergeReport first = mergeRun(run);
    const qint64 mergeMs = clock.elapsed();
    const qint64 mergeCpu = cpuMs() - cpuBefore;
    clock.restart();
    // Merging the same run again measures the cost of finding that nothing is left to do.
    const MergeReport second = mergeRun(run);
    const qint64 againMs = clock.elapsed();
    std::printf("%d steps in %d slices: prepare %lld ms, merge %lld ms wall / %lld ms CPU (%d merged),"
                " merge again %lld ms (%d merged)\n",
                steps, int(run.slices.size()), prepareMs, mergeMs, mergeCpu, first.mergedNow, againMs, second.mergedNow);
    return first.mergedNow == steps && second.mergedNow == 0 ? 0 : 1;
}
