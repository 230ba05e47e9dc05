// The intervals and correlations of the NIST problems against an independent
// computation (SciPy's MINPACK covariance and Student t, nist_reference.py).

#include "optimizer/fitdiagnostics.h"
#include "tests/support/nistproblems.h"
#include "tests/support/programs.h"
#include "optimizer/project.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <cmath>
#include <limits>

using namespace optimizer;

// Checks tQuantile975 against printed quantiles, and judgeFit against values that a Python script
// computes from the same problem file. Qt Test calls initTestCase first, which fills m_problems
// and m_reference; the data function of certifiedProblems then makes its rows from m_problems, so
// that order matters. Each row carries an index into m_problems. The test solves that problem,
// passes the result to judgeFit, and looks up the reference entry by the problem's name.
class TstFitDiagnostics : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void tQuantile_data();
    void tQuantile();
    void certifiedProblems_data();
    void certifiedProblems();

private:
    std::vector<nist::Problem> m_problems;
    // Keyed by problem name; the entries are read for "t", "ci_low", "ci_high" and "correlation".
    QJsonObject m_reference;
};

void TstFitDiagnostics::initTestCase()
{
    m_problems = nist::loadProblems(QStringLiteral(QUORVEL_TEST_DATA_DIR "/nist/cases.json"));
    QCOMPARE(m_problems.size(), size_t(27));
    const fixture::Ended python = fixture::runProgram(
        {.program = QStringLiteral("/usr/bin/python3"),
         .arguments = {QStringLiteral(QUORVEL_SOURCE_DIR "/tests/optimizer/nist_reference.py"),
                       QStringLiteral(QUORVEL_TEST_DATA_DIR "/nist/cases.json")},
         .timeoutMs = 120000});
    QVERIFY2(python.finished, "python3 (numpy, scipy) runs the reference computation");
    QVERIFY2(python.exitedWith(0), qPrintable(python.describe()));
    // Output that is not valid JSON gives an empty object here, so the size check below also
    // catches a parse failure.
    m_reference = QJsonDocument::fromJson(python.out).object();
    QCOMPARE(m_reference.size(), 27);
}

void TstFitDiagnostics::tQuantile_data()
{
    QTest::addColumn<int>("dof");
    QTest::addColumn<double>("quantile"); // printed tables of Student's t
    QTest::newRow("1") << 1 << 12.7062;
    QTest::newRow("8") << 8 << 2.3060;
    QTest::newRow("30") << 30 << 2.0423;
    QTest::newRow("1000") << 1000 << 1.9623;
}

void TstFitDiagnostics::tQuantile()
{
    QFETCH(int, dof);
    QFETCH(double, quantile);
    // The table values are rounded to four decimals, an error of up to 5e-5, so the tolerance
    // cannot be much tighter.
    QVERIFY(std::abs(tQuantile975(dof) - quantile) < 1e-4);
    // Without degrees of freedom there is no quantile: the answer must be NaN, not a number that
    // looks usable.
    QVERIFY(std::isnan(tQuantile975(0)));
}

void TstFitDiagnostics::certifiedProblems_data()
{
    QTest::addColumn<int>("index");
    for (size_t i = 0; i < m_problems.size(); ++i)
        QTest::addRow("%s", qPrintable(m_problems[i].name)) << int(i);
}

// From the certified values, so each problem's solution is the certified one;
// intervals and correlations to 4 digits (Lanczos1's errors are exempt: its
// residuals are rounding noise).
void TstFitDiagnostics::certifiedProblems()
{
    QFETCH(int, index);
    const nist::Problem& problem = m_problems[size_t(index)];
    const Eigen::Index n = Eigen::Index(problem.certifiedValues.size());
    SolverSettings s;
    s.start = Eigen::Map<const Vector>(problem.certifiedValues.data(), n);
    s.lower = Vector::Constant(n, -std::numeric_limits<double>::infinity());
    s.upper = Vector::Constant(n, std::numeric_limits<double>::infinity());
    // The absolute value keeps the step positive for a negative start: -2.5 gives 0.25. A start of
    // 0 would give step 0, which holds the parameter fixed.
    s.step = s.start.cwiseAbs() * 0.1;
    s.maxIterations = 500;
    s.tolerance = 1e-10;
    const SolverResult result = solveLeastSquares(problem.residuals(), s);
    std::vector<Parameter> parameters(static_cast<size_t>(n));
    for (Eigen::Index j = 0; j < n; ++j) {
        Parameter& p = parameters[size_t(j)];
        // Names count from 1, and the pair checks below expect these same names back in the
        // correlations.
        p.pname = QStringLiteral("b%1").arg(j + 1);
        p.start = s.start[j];
        p.lower = s.lower[j];
        p.upper = s.upper[j];
        p.step = s.step[j];
    }
    const FitDiagnostics d = judgeFit(parameters, result, Eigen::Index(problem.y.size()));
    const QJsonObject reference = m_reference.value(problem.name).toObject();
    // A name absent from the reference reads as t = 0, and the difference then equals the whole
    // quantile, so the check fails instead of passing unnoticed.
    QVERIFY(std::abs(d.tQuantile - reference.value("t").toDouble()) <= 1e-7 * d.tQuantile);
    const bool errorsExempt = problem.name == QLatin1String("Lanczos1");
    for (Eigen::Index j = 0; j < n; ++j) {
        const Estimate& e = d.estimates[size_t(j)];
        // Skips only the interval check; this problem's correlations are still compared below.
        if (errorsExempt)
            continue;
        const double low = reference.value("ci_low").toArray().at(j).toDouble();
        const double high = reference.value("ci_high").toArray().at(j).toDouble();
        QVERIFY2(nist::digitsAgreeing(e.ciLow, low) >= 4.0 && nist::digitsAgreeing(e.ciHigh, high) >= 4.0,
                 qPrintable(QStringLiteral("b%1: [%2, %3], reference [%4, %5]")
                                .arg(j + 1)
                                .arg(e.ciLow, 0, 'g', 10)
                                .arg(e.ciHigh, 0, 'g', 10)
                                .arg(low, 0, 'g', 10)
                                .arg(high, 0, 'g', 10)));
    }
    // Each pair once, in parm_int's order.
    QCOMPARE(d.correlations.size(), size_t(n * (n - 1) / 2));
    // Runs on across both loops. For n = 3 the pairs (b1, b2), (b1, b3), (b2, b3) take indices 0,
    // 1, 2, matching the size 3 * 2 / 2 checked above.
    size_t pair = 0;
    for (Eigen::Index a = 0; a < n; ++a)
        for (Eigen::Index b = a + 1; b < n; ++b, ++pair) {
            const Correlation& c = d.correlations[pair];
            QCOMPARE(c.first, QStringLiteral("b%1").arg(a + 1));
            QCOMPARE(c.second, QStringLiteral("b%1").arg(b + 1));
            // The reference is indexed as a matrix by row and column; only entries above the
            // diagonal are read.
            const double r = reference.value("correlation").toArray().at(a).toArray().at(b).toDouble();
            // An absolute tolerance, since a correlation may be close to zero, where counting
            // agreeing digits would be too strict.
            QVERIFY2(std::abs(c.r - r) <= 1e-4,
                     qPrintable(QStringLiteral("r(b%1, b%2) = %3, reference %4")
                                    .arg(a + 1)
                                    .arg(b + 1)
                                    .arg(c.r, 0, 'g', 10)
                                    .arg(r, 0, 'g', 10)));
        }
}

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TstFitDiagnostics)
#include "tst_fitdiagnostics.moc"
