/*
 * Checks the conversion between a sum of squared errors and the figure reported for SSE, RMSE or
 * NSE, in both directions over one table of cases. Each row feeds the same check: objectiveFigure
 * must turn the row's SSE into the expected figure, and sumOfSquaresFor must turn that expected
 * figure back into the SSE. Rows that expect NaN need NaN both ways.
 */
#include "optimizer/objective.h"

#include <QTest>

#include <cmath>

using namespace optimizer;

class TstObjective : public QObject {
    Q_OBJECT
private slots:
    void figures_data();
    void figures();
};

void TstObjective::figures_data()
{
    QTest::addColumn<QString>("function");
    QTest::addColumn<double>("sse");
    QTest::addColumn<std::vector<double>>("observed");
    QTest::addColumn<std::vector<double>>("variance"); // empty: unweighted
    QTest::addColumn<double>("expected");              // NaN: no figure

    const std::vector<double> y {1.0, 2.0, 3.0, 6.0};
    const std::vector<double> none;
    // Mean 3, spread 4 + 1 + 0 + 9 = 14.
    QTest::newRow("SSE as it is") << "SSE" << 7.0 << y << none << 7.0;
    // Four observations: sqrt(8 / 4) = sqrt(2).
    QTest::newRow("RMSE unweighted") << "RMSE" << 8.0 << y << none << std::sqrt(2.0);
    // 1 - 7 / 14 = 0.5, with the spread worked out above.
    QTest::newRow("NSE unweighted") << "NSE" << 7.0 << y << none << 0.5;
    QTest::newRow("NSE perfect fit") << "NSE" << 0.0 << y << none << 1.0;
    // Weights 1/variance: 1, 1, 0.5, 0.25; weighted mean (1 + 2 + 1.5 + 1.5) / 2.75 = 24/11.
    const std::vector<double> v {1.0, 1.0, 2.0, 4.0};
    const double mean = 24.0 / 11.0;
    const double spread = std::pow(1 - mean, 2) + std::pow(2 - mean, 2) + 0.5 * std::pow(3 - mean, 2)
        + 0.25 * std::pow(6 - mean, 2);
    QTest::newRow("NSE weighted") << "NSE" << 2.0 << y << v << 1.0 - 2.0 / spread;
    // The weights are already in the SSE: RMSE divides by the number of observations only.
    QTest::newRow("RMSE weighted") << "RMSE" << 8.0 << y << v << std::sqrt(2.0);
    // Equal observations have no spread to divide by, so NaN is expected here, not minus infinity.
    QTest::newRow("NSE zero spread") << "NSE" << 0.5 << std::vector<double> {4.0, 4.0, 4.0} << none << qQNaN();
    QTest::newRow("NSE zero spread weighted")
        << "NSE" << 0.0 << std::vector<double> {4.0, 4.0} << std::vector<double> {1.0, 3.0} << qQNaN();
    // A single observation is its own mean, so even a perfect fit has no NSE.
    QTest::newRow("NSE one observation") << "NSE" << 0.0 << std::vector<double> {5.0} << none << qQNaN();
}

void TstObjective::figures()
{
    QFETCH(QString, function);
    QFETCH(double, sse);
    QFETCH(std::vector<double>, observed);
    QFETCH(std::vector<double>, variance);
    QFETCH(double, expected);
    Observations o;
    o.observed = observed;
    // Residuals are zero here, so a figure computed from them instead of from sse would miss rows
    // such as RMSE, 0 against sqrt(2).
    o.modelled = observed;
    o.variance = variance;
    const double figure = objectiveFigure(function, sse, o);
    // The sum of squares back from the figure, as a neighbour's objective is read in this step's measure.
    const double back = sumOfSquaresFor(function, expected, o);
    // NaN fails every comparison, so the tolerance checks below could not pass for it.
    if (std::isnan(expected)) {
        QVERIFY2(std::isnan(figure), qPrintable(QString::number(figure)));
        QVERIFY2(std::isnan(back), qPrintable(QString::number(back)));
    } else {
        QVERIFY2(std::abs(figure - expected) <= 1e-14 * std::max(1.0, std::abs(expected)),
                 qPrintable(QStringLiteral("%1, expected %2").arg(figure, 0, 'g', 17).arg(expected, 0, 'g', 17)));
        // Starts from the rounded expected figure, hence the wider tolerance; the floor of 1 keeps
        // it above zero when sse is 0.
        QVERIFY2(std::abs(back - sse) <= 1e-13 * std::max(1.0, sse),
                 qPrintable(QStringLiteral("%1, expected %2").arg(back, 0, 'g', 17).arg(sse, 0, 'g', 17)));
    }
}

QTEST_APPLESS_MAIN(TstObjective)
#include "tst_objective.moc"
