#include "optimizer/lmsolver.h"
#include "tests/support/nistproblems.h"

#include <QTest>

#include <cmath>
#include <limits>

using namespace optimizer;

class TstLmSolver : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void certifiedProblems_data();
    void certifiedProblems();
    void boundThatBinds_data();
    void boundThatBinds();
    void poorlyDeterminedNearBound_data();
    void poorlyDeterminedNearBound();
    void curvedValley_data();
    void curvedValley();
    void fixedParameter();
    void failingModel();
    void modelFailsAtStart();
    void modelFailsAfterStart();
    void hugeJacobian();
    void shrunkRegionEnds();
    void dependentParameters();

private:
    const nist::Problem& problem(const QString& name) const;
    SolverSettings settingsFor(const std::vector<double>& start) const;
    std::vector<nist::Problem> m_problems;
};

namespace {
constexpr double inf = std::numeric_limits<double>::infinity();
}

void TstLmSolver::initTestCase()
{
    m_problems = nist::loadProblems(QStringLiteral(QUORVEL_TEST_DATA_DIR "/nist/cases.json"));
    QCOMPARE(m_problems.size(), size_t(27));
}

const nist::Problem& TstLmSolver::problem(const QString& name) const
{
    for (const nist::Problem& p : m_problems)
        if (p.name == name)
            return p;
    qFatal("no problem %s", qPrintable(name));
}

// No bounds, STEP a tenth of the start value, a tight criterion.
SolverSettings TstLmSolver::settingsFor(const std::vector<double>& start) const
{
    const Eigen::Index n = Eigen::Index(start.size());
    SolverSettings s;
    s.start = Eigen::Map<const Vector>(start.data(), n);
    s.lower = Vector::Constant(n, -inf);
    s.upper = Vector::Constant(n, inf);
    s.step = s.start.cwiseAbs() * 0.1;
    s.maxIterations = 500;
    s.tolerance = 1e-10;
    return s;
}

void TstLmSolver::certifiedProblems_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("start");
    for (const char* name : {"Misra1a", "Chwirut2", "Chwirut1", "Lanczos3", "Gauss1", "Gauss2", "DanWood", "Misra1b"})
        for (int start : {1, 2})
            QTest::addRow("%s start %d", name, start) << QString::fromLatin1(name) << start;
}

// Every value and every standard error to at least 4 significant digits.
void TstLmSolver::certifiedProblems()
{
    QFETCH(QString, name);
    QFETCH(int, start);
    const nist::Problem& p = problem(name);
    QCOMPARE(p.difficulty, QStringLiteral("lower"));
    const ResidualFunction inner = p.residuals();
    Vector lastRun;
    const ResidualFunction tracked = [&](const Vector& x, Vector& r) {
        lastRun = x;
        return inner(x, r);
    };
    const SolverResult r = solveLeastSquares(tracked, settingsFor(start == 1 ? p.start1 : p.start2));
    QVERIFY(r.status == SolverStatus::Converged || r.status == SolverStatus::NoProgress);
    // optimizer.exe skips its closing model run on this word.
    QCOMPARE(r.lastRunAtX, lastRun == r.x);
    for (size_t j = 0; j < p.certifiedValues.size(); ++j) {
        const Eigen::Index k = Eigen::Index(j);
        QVERIFY2(nist::digitsAgreeing(r.x[k], p.certifiedValues[j]) >= 4.0,
                 qPrintable(QStringLiteral("b%1 = %2, certified %3")
                                .arg(j + 1)
                                .arg(r.x[k], 0, 'g', 12)
                                .arg(p.certifiedValues[j], 0, 'g', 12)));
        QVERIFY2(nist::digitsAgreeing(r.standardErrors[k], p.certifiedStdDev[j]) >= 4.0,
                 qPrintable(QStringLiteral("se(b%1) = %2, certified %3")
                                .arg(j + 1)
                                .arg(r.standardErrors[k], 0, 'g', 12)
                                .arg(p.certifiedStdDev[j], 0, 'g', 12)));
    }
    QVERIFY(nist::digitsAgreeing(r.sse, p.certifiedRss) >= 4.0);
    QVERIFY(r.evaluations > 0);
    QCOMPARE(r.failedEvaluations, 0);
}

