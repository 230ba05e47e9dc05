// Slices are balanced and interleaved, never more than rows; keys are checked
// before anything runs.
#include "parallel/options.h"
#include "parallel/slicing.h"

#include <QTest>
#include <QThread>

#include <algorithm>

using parallel::Options;
using UsageError = common::Error;

// Checks how rows are dealt into slices and how KEY=value words become options. Qt Test calls a
// data function first and then runs the slot of the matching name once for each row. Accepted
// arguments are compared field by field and through the counts derived from them, while each
// refused list must throw an error whose text contains the words given in its row.
class TstSlicing : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void slices_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("wanted");
        QTest::addColumn<QString>("expected"); // slices separated by '|'
        // Row i lands in slice i modulo 3, so 7 rows give sizes 3, 2 and 2.
        QTest::newRow("interleaved") << 7 << 3 << "0,3,6|1,4|2,5";
        QTest::newRow("even") << 4 << 2 << "0,2|1,3";
        // The 50 wanted slices shrink to 2, one row each; empty slices would add further '|' to
        // the joined text.
        QTest::newRow("more slices than rows") << 2 << 50 << "0|1";
        QTest::newRow("one slice") << 3 << 1 << "0,1,2";
        QTest::newRow("no rows") << 0 << 4 << "";
    }
    void slices()
    {
        QFETCH(int, rows);
        QFETCH(int, wanted);
        QFETCH(QString, expected);
        QStringList got;
        for (const QList<int>& slice : parallel::sliceRows(rows, wanted)) {
            QStringList ids;
            for (int i : slice)
                ids << QString::number(i);
            got << ids.join(',');
        }
        QCOMPARE(got.join('|'), expected);
    }

    void keys()
    {
        // Lower-case "db" and "slurm" pass here and upper-case keys below, so case does not
        // matter. The SBATCH value holds '=' itself, so a word is split at its first '=' alone.
        // LEAVE is split at ';' and loses the blank after it.
        const Options o = parallel::parseOptions({"db=/p/a.sqlite", "MT=sites", "MF=site_id", "engine=slurm",
                                                  "SLICES=50", "SBATCH=--partition=long --time=02:00:00", "WAIT=no",
                                                  "TL=30", "LEAVE=*.nc; big/*", "KEEP=yes"});
        QCOMPARE(o.database, QStringLiteral("/p/a.sqlite"));
        QVERIFY(o.engine == parallel::Engine::Slurm);
        QCOMPARE(o.slices, 50);
        QCOMPARE(o.sbatch, QStringLiteral("--partition=long --time=02:00:00"));
        QVERIFY(!o.wait && o.keep && !o.merge);
        QCOMPARE(o.leave, (QStringList {"*.nc", "big/*"}));
        // The count is the smaller of rows and SLICES: 7 rows give 7, 70 rows give 50.
        QCOMPARE(o.sliceCount(7), 7);
        QCOMPARE(o.sliceCount(70), 50);
        // Without SLICES a local run takes its count from JOBS, still capped by the rows.
        const Options local = parallel::parseOptions({"DB=a", "MT=t", "MF=f", "JOBS=4"});
        QCOMPARE(local.sliceCount(100), 4);
        QCOMPARE(local.sliceCount(3), 3);
        // Each slice's workers take cores of their own, unless JOBS says otherwise.
        const int cores = std::max(1, QThread::idealThreadCount());
        const Options workers = parallel::parseOptions({"DB=a", "MT=t", "MF=f", "WORKERS=2"});
        QCOMPARE(workers.workers, 2);
        // Integer division shares out the cores: 8 cores with 2 workers give 4 jobs, and a single
        // core gives 0, which max() lifts to 1.
        QCOMPARE(workers.localJobs(), std::max(1, cores / 2));
        QCOMPARE(workers.sliceCount(100), std::max(1, cores / 2));
        QCOMPARE(parallel::parseOptions({"DB=a", "MT=t", "MF=f", "WORKERS=2", "JOBS=3"}).localJobs(), 3);
    }

    void badKeys_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        // Holds the three required keys, so the word a row appends is the sole reason for refusal.
        const QStringList base {"DB=a.sqlite", "MT=t", "MF=f"};
        QTest::newRow("no DB") << QStringList {"MT=t", "MF=f"} << "DB=";
        QTest::newRow("no MF") << QStringList {"DB=a", "MT=t"} << "MF=";
        QTest::newRow("zero jobs") << base + QStringList {"JOBS=0"} << "JOBS must be a positive whole number";
        QTest::newRow("jobs not a number") << base + QStringList {"JOBS=four"} << "JOBS";
        QTest::newRow("engine") << base + QStringList {"ENGINE=MPI"} << "ENGINE must be LOCAL or SLURM";
        // SLURM has no fallback for the slice count, unlike a local run.
        QTest::newRow("slurm without slices") << base + QStringList {"ENGINE=SLURM"} << "SLICES";
        // No ENGINE is given, so the default local engine is what makes WAIT unacceptable.
        QTest::newRow("wait on local") << base + QStringList {"WAIT=NO"} << "belong to ENGINE=SLURM";
        QTest::newRow("time limit") << base + QStringList {"TL=-5"} << "TL= takes a time limit per step in seconds";
        QTest::newRow("typo") << base + QStringList {"JOB=4"} << "unknown argument \"JOB=4\"";
        QTest::newRow("keep") << base + QStringList {"KEEP=maybe"} << "KEEP must be YES or NO";
        QTest::newRow("no workers") << base + QStringList {"WORKERS=0"}
                                    << "WORKERS=0: the number of model runs a fit makes at once must be a whole "
                                       "number from 1 to 1024";
    }
    void badKeys()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        try {
            // Returning normally reaches QFAIL, so a silently accepted list fails the row.
            parallel::parseOptions(args);
            QFAIL("accepted");
        } catch (const UsageError& e) {
            QVERIFY2(e.message().contains(message), qPrintable(e.message()));
        }
    }
};

QTEST_GUILESS_MAIN(TstSlicing)
#include "tst_slicing.moc"
