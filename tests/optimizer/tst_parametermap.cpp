// Log scale, ties and priors checked against fits computed another way: the
// plain fit of the same model, the model with the tie written into it, the
// closed form of generalised least squares, and SciPy on the NIST problems.

#include "optimizer/parametermap.h"

#include "common/diagnostics.h"
#include "tests/support/nistproblems.h"
#include "tests/support/programs.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <cmath>
#include <limits>

using namespace optimizer;

namespace {

constexpr double open = std::numeric_limits<double>::infinity();

Parameter parameter(const QString& name, double start, double step, double lower = -open, double upper = open)
{
    Parameter p;
    p.pname = name;
    p.fname = QStringLiteral("f");
    p.start = start;
    p.step = step;
    p.lower = lower;
    p.upper = upper;
    return p;
}

OptionalNumber given(double value)
{
    return {true, true, value, QString::number(value)};
}

bool near(double a, double b, double relative)
{
    return std::abs(a - b) <= relative * std::max(std::abs(a), std::abs(b));
}

#define QVERIFY_NEAR(a, b, rel)                                                                                        \
    QVERIFY2(near((a), (b), (rel)), qPrintable(QStringLiteral("%1 vs %2").arg((a), 0, 'g', 17).arg((b), 0, 'g', 17)))

// Two decays, y = a exp(-k x) + b exp(-m x), with a fixed pattern of noise.
struct Decays {
    std::vector<double> x, y;
    Decays()
    {
        for (int i = 0; i < 24; ++i) {
            const double t = 0.25 * i;
            x.push_back(t);
            y.push_back(5.0 * std::exp(-1.3 * t) + 2.5 * std::exp(-0.2 * t) + 0.02 * std::sin(7.0 * i));
        }
    }
};

} // namespace

class TstParameterMap : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void logScaleIsThePlainFitTakenBack();
    void logScaleNearOne();
    void tieIsTheModelWithTheTieWrittenIn();
    void priorsOnALinearModelAreGeneralisedLeastSquares();
    void priorsOnNistProblemsAsSciPy_data();
    void priorsOnNistProblemsAsSciPy();

private:
    std::vector<nist::Problem> m_problems;
    QJsonObject m_scipy;
};

void TstParameterMap::initTestCase()
{
    m_problems = nist::loadProblems(QStringLiteral(QUORVEL_TEST_DATA_DIR "/nist/cases.json"));
    const fixture::Ended python = fixture::runProgram(
        {.program = QStringLiteral("/usr/bin/python3"),
         .arguments = {QStringLiteral(QUORVEL_SOURCE_DIR "/tests/optimizer/prior_reference.py"),
                       QStringLiteral(QUORVEL_TEST_DATA_DIR "/nist/cases.json")},
         .timeoutMs = 120000});
    QVERIFY2(python.exitedWith(0), python.err.constData()); // python3 (numpy, scipy) runs the reference computation
    m_scipy = QJsonDocument::fromJson(python.out).object();
    QCOMPARE(m_scipy.size(), qsizetype(m_problems.size()));
}