void TstLmSolver::boundThatBinds_data()
{
    QTest::addColumn<int>("parameter");
    QTest::addColumn<bool>("upper");
    QTest::addColumn<double>("bound");
    // Misra1a's certified b1 is 238.94, b2 5.5016e-4.
    QTest::newRow("b1 below its maximum") << 0 << true << 230.0;
    QTest::newRow("b2 above its minimum") << 1 << false << 6e-4;
}

// A parameter held at its bound behaves as if fixed there: the others are
// the best for that value, and it has no standard error.
void TstLmSolver::boundThatBinds()
{
    QFETCH(int, parameter);
    QFETCH(bool, upper);
    QFETCH(double, bound);
    const nist::Problem& p = problem(QStringLiteral("Misra1a"));
    SolverSettings s = settingsFor(p.start2);
    s.start[parameter] = upper ? std::min(s.start[parameter], bound) : std::max(s.start[parameter], bound);
    (upper ? s.upper : s.lower)[parameter] = bound;
    const SolverResult r = solveLeastSquares(p.residuals(), s);
    QCOMPARE(r.x[parameter], bound);
    QVERIFY(std::isnan(r.standardErrors[parameter]));
    QCOMPARE(r.freeParameters, 1);

    SolverSettings fixed = settingsFor(p.start2);
    fixed.start[parameter] = bound;
    fixed.step[parameter] = 0.0;
    const SolverResult f = solveLeastSquares(p.residuals(), fixed);
    const int other = 1 - parameter;
    QVERIFY(nist::digitsAgreeing(r.x[other], f.x[other]) >= 6.0);
    QVERIFY(nist::digitsAgreeing(r.standardErrors[other], f.standardErrors[other]) >= 6.0);
    QVERIFY(r.sse > p.certifiedRss);
}

void TstLmSolver::curvedValley_data()
{
    QTest::addColumn<int>("failEvery");  // 0: the model never fails
    QTest::addColumn<double>("b1Floor"); // 0: no bound
    QTest::newRow("free") << 0 << 0.0;
    QTest::newRow("every seventh run fails") << 7 << 0.0;
    // The search lowers b1 from 2 to 0.0056 along the valley; this bound stops it halfway.
    QTest::newRow("bound across the valley") << 0 << 0.01;
}

// MGH10 from its first start crosses a long, narrow, curved valley, where steps
// are bent by the curvature measured along the last move. Failed runs in the
// Jacobians and a bound across the valley must not lead it astray.
void TstLmSolver::curvedValley()
{
    QFETCH(int, failEvery);
    QFETCH(double, b1Floor);
    const nist::Problem& p = problem(QStringLiteral("MGH10"));
    const ResidualFunction inner = p.residuals();
    int calls = 0;
    const ResidualFunction flaky = [&](const Vector& x, Vector& r) {
        ++calls;
        if (failEvery > 0 && calls > 1 && calls % failEvery == 0)
            return false;
        return inner(x, r);
    };
    SolverSettings s = settingsFor(p.start1);
    if (b1Floor > 0.0)
        s.lower[0] = b1Floor;
    const SolverResult r = solveLeastSquares(flaky, s);
    QVERIFY(r.status == SolverStatus::Converged || r.status == SolverStatus::NoProgress);
    if (b1Floor == 0.0) {
        for (size_t j = 0; j < p.certifiedValues.size(); ++j) {
            const Eigen::Index k = Eigen::Index(j);
            QVERIFY2(nist::digitsAgreeing(r.x[k], p.certifiedValues[j]) >= 4.0,
                     qPrintable(QString::number(r.x[k], 'g', 12)));
            QVERIFY2(nist::digitsAgreeing(r.standardErrors[k], p.certifiedStdDev[j]) >= 4.0,
                     qPrintable(QString::number(r.standardErrors[k], 'g', 12)));
        }
        return;
    }
    // Held at the bound: the others are the best for b1 fixed there.
    QCOMPARE(r.x[0], b1Floor);
    QVERIFY(std::isnan(r.standardErrors[0]));
    SolverSettings fixed = settingsFor(p.start1);
    fixed.start[0] = b1Floor;
    fixed.step[0] = 0.0;
    const SolverResult f = solveLeastSquares(inner, fixed);
    for (Eigen::Index k : {1, 2}) {
        QVERIFY2(nist::digitsAgreeing(r.x[k], f.x[k]) >= 6.0,
                 qPrintable(QString::number(r.x[k], 'g', 12) + " " + QString::number(f.x[k], 'g', 12)));
        QVERIFY(nist::digitsAgreeing(r.standardErrors[k], f.standardErrors[k]) >= 6.0);
    }
    QVERIFY(r.sse > p.certifiedRss);
}

