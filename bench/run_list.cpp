// Time per step of a whole run over long master tables, with an optimizer that
// does nothing, against the bare cost of starting the batch interpreter and the
// optimizer; then the program's processor time while an optimizer sleeps.

#include "db/connection.h"
#include "db/query.h"
#include "launcher/stepprocess.h"
#include "run/rundriver.h"
#include "run/runhost.h"
#include "run/runsettings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QDir>
#include <QTemporaryDir>

#include <cstdio>
#include <sys/resource.h>

namespace {

// Plays the program's part for RunDriver: it answers from fixed values and the default settings,
// and swallows the log. Only the log count and the last step ID change during a run.
class BenchHost : public RunHost {
public:
    // The project's step IDs start at 1000, so -1 matches no row and the run has no earlier step
    // to continue from.
    QString db, work, lastStep = QStringLiteral("-1");
    // runList works out the number of finished steps from this count.
    int logLines = 0;
    QString database() const override { return db; }
    QString masterTable() const override { return QStringLiteral("runs"); }
    QString controlField() const override { return QStringLiteral("site_id"); }
    QString lastStepId() const override { return lastStep; }
    void setLastStepId(const QString& t) override { lastStep = t; }
    QString workingDirectory() const override { return work; }
    run::RunSettings defaults;
    QString parameterSymbol() const override { return defaults.parameterSymbol; }
    QString iterationLimit() const override { return defaults.iterationLimit; }
    QString criterion() const override { return defaults.criterion; }
    QString postCallFile() const override { return defaults.postCallFile; }
    QStringList modelTemplate() const override { return {QStringLiteral("model.exe -id $P")}; }
    QStringList postCallTemplate() const override { return {}; }
    const run::RunSettings& settings() const override { return defaults; }
    void log(const QString&, bool) override { ++logLines; }
    void processEventsOnce() override { QCoreApplication::processEvents(); }
    // Blocks until an event arrives instead of polling. The processor share measured with the
    // sleeping optimizer depends on this, as a busy loop here would show up as a loaded core.
    void waitForEvents() override { QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents); }
};

// Reports the failing statement and lets callers chain calls with &&.
bool exec(QSqlQuery& q, const QString& sql)
{
    if (!q.exec(sql)) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(sql), qPrintable(q.lastError().text()));
        return false;
    }
    return true;
}

// `rows` master rows; only `active` of them, from `firstActive` on, take part
// (the others are skipped, as the exclusion list leaves them).
bool createProject(const QString& path, int rows, int firstActive, int active, bool indexed)
{
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("setup"));
        db.setDatabaseName(path);
        db.open();
        QSqlQuery q(db);
        // The chain stops at the first failure. The transaction opens last, so the tables are made
        // outside it and the many inserts below share one commit.
        ok = exec(q,
                  "CREATE TABLE runs (site_id INTEGER, state INTEGER, trtmnt_id INTEGER, trtmnt TEXT,"
                  " restab TEXT, condition TEXT, obs_field TEXT, var_field TEXT, mod_field TEXT)")
            && exec(q,
                    "CREATE TABLE master_int (FNAME TEXT, PNAME TEXT, MINIMUM REAL, MAXIMUM REAL, IVAL REAL,"
                    " STEP REAL, SELECTION INTEGER, alias TEXT, aVAL REAL, error REAL, site_id INTEGER)")
            && exec(q,
                    "CREATE TABLE parm_int (FNAME TEXT, PNAME TEXT, MINIMUM REAL, MAXIMUM REAL, IVAL REAL,"
                    " STEP REAL, SELECTION INTEGER, alias TEXT, AVAL REAL, error REAL)")
            && db.transaction();
        QSqlQuery run(db), par(db);
        // The indexes exist before the rows go in. That slows the set-up, which is not timed.
        if (ok && indexed) {
            ok = exec(q, "CREATE INDEX runs_site ON runs (site_id)")
                && exec(q, "CREATE INDEX master_int_site ON master_int (site_id)");
        }
        run.prepare("INSERT INTO runs VALUES (?, ?, ?, 'trt', 'res', 'id=$P', 'obs', 'var', 'mod')");
        par.prepare("INSERT INTO master_int VALUES ('f', ?, 0, 10, 1, 0.1, 1, 'a', NULL, NULL, ?)");
        // Row i gets ID 1000 + i. State is 0 inside the active window and -99 outside it: with
        // 2,000 rows, firstActive 1800 and active 200, rows 1800 to 1999 take part, which are IDs
        // 2800 to 2999.
        for (int i = 0; ok && i < rows; ++i) {
            run.addBindValue(1000 + i);
            run.addBindValue(i >= firstActive && i < firstActive + active ? 0 : -99);
            run.addBindValue(i);
            ok = run.exec();
            // Three parameters per master row, so 10,000 rows mean 30,000 in master_int. Values
            // bind by position: the name first, then the ID.
            for (int p = 0; ok && p < 3; ++p) {
                par.addBindValue(QStringLiteral("p%1").arg(p));
                par.addBindValue(1000 + i);
                ok = par.exec();
            }
        }
        // Commits only when every insert succeeded.
        ok = ok && db.commit();
        db.close();
    }
    // Has to come after the block above, when the handle and the queries on this connection are
    // gone.
    QSqlDatabase::removeDatabase(QStringLiteral("setup"));
    return ok;
}

