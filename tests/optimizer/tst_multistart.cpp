#include "optimizer/multistart.h"

#include <QTest>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace optimizer;

class TstMultiStart : public QObject {
    Q_OBJECT
private slots:
    void otherMinimumFound_data();
    void otherMinimumFound();
    void setsGiveTheSameFit();
    void oneStartIsOneDescent();
    void warmStart_data();
    void warmStart();
    void screenSpread();
    void laterDescentsJoinEarlierOnes();
};

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// S(a) = (4 - a^2)^2 + (c (a - 2))^2 + d^2: the minimum at a = 2 and a worse
// one near a = -2, close to it in objective where c is small and d is not.
ResidualFunction twoMinima(double c, double d, int* runs = nullptr)
{
    return [=](const Vector& x, Vector& r) {
        if (runs)
            ++*runs;
        r.resize(3);
        r << 4.0 - x[0] * x[0], c * (x[0] - 2.0), d;
        return true;
    };
}

SolverSettings oneParameter(double start)
{
    SolverSettings s;
    s.start = Vector::Constant(1, start);
    s.lower = Vector::Constant(1, -5.0);
    s.upper = Vector::Constant(1, 5.0);
    s.step = Vector::Constant(1, 0.1);
    s.maxIterations = 200;
    s.tolerance = 1e-10;
    return s;
}

void compareDescents(const MultiStartResult& a, const MultiStartResult& b)
{
    QCOMPARE(a.descents.size(), b.descents.size());
    QCOMPARE(a.chosen, b.chosen);
    QCOMPARE(a.modelRuns, b.modelRuns);
    for (size_t k = 0; k < a.descents.size(); ++k) {
        const Descent &x = a.descents[k], &y = b.descents[k];
        QCOMPARE(x.origin, y.origin);
        QCOMPARE(x.modelRuns, y.modelRuns);
        QVERIFY(x.start == y.start);
        QVERIFY(x.result.x == y.result.x);
        QCOMPARE(x.result.sse, y.result.sse);
        QCOMPARE(x.result.iterations, y.result.iterations);
        for (Eigen::Index i = 0; i < x.result.standardErrors.size(); ++i)
            QCOMPARE(x.result.standardErrors[i], y.result.standardErrors[i]);
    }
}

} // namespace

void TstMultiStart::otherMinimumFound_data()
{
    QTest::addColumn<double>("slope");
    QTest::addColumn<double>("floor");
    QTest::addColumn<bool>("flagged");
    QTest::newRow("far apart") << 0.5 << 1.0 << false;
    QTest::newRow("nearly as good") << 0.01 << 1.0 << true;
}

// One descent from -3 stops in the worse minimum; the screen finds the better,
// and a second minimum nearly as good is said.
void TstMultiStart::otherMinimumFound()
{
    QFETCH(double, slope);
    QFETCH(double, floor);
    QFETCH(bool, flagged);
    int runs = 0;
    const SolverResult single = solveLeastSquares(twoMinima(slope, floor), oneParameter(-3.0));
    QVERIFY2(single.x[0] < 0.0, "the single descent should stop at the worse minimum");
    MultiStartSettings options;
    options.starts = 4;
    const MultiStartResult fit = solveFromStarts(twoMinima(slope, floor, &runs), oneParameter(-3.0), options);
    QCOMPARE(fit.descents.front().origin, StartOrigin::Ival);
    QVERIFY(fit.descents.size() >= 2);
    QCOMPARE(fit.descents[fit.chosen].origin, StartOrigin::Screen);
    QVERIFY(std::abs(fit.best().x[0] - 2.0) < 1e-6);
    QVERIFY(fit.best().sse < single.sse);
    QCOMPARE(fit.modelRuns, runs);
    int descentRuns = 0;
    for (const Descent& d : fit.descents)
        descentRuns += d.modelRuns;
    QCOMPARE(fit.modelRuns, descentRuns + 16); // the screen: 16 points for one parameter
    const std::optional<OtherMinimum> other = otherMinimum(fit);
    QCOMPARE(other.has_value(), flagged);
    if (other) {
        QVERIFY(other->percent > 0.0 && other->percent < 5.0);
        QCOMPARE(other->parameters, std::vector<Eigen::Index> {0});
    }
}

// Points run as sets (in any order inside a set) give what one by one gives.
void TstMultiStart::setsGiveTheSameFit()
{
    SolverSettings s = oneParameter(-3.0);
    s.start = Vector(2);
    s.start << -3.0, 0.5;
    s.lower = Vector::Constant(2, -5.0);
    s.upper = Vector::Constant(2, 5.0);
    s.step = Vector::Constant(2, 0.1);
    const ResidualFunction f = [](const Vector& x, Vector& r) {
        r.resize(4);
        r << 4.0 - x[0] * x[0], 0.5 * (x[0] - 2.0), x[1] - 0.3 * x[0], 0.1;
        return true;
    };
    const ResidualSetFunction set = [&](const std::vector<Vector>& points, std::vector<Vector>& r, std::vector<bool>& ok) {
        for (size_t i = points.size(); i-- > 0;)
            ok[i] = f(points[i], r[i]);
    };
    MultiStartSettings options;
    options.starts = 5;
    options.warm = Vector::Constant(2, 1.0);
    const MultiStartResult one = solveFromStarts(f, s, options);
    const MultiStartResult sets = solveFromStarts(f, s, options, {}, set);
    compareDescents(one, sets);
    QVERIFY(std::abs(one.best().x[0] - 2.0) < 1e-6);
}

