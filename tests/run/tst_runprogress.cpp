// The numbers a run shows while it goes: steps done of all, elapsed time and
// the time left, estimated from the steps that ended.
#include "run/runprogress.h"

#include <QTest>

// Qt Test calls summary() once for each row that summary_data() adds. Elapsed time is passed in as
// a number, so no row depends on a clock.
class TstRunProgress : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void summary_data()
    {
        QTest::addColumn<int>("done");
        QTest::addColumn<int>("total");
        QTest::addColumn<int>("failed");
        QTest::addColumn<qint64>("lastEndMs");
        QTest::addColumn<qint64>("elapsedMs");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("expected");

        // No step has ended, so there is no mean to estimate from and the time left shows as "?".
        // The 900 ms are cut to 0:00, not rounded up.
        QTest::newRow("start") << 0 << 4 << 0 << qint64(0) << qint64(900) << "S01"
                               << "0/4 done, 0 failed, 0:00 elapsed, ? left; S01 in work";
        // Two steps in 20 s: 10 s each for the two left, less the 5 s the third has run.
        QTest::newRow("middle") << 2 << 4 << 1 << qint64(20000) << qint64(25000) << "S03"
                                << "2/4 done, 1 failed, 0:25 elapsed, 0:15 left; S03 in work";
        // The mean is 10 s, but the third step has already run 35 s. Its remainder counts as zero,
        // not as -25 s, so the 10 s of the fourth step are what is left.
        QTest::newRow("step in work overruns the mean") << 2 << 4 << 0 << qint64(20000) << qint64(55000) << "S03"
                                                        << "2/4 done, 0 failed, 0:55 elapsed, 0:10 left; S03 in work";
        // An empty current step drops the "in work" part; 30 s over three steps leaves 10 s for
        // the fourth.
        QTest::newRow("between steps") << 3 << 4 << 0 << qint64(30000) << qint64(30000) << ""
                                       << "3/4 done, 0 failed, 0:30 elapsed, 0:10 left";
        QTest::newRow("end") << 4 << 4 << 0 << qint64(40000) << qint64(40200) << ""
                             << "4/4 done, 0 failed, 0:40 elapsed, 0:00 left";
        // 3723 s is 1:02:03. The second step has only just begun, so two full means are left: 7446
        // s, or 2:04:06.
        QTest::newRow("hours") << 1 << 3 << 0 << qint64(3723000) << qint64(3723000) << "S02"
                               << "1/3 done, 0 failed, 1:02:03 elapsed, 2:04:06 left; S02 in work";
    }

    void summary()
    {
        QFETCH(int, done);
        QFETCH(int, total);
        QFETCH(int, failed);
        QFETCH(qint64, lastEndMs);
        QFETCH(qint64, elapsedMs);
        QFETCH(QString, current);
        QFETCH(QString, expected);
        run::RunProgress p;
        p.running = true;
        p.done = done;
        p.total = total;
        p.failed = failed;
        p.lastEndMs = lastEndMs;
        p.current = current;
        QCOMPARE(p.summary(elapsedMs), expected);
    }

    void stepEndLine()
    {
        QCOMPARE(run::stepEndLine("S07", true, QString(), "x"), QStringLiteral("S07 saved; x"));
        QCOMPARE(run::stepEndLine("S07", false, "time limit", "x"), QStringLiteral("S07 failed (time limit); x"));
        // A failure without a reason still gets a text in the brackets.
        QCOMPARE(run::stepEndLine("S07", false, QString(), "x"), QStringLiteral("S07 failed (no reason recorded); x"));
    }
};

QTEST_MAIN(TstRunProgress)
#include "tst_runprogress.moc"