void TstLmSolver::poorlyDeterminedNearBound_data()
{
    QTest::addColumn<int>("parameter");
    for (int j = 0; j < 6; ++j)
        QTest::addRow("b%d", j + 1) << j;
}

// Lanczos3's rates are poorly determined, so their columns are taken again by
// central differences for the standard errors. A bound closer to the solution
// than that increment turns the difference one-sided; the solution is inside
// the box, so values and standard errors stay as certified, and no model run
// leaves the box.
void TstLmSolver::poorlyDeterminedNearBound()
{
    QFETCH(int, parameter);
    const nist::Problem& p = problem(QStringLiteral("Lanczos3"));
    SolverSettings s = settingsFor(p.start2);
    // The minimum reachable in double lies a few 1e-6 from the certified one;
    // the bound goes half a central increment beyond it, seen from the start.
    const double reached = solveLeastSquares(p.residuals(), s).x[parameter];
    const bool upper = p.start2[size_t(parameter)] < reached;
    (upper ? s.upper : s.lower)[parameter] = reached * (upper ? 1.0 + 3e-6 : 1.0 - 3e-6);
    int outside = 0;
    const ResidualFunction inner = p.residuals();
    const ResidualFunction checked = [&](const Vector& x, Vector& r) {
        outside += (x.array() < s.lower.array() || x.array() > s.upper.array()).any() ? 1 : 0;
        return inner(x, r);
    };
    const SolverResult r = solveLeastSquares(checked, s);
    QCOMPARE(outside, 0);
    for (size_t j = 0; j < p.certifiedValues.size(); ++j) {
        const Eigen::Index k = Eigen::Index(j);
        QVERIFY2(nist::digitsAgreeing(r.x[k], p.certifiedValues[j]) >= 4.0, qPrintable(QString::number(r.x[k], 'g', 12)));
        QVERIFY2(nist::digitsAgreeing(r.standardErrors[k], p.certifiedStdDev[j]) >= 4.0,
                 qPrintable(QStringLiteral("se(b%1) = %2, certified %3")
                                .arg(j + 1)
                                .arg(r.standardErrors[k], 0, 'g', 12)
                                .arg(p.certifiedStdDev[j], 0, 'g', 12)));
    }
    QCOMPARE(r.freeParameters, 6);
}

// b1 fixed at its certified value: b2 reaches its certified value, and its
// standard error is the one-parameter formula s^2 / sum(df/db2)^2, n - 1 degrees of freedom.
void TstLmSolver::fixedParameter()
{
    const nist::Problem& p = problem(QStringLiteral("Misra1a"));
    SolverSettings s = settingsFor(p.start1);
    s.start[0] = p.certifiedValues[0];
    s.step[0] = 0.0;
    const SolverResult r = solveLeastSquares(p.residuals(), s);
    QCOMPARE(r.x[0], p.certifiedValues[0]);
    QVERIFY(std::isnan(r.standardErrors[0]));
    QVERIFY(nist::digitsAgreeing(r.x[1], p.certifiedValues[1]) >= 5.0);

    const double b1 = r.x[0], b2 = r.x[1];
    double jtj = 0.0;
    for (double x : p.x)
        jtj += std::pow(b1 * x * std::exp(-b2 * x), 2);
    const double s2 = r.sse / double(p.y.size() - 1);
    QVERIFY(nist::digitsAgreeing(r.standardErrors[1], std::sqrt(s2 / jtj)) >= 6.0);
    QCOMPARE(r.freeParameters, 1);
}