// No screen and no warm point: the one descent from IVAL, as the solver alone.
void TstMultiStart::oneStartIsOneDescent()
{
    const SolverResult alone = solveLeastSquares(twoMinima(0.5, 0.0), oneParameter(-3.0));
    const MultiStartResult fit = solveFromStarts(twoMinima(0.5, 0.0), oneParameter(-3.0), {});
    QCOMPARE(fit.descents.size(), size_t(1));
    QCOMPARE(fit.best().x[0], alone.x[0]);
    QCOMPARE(fit.best().evaluations, alone.evaluations);
    QCOMPARE(fit.modelRuns, alone.evaluations);
    QVERIFY(!otherMinimum(fit));
}

void TstMultiStart::warmStart_data()
{
    QTest::addColumn<double>("warm");
    QTest::addColumn<bool>("taken");
    QTest::newRow("better") << 1.9 << true;
    QTest::newRow("worse") << 4.9 << false;
    QTest::newRow("outside the bounds, clamped") << 9.0 << false;
}

void TstMultiStart::warmStart()
{
    QFETCH(double, warm);
    QFETCH(bool, taken);
    MultiStartSettings options;
    options.warm = Vector::Constant(1, warm);
    const MultiStartResult fit = solveFromStarts(twoMinima(0.5, 0.0), oneParameter(-2.5), options);
    QCOMPARE(fit.descents.size(), size_t(1));
    const Descent& d = fit.descents.front();
    QCOMPARE(d.origin, taken ? StartOrigin::Warm : StartOrigin::Ival);
    QCOMPARE(d.start[0], taken ? warm : -2.5);
    QCOMPARE(fit.modelRuns, d.modelRuns + 2); // IVAL and the warm point, evaluated first
    QVERIFY(std::abs(d.result.x[0] - (taken ? 2.0 : -2.0)) < 0.2);
}

// A wide positive range spreads on a log scale; an open one over IVAL +- 100
// STEP, said in the log; the same points every time.
void TstMultiStart::screenSpread()
{
    SolverSettings s;
    s.start = Vector(3);
    s.start << 10.0, 0.0, 7.0;
    s.lower = Vector(3);
    s.lower << 1.0, -inf, 7.0;
    s.upper = Vector(3);
    s.upper << 1000.0, inf, 7.0;
    s.step = Vector(3);
    s.step << 1.0, 0.01, 0.0;
    s.names = {"k", "lag", "fixed"};
    QStringList said;
    const std::vector<Vector> points = screenPoints(
        s, [&](const std::string& line) { said << QString::fromStdString(line); });
    QCOMPARE(points.size(), size_t(32));
    QCOMPARE(said.size(), 1);
    QVERIFY2(said[0].contains("lag has no usable bounds") && said[0].contains("-1 to 1"), qPrintable(said[0]));
    int belowTen = 0;
    for (const Vector& p : points) {
        QVERIFY(p[0] >= 1.0 && p[0] <= 1000.0);
        QVERIFY(p[1] >= -1.0 && p[1] <= 1.0);
        QCOMPARE(p[2], 7.0);
        belowTen += p[0] < 10.0 ? 1 : 0;
    }
    // A third of the log range lies below 10; a linear spread would put none or one there.
    QVERIFY2(belowTen >= 7 && belowTen <= 14, qPrintable(QString::number(belowTen)));
    const std::vector<Vector> again = screenPoints(s);
    for (size_t k = 0; k < points.size(); ++k)
        QVERIFY(points[k] == again[k]);
}

// A later descent that comes within one STEP of where an earlier one passed
// stops there: it leads to the same end, so it is neither chosen nor another
// minimum. No start is run twice: the descents start from the residuals the
// screen and the warm point's evaluation already have.
void TstMultiStart::laterDescentsJoinEarlierOnes()
{
    std::vector<Vector> ran;
    const ResidualFunction rosenbrock = [&](const Vector& x, Vector& r) {
        ran.push_back(x);
        r.resize(3);
        r << 10.0 * (x[1] - x[0] * x[0]), 1.0 - x[0], 0.1;
        return true;
    };
    SolverSettings s = oneParameter(0.0);
    s.start = Vector(2);
    s.start << -1.2, 1.0;
    s.lower = Vector(2);
    s.lower << -2.0, -1.0;
    s.upper = Vector(2);
    s.upper << 2.0, 3.0;
    s.step = Vector::Constant(2, 0.1);
    MultiStartSettings options;
    options.starts = 8;
    options.warm = Vector::Constant(2, -0.5);
    const MultiStartResult fit = solveFromStarts(rosenbrock, s, options);
    QCOMPARE(fit.modelRuns, int(ran.size()));
    QVERIFY(fit.descents.size() >= 2);
    const Descent& last = fit.descents.back();
    QVERIFY2(last.joined >= 1 && last.joined < fit.descents.size(), "the last descent should join an earlier one");
    QCOMPARE(last.result.status, SolverStatus::Halted);
    QCOMPARE(fit.descents[fit.chosen].joined, size_t(0));
    QVERIFY(std::abs(fit.best().x[0] - 1.0) < 1e-6 && std::abs(fit.best().x[1] - 1.0) < 1e-6);
    QVERIFY(!otherMinimum(fit));
    for (const Descent& d : fit.descents)
        QCOMPARE(std::count(ran.begin(), ran.end(), d.start), std::ptrdiff_t(1));
}

QTEST_APPLESS_MAIN(TstMultiStart)
#include "tst_multistart.moc"