// Misra1a with both parameters on the log scale, against the plain fit (values
// and errors by the delta method) and the plain fit of b = 10^c (the interval).
void TstParameterMap::logScaleIsThePlainFitTakenBack()
{
    const nist::Problem* misra = nist::findProblem(m_problems, QStringLiteral("Misra1a"));
    QVERIFY(misra);
    const ResidualFunction data = misra->residuals(nist::Precision::Extended);
    const Eigen::Index n = Eigen::Index(misra->y.size());

    const std::vector<Parameter> plain {parameter("b1", 500, 50), parameter("b2", 1e-4, 1e-5)};
    std::vector<Parameter> logged {parameter("b1", 500, 50, 1, 1e5), parameter("b2", 1e-4, 1e-5, 1e-8, 1)};
    for (Parameter& p : logged)
        p.transform = QStringLiteral("LOG");
    const MappedFit a = fitParameters(plain, data, n, 500, 1e-14);
    const MappedFit b = fitParameters(logged, data, n, 500, 1e-14);
    // The model of log10 b, fitted plainly.
    const ResidualFunction ofExponents = [&](const Vector& c, Vector& r) {
        Vector values(2);
        values << std::pow(10.0, c[0]), std::pow(10.0, c[1]);
        return data(values, r);
    };
    const MappedFit c = fitParameters({parameter("c1", std::log10(500.0), 0.05), parameter("c2", -4.0, 0.05)},
                                      ofExponents, n, 500, 1e-14);
    for (Eigen::Index i = 0; i < 2; ++i) {
        QVERIFY_NEAR(b.result.x[i], a.result.x[i], 1e-8);
        QVERIFY_NEAR(b.result.standardErrors[i], a.result.standardErrors[i], 1e-6);
        const Estimate& e = b.diagnostics.estimates[size_t(i)];
        const double t = c.diagnostics.tQuantile;
        QVERIFY_NEAR(e.ciLow, std::pow(10.0, c.result.x[i] - t * c.result.standardErrors[i]), 1e-6);
        QVERIFY_NEAR(e.ciHigh, std::pow(10.0, c.result.x[i] + t * c.result.standardErrors[i]), 1e-6);
        // Asymmetric about the value, wider above.
        QVERIFY(e.ciHigh - e.value > e.value - e.ciLow);
        QVERIFY(e.ciLow > 0.0);
    }
    // Correlations are the log-scale problem's.
    QVERIFY_NEAR(b.result.correlations(0, 1), c.result.correlations(0, 1), 1e-6);
}

// Lanczos1's b2 is 1, so its log10 is 0: the search still measures its moves
// and difference increments as the value's relative ones, and reaches the
// minimum the plain fit reaches (a sum of squares near 1e-25), not one of 1e-18.
void TstParameterMap::logScaleNearOne()
{
    const nist::Problem* lanczos = nist::findProblem(m_problems, QStringLiteral("Lanczos1"));
    QVERIFY(lanczos);
    const ResidualFunction data = lanczos->residuals(nist::Precision::Double);
    const Eigen::Index n = Eigen::Index(lanczos->y.size());
    std::vector<Parameter> plain, logged;
    for (size_t i = 0; i < lanczos->start1.size(); ++i) {
        const double start = lanczos->start1[i];
        plain.push_back(parameter(QStringLiteral("b%1").arg(i + 1), start, start / 10));
        logged.push_back(parameter(QStringLiteral("b%1").arg(i + 1), start, start / 10, start / 100, start * 100));
        logged.back().transform = QStringLiteral("LOG");
    }
    const MappedFit a = fitParameters(plain, data, n, 500, 1e-10);
    const MappedFit b = fitParameters(logged, data, n, 500, 1e-10);
    QVERIFY2(a.result.sse < 1e-24, qPrintable(QString::number(a.result.sse)));
    QVERIFY2(b.result.sse < 1e-24, qPrintable(QString::number(b.result.sse)));
    for (Eigen::Index i = 0; i < a.result.x.size(); ++i)
        QVERIFY_NEAR(b.result.x[i], a.result.x[i], 1e-8);
}