// Every fifth model run fails: the search works round the failures and still
// reaches the certified results; the failures are counted.
void TstLmSolver::failingModel()
{
    const nist::Problem& p = problem(QStringLiteral("Misra1b"));
    const ResidualFunction inner = p.residuals();
    int calls = 0, failures = 0;
    const ResidualFunction flaky = [&](const Vector& x, Vector& r) {
        if (++calls > 1 && calls % 5 == 0) {
            ++failures;
            return false;
        }
        return inner(x, r);
    };
    const SolverResult r = solveLeastSquares(flaky, settingsFor(p.start1));
    QVERIFY(failures > 0);
    QCOMPARE(r.failedEvaluations, failures);
    QCOMPARE(r.evaluations, calls);
    for (size_t j = 0; j < 2; ++j) {
        QVERIFY(nist::digitsAgreeing(r.x[Eigen::Index(j)], p.certifiedValues[j]) >= 4.0);
        QVERIFY(nist::digitsAgreeing(r.standardErrors[Eigen::Index(j)], p.certifiedStdDev[j]) >= 4.0);
    }
}

void TstLmSolver::modelFailsAtStart()
{
    const nist::Problem& p = problem(QStringLiteral("DanWood"));
    int calls = 0;
    const ResidualFunction broken = [&](const Vector&, Vector& r) {
        ++calls;
        r = Vector::Constant(Eigen::Index(p.y.size()), std::numeric_limits<double>::quiet_NaN());
        return true; // a NaN ends the search as an objective that is no number
    };
    const SolverResult r = solveLeastSquares(broken, settingsFor(p.start1));
    QVERIFY(r.status == SolverStatus::NotFinite);
    QCOMPARE(
        QString::fromStdString(r.message),
        QStringLiteral("the objective is not finite at the start point: weighted residual 1 of %1 is NaN").arg(p.y.size()));
    QCOMPARE(calls, 1);
    QCOMPARE(r.evaluations, 1);
    QVERIFY(r.standardErrors.array().isNaN().all());
}

// Only the start point runs: the search stops at once, with the start values
// and no standard errors, and says the model failed instead of "converged".
void TstLmSolver::modelFailsAfterStart()
{
    const nist::Problem& p = problem(QStringLiteral("Misra1a"));
    const ResidualFunction inner = p.residuals();
    int calls = 0;
    const ResidualFunction once = [&](const Vector& x, Vector& r) { return ++calls == 1 && inner(x, r); };
    const SolverSettings s = settingsFor(p.start2);
    const SolverResult r = solveLeastSquares(once, s);
    QVERIFY(r.status == SolverStatus::ModelFailed);
    QCOMPARE(r.x, s.start);
    QVERIFY(r.standardErrors.array().isNaN().all());
    QCOMPARE(r.evaluations, calls);
    QCOMPARE(r.failedEvaluations, calls - 1);
    QVERIFY(calls < 100);
}

// A boxed MGH10 start whose trust region shrinks until its step is not a
// number: the search ends there instead of trying that step for ever.
void TstLmSolver::shrunkRegionEnds()
{
    const nist::Problem* mgh10 = nist::findProblem(m_problems, QStringLiteral("MGH10"));
    QVERIFY(mgh10);
    SolverSettings s;
    s.start = Vector {{0.0012131475339605602, 58793.969864344494, 113.78196603601738}};
    s.lower = Vector(3);
    s.upper = Vector(3);
    for (Eigen::Index i = 0; i < 3; ++i) {
        s.lower[i] = mgh10->certifiedValues[size_t(i)] / 10;
        s.upper[i] = mgh10->certifiedValues[size_t(i)] * 10;
    }
    s.step = s.start.cwiseAbs() * 0.1;
    s.maxIterations = 500;
    s.tolerance = 1e-10;
    const SolverResult r = solveLeastSquares(mgh10->residuals(nist::Precision::Double), s);
    QVERIFY(r.iterations <= 500);
    QVERIFY(r.x.allFinite());
    QVERIFY(std::isfinite(r.sse));
}