// Time of this process alone; RUSAGE_SELF leaves out the interpreter and the optimizer, which run
// as children.
double cpuSeconds()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Writes the script as the optimizer and makes it executable for the owner. An existing link of
// that name has to be removed first, because opening it would write to the link's target.
bool setOptimizer(const QString& work, const QByteArray& script)
{
    QFile f(work + QStringLiteral("optimizer.exe"));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    f.write(script);
    f.close();
    return f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The floor: the interpreter and the optimizer started and awaited, nothing else.
double startCostMs(const QString& work, int times)
{
    QFile bat(work + QStringLiteral("tmp_opti.bat"));
    bat.open(QIODevice::WriteOnly | QIODevice::Truncate);
    // A batch file with the carriage returns such files use; it calls the optimizer by the name
    // main links or writes in the working folder.
    bat.write("optimizer.exe  DB=x RT=res GO\r\n");
    bat.close();
    launcher::StepProcess stepProcess;
    stepProcess.setCurrentDir(work);
    stepProcess.setApplicationName(work + QStringLiteral("tmp_opti.bat"));
    QElapsedTimer t;
    t.start();
    // The starts run strictly one after another, so the total divided by their number is the cost
    // of one. Waiting for events keeps the loop from using processor time of its own.
    for (int i = 0; i < times; ++i) {
        stepProcess.start();
        while (!stepProcess.isFinished())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return double(t.nsecsElapsed()) / 1e6 / times;
}

// Stays all zero when the project could not be created.
struct RunResult {
    double msPerStep = 0;
    double cpuShare = 0;
    // Unlike msPerStep, this does not grow while the program waits for a child.
    double cpuMsPerStep = 0; // the program's own processor time, children not counted
    int steps = 0;
};

// Builds a fresh project with the given window of active rows, runs the driver over the whole list
// and turns wall time, processor time and log count into figures per step.
RunResult runList(const QString& work, int rows, int firstActive, int active, bool indexed)
{
    const QString path = work + QStringLiteral("project.sqlite");
    // Each call starts from an empty file; tables left from the previous call would make CREATE
    // TABLE fail.
    QFile::remove(path);
    if (!createProject(path, rows, firstActive, active, indexed))
        return {};
    BenchHost host;
    host.db = path;
    host.work = work;
    db::Connection connection;
    connection.setDatabasePath(path);
    connection.open();
    db::Query master(connection, QStringLiteral("master"));
    db::Query statementQuery(connection, QStringLiteral("statementQuery"));
    db::Query writeBackQuery(connection, QStringLiteral("writeBackQuery"));
    master.setSql(QStringLiteral("select * from \"runs\""));
    launcher::StepProcess stepProcess;
    run::RunDriver driver(host, connection, master, statementQuery, writeBackQuery, stepProcess);
    QElapsedTimer t;
    // Taken after the connection and the queries are set up, so only the driver's run is measured.
    const double cpu0 = cpuSeconds();
    t.start();
    driver.run();
    const double wall = double(t.nsecsElapsed()) / 1e9;
    RunResult r;
    // Counts on one log line for the run and four per step: 801 lines give 800 / 4 = 200 steps. If
    // the driver logs more or fewer lines, this formula has to change with it.
    r.steps = (host.logLines - 1) / 4;
    // With no finished step the divisor is 1, which avoids a division by zero and reports the
    // whole time.
    r.msPerStep = wall * 1000 / (r.steps ? r.steps : 1);
    // A fraction of one core: 0.5 s of processor time over 2 s of wall time gives 0.25.
    r.cpuShare = (cpuSeconds() - cpu0) / wall;
    r.cpuMsPerStep = (cpuSeconds() - cpu0) * 1000 / (r.steps ? r.steps : 1);
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    // The trailing slash matters: the helpers append file names directly to this path.
    const QString work = dir.path() + QLatin1Char('/');
    // The statement records land in the current directory; keep them out of the caller's.
    QDir::setCurrent(dir.path());
    // Without the interpreter no step could start, so the benchmark stops before measuring
    // anything.
    if (!QFile::exists(launcher::StepProcess::batchInterpreter())) {
        std::fprintf(stderr, "no batch interpreter at %s\n", qPrintable(launcher::StepProcess::batchInterpreter()));
        return 1;
    }

    // /bin/true under the optimizer's name ends at once with success, which leaves only the cost
    // of starting it.
    if (!QFile::link(QStringLiteral("/bin/true"), work + QStringLiteral("optimizer.exe")))
        return 1;
    const double floorMs = startCostMs(work, 200);
    std::printf("starting tmp_opti.bat (interpreter + optimizer doing nothing): %.2f ms\n", floorMs);

    // 200 steps each: at the head of the list and at its tail, where finding
    // the row and the step's master_int rows costs most.
    const int window = 200;
    QList<int> sizes {200, 2000, 10000};
    // A size given as argument replaces the whole list of sizes.
    if (argc > 1)
        sizes = {QString::fromLocal8Bit(argv[1]).toInt()};
    for (bool indexed : {false, true}) {
        std::printf(indexed ? "with an index on the control field of runs and master_int:\n"
                            : "no index (the engine scans master_int for the step's rows):\n");
        for (int rows : sizes) {
            const RunResult head = runList(work, rows, 0, window, indexed);
            // The tail window ends at the last row: for 10,000 rows it starts at 9800. With no
            // more rows than the window, head and tail are the same steps, so the run is not
            // repeated.
            const RunResult tail = rows > window ? runList(work, rows, rows - window, window, indexed) : head;
            std::printf("%6d master rows: %.2f ms per step at the head, %.2f ms at the tail"
                        " (%.2f / %.2f ms over the start cost; program's own processor time %.2f / %.2f ms)\n",
                        rows, head.msPerStep, tail.msPerStep, head.msPerStep - floorMs, tail.msPerStep - floorMs,
                        head.cpuMsPerStep, tail.cpuMsPerStep);
            // Shows each line as soon as it is measured, even when the output goes to a file or a
            // pipe.
            std::fflush(stdout);
        }
    }

    // The name still links to /bin/true. Opening it for writing would follow the link, so it goes
    // before the script is written.
    QFile::remove(work + QStringLiteral("optimizer.exe"));
    if (!setOptimizer(work, "#!/bin/sh\nsleep 5\n"))
        return 1;
    // One row, active, so the time is that of a single step: a little over 5,000 ms, nearly all of
    // it spent waiting.
    const RunResult sleeping = runList(work, 1, 0, 1, false);
    std::printf("one step with an optimizer sleeping 5 s: %.0f ms, processor time %.3f %% of a core\n",
                sleeping.msPerStep, sleeping.cpuShare * 100);
    return 0;
}