// b tied to a at the ratio of their IVALs: as the model a (exp(-k x) + r exp(-m x)).
void TstParameterMap::tieIsTheModelWithTheTieWrittenIn()
{
    const Decays d;
    const Eigen::Index n = Eigen::Index(d.x.size());
    const double ratio = 0.5;
    const ResidualFunction four = [&](const Vector& p, Vector& r) {
        r.resize(n);
        for (Eigen::Index i = 0; i < n; ++i)
            r[i] = d.y[size_t(i)] - p[0] * std::exp(-p[1] * d.x[size_t(i)]) - p[2] * std::exp(-p[3] * d.x[size_t(i)]);
        return true;
    };
    const ResidualFunction three = [&](const Vector& p, Vector& r) {
        Vector all(4);
        all << p[0], p[1], ratio * p[0], p[2];
        return four(all, r);
    };
    std::vector<Parameter> tied {parameter("a", 3, 0.1, 0, 100), parameter("k", 1, 0.1),
                                 parameter("b", 1.5, 0.1, 0, 1.8), parameter("m", 0.3, 0.05)};
    tied[2].tied = QStringLiteral("a");
    const MappedFit t = fitParameters(tied, four, n, 500, 1e-14);
    // b's upper bound 1.8 holds a below 3.6.
    const MappedFit boxed = fitParameters(
        {parameter("a", 3, 0.1, 0, 3.6), parameter("k", 1, 0.1), parameter("m", 0.3, 0.05)}, three, n, 500, 1e-14);
    QVERIFY_NEAR(t.result.x[0], boxed.result.x[0], 1e-8);
    QVERIFY_NEAR(t.result.x[1], boxed.result.x[1], 1e-8);
    QVERIFY_NEAR(t.result.x[3], boxed.result.x[2], 1e-8);
    QCOMPARE(t.result.x[2], ratio * t.result.x[0]);
    QVERIFY(t.result.x[2] <= 1.8);
    // a held at 3.6 counts as fixed there, b not at all.
    QCOMPARE(t.searched.freeParameters, boxed.searched.freeParameters);

    // Unbounded, so the errors compare too.
    tied[2].upper = open;
    const MappedFit free = fitParameters(tied, four, n, 500, 1e-14);
    const MappedFit written = fitParameters({parameter("a", 3, 0.1), parameter("k", 1, 0.1), parameter("m", 0.3, 0.05)},
                                            three, n, 500, 1e-14);
    QVERIFY_NEAR(free.result.x[0], written.result.x[0], 1e-8);
    QVERIFY_NEAR(free.result.standardErrors[0], written.result.standardErrors[0], 1e-6);
    QVERIFY_NEAR(free.result.standardErrors[3], written.result.standardErrors[2], 1e-6);
    QCOMPARE(free.result.standardErrors[2], ratio * free.result.standardErrors[0]);
    const Estimate& b = free.diagnostics.estimates[2];
    QCOMPARE(b.flags, QStringList {common::tiedToFlag(QStringLiteral("a"))});
    QVERIFY_NEAR(b.ciLow, ratio * free.diagnostics.estimates[0].ciLow, 1e-12);
    for (const Correlation& c : free.diagnostics.correlations)
        QVERIFY2(c.first != QLatin1String("b") && c.second != QLatin1String("b"), qPrintable(c.first + c.second));
    QCOMPARE(free.diagnostics.correlations.size(), size_t(3));
    QCOMPARE(free.diagnostics.degreesOfFreedom, int(n) - 3);
}