// Residuals whose squares fit in a double, a Jacobian whose squares do not
// (1e200 per row): the diagnostics stay finite, without a crash.
void TstLmSolver::hugeJacobian()
{
    const ResidualFunction f = [](const Vector& x, Vector& r) {
        r.resize(5);
        for (Eigen::Index i = 0; i < 5; ++i)
            r[i] = 1e200 * (x[0] - 1e-60) + 1e139 * std::sin(double(i)) + 1e200 * (x[1] - 2e-60) * double(i);
        return true;
    };
    SolverSettings s;
    s.start = Vector::Constant(2, 3e-60);
    s.lower = Vector::Constant(2, -inf);
    s.upper = Vector::Constant(2, inf);
    s.step = Vector::Constant(2, 1e-61);
    const SolverResult r = solveLeastSquares(f, s);
    QVERIFY2(r.status == SolverStatus::Converged, r.message.c_str());
    QVERIFY(std::isfinite(r.sse));
    for (Eigen::Index j = 0; j < 2; ++j) {
        QVERIFY2(std::isfinite(r.standardErrors[j]) && r.standardErrors[j] > 0.0,
                 qPrintable(QString::number(r.standardErrors[j])));
        QVERIFY(std::isfinite(r.sensitivities[j]));
    }
    QVERIFY(std::isfinite(r.conditionNumber));
    QVERIFY(std::abs(r.correlations(0, 1)) < 1.0);
}

// y = c + (a + b) x: of a and b, which the data cannot tell apart, the first
// is kept and flagged as determined only with b, which is held. Powers of two
// make the difference quotients exact, and the residuals at the start are
// orthogonal to the columns: the search ends where it starts, on one
// Jacobian. A model that ignores every parameter learns nothing.
void TstLmSolver::dependentParameters()
{
    const auto fitWith = [](double effect) {
        const ResidualFunction f = [effect](const Vector& p, Vector& r) {
            const double noise[] = {1.0, -2.0, 0.0, 2.0, -1.0};
            r.resize(5);
            for (Eigen::Index i = 0; i < 5; ++i) {
                const double x = double(i - 2);
                r[i] = 4.0 + 2.0 * x + noise[i] - effect * (p[2] + (p[0] + p[1]) * x);
            }
            return true;
        };
        SolverSettings s;
        s.start = (Vector(3) << 1.0, 1.0, 4.0).finished();
        s.lower = Vector::Constant(3, -inf);
        s.upper = Vector::Constant(3, inf);
        s.step = Vector::Constant(3, 0.5);
        return solveLeastSquares(f, s);
    };
    const SolverResult r = fitWith(1.0);
    QVERIFY2(r.status == SolverStatus::Converged, r.message.c_str());
    QCOMPARE(r.notIdentifiable, (std::vector<bool> {false, true, false}));
    QCOMPARE(r.determinedWith, (std::vector<std::vector<Eigen::Index>> {{1}, {}, {}}));
    QVERIFY(std::isfinite(r.standardErrors[0]) && std::isnan(r.standardErrors[1]));
    const SolverResult none = fitWith(0.0);
    QVERIFY(none.status == SolverStatus::NoEffect);
    QCOMPARE(none.x, (Vector(3) << 1.0, 1.0, 4.0).finished());
    QVERIFY(none.standardErrors.array().isNaN().all());
}

QTEST_APPLESS_MAIN(TstLmSolver)
#include "tst_lmsolver.moc"