// y = a + b x + c x² with priors on b (strong) and c (weak): the closed form
// with the prior rows stacked under the data's.
void TstParameterMap::priorsOnALinearModelAreGeneralisedLeastSquares()
{
    const int n = 12;
    Matrix design(n + 2, 3);
    Vector z(n + 2);
    std::vector<double> x, y;
    for (int i = 0; i < n; ++i) {
        x.push_back(0.1 * i);
        y.push_back(0.7 + 1.2 * x.back() + 0.3 * x.back() * x.back() + 0.05 * std::cos(5.0 * i));
        design.row(i) << 1.0, x.back(), x.back() * x.back();
        z[i] = y.back();
    }
    const double priorB = 1.5, sdB = 0.02, priorC = 0.1, sdC = 10.0;
    design.row(n) << 0.0, 1.0 / sdB, 0.0;
    z[n] = priorB / sdB;
    design.row(n + 1) << 0.0, 0.0, 1.0 / sdC;
    z[n + 1] = priorC / sdC;
    const Matrix normal = design.transpose() * design;
    const Vector beta = normal.ldlt().solve(design.transpose() * z);
    const Vector rows = z - design * beta;
    const double s2 = rows.squaredNorm() / double(n + 2 - 3);
    const Matrix covariance = s2 * normal.inverse();

    std::vector<Parameter> ps {parameter("a", 1, 0.1), parameter("b", 1, 0.1), parameter("c", 1, 0.1)};
    ps[1].prior = given(priorB);
    ps[1].priorSd = given(sdB);
    ps[2].prior = given(priorC);
    ps[2].priorSd = given(sdC);
    const ResidualFunction data = [&](const Vector& p, Vector& r) {
        r.resize(n);
        for (int i = 0; i < n; ++i)
            r[i] = y[size_t(i)] - p[0] - p[1] * x[size_t(i)] - p[2] * x[size_t(i)] * x[size_t(i)];
        return true;
    };
    const MappedFit fit = fitParameters(ps, data, n, 200, 1e-14);
    for (Eigen::Index j = 0; j < 3; ++j) {
        QVERIFY_NEAR(fit.result.x[j], beta[j], 1e-8);
        QVERIFY_NEAR(fit.result.standardErrors[j], std::sqrt(covariance(j, j)), 1e-6);
    }
    QVERIFY_NEAR(fit.priorObjective, rows.tail(2).squaredNorm(), 1e-8);
    QCOMPARE(fit.diagnostics.degreesOfFreedom, n + 2 - 3);
    // b's prior outweighs the data on it; c's is too wide to matter.
    QVERIFY(fit.diagnostics.estimates[1].flags.contains(common::flagSetByPrior));
    QVERIFY(!fit.diagnostics.estimates[2].flags.contains(common::flagSetByPrior));
    QVERIFY(!fit.diagnostics.estimates[0].flags.contains(common::flagSetByPrior));
}

void TstParameterMap::priorsOnNistProblemsAsSciPy_data()
{
    QTest::addColumn<int>("index");
    for (size_t i = 0; i < m_problems.size(); ++i)
        QTest::newRow(qPrintable(m_problems[i].name)) << int(i);
}

// Every parameter with the prior 1.1 × its certified value, sd 0.2 × |value|,
// as prior_reference.py fits it.
void TstParameterMap::priorsOnNistProblemsAsSciPy()
{
    QFETCH(int, index);
    const nist::Problem& problem = m_problems[size_t(index)];
    const QJsonObject reference = m_scipy.value(problem.name).toObject();
    QVERIFY(reference.value("ok").toBool());
    std::vector<Parameter> ps;
    for (size_t j = 0; j < problem.certifiedValues.size(); ++j) {
        const double b = problem.certifiedValues[j];
        Parameter p = parameter(QStringLiteral("b%1").arg(j + 1), b, 0.1 * std::abs(b));
        p.prior = given(1.1 * b);
        p.priorSd = given(0.2 * std::abs(b));
        ps.push_back(p);
    }
    const MappedFit fit = fitParameters(ps, problem.residuals(nist::Precision::Extended),
                                        Eigen::Index(problem.y.size()), 1000, 1e-15);
    const QJsonArray values = reference.value("values").toArray();
    const QJsonArray errors = reference.value("errors").toArray();
    for (Eigen::Index j = 0; j < Eigen::Index(ps.size()); ++j) {
        const double value = values[j].toDouble(), error = errors[j].toDouble();
        QVERIFY2(
            nist::digitsAgreeing(fit.result.x[j], value) >= 4.0,
            qPrintable(
                QStringLiteral("b%1 = %2, SciPy %3").arg(j + 1).arg(fit.result.x[j], 0, 'g', 10).arg(value, 0, 'g', 10)));
        QVERIFY2(nist::digitsAgreeing(fit.result.standardErrors[j], error) >= 4.0,
                 qPrintable(QStringLiteral("error of b%1 = %2, SciPy %3")
                                .arg(j + 1)
                                .arg(fit.result.standardErrors[j], 0, 'g', 10)
                                .arg(error, 0, 'g', 10)));
    }
}

QTEST_GUILESS_MAIN(TstParameterMap)
#include "tst_parametermap.moc"
