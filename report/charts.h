#pragma once

#include "report/projectdata.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class QChart;
class QXYSeries;

namespace report {

// One point of an across-steps dot plot: a step's fitted value and its error.
struct StepValue {
    int position = 0; // the step's place in the report, from 1
    double value = 0.0;
    double error = qQNaN();  // NaN: no error bar
    bool fromLastRun = true; // false: an older value the last run kept (skipped, failed or not reached)
};

// Draws the report's charts with Qt Charts, off-screen, and returns each as an
// inline SVG element. Needs a QApplication (the offscreen platform serves).
class ChartRenderer {
public:
    ChartRenderer();
    ~ChartRenderer();
    ChartRenderer(const ChartRenderer&) = delete;
    ChartRenderer& operator=(const ChartRenderer&) = delete;

    // Observed points with error bars of one standard deviation (the square
    // root of the variance) where there is one, simulated values as a line.
    QString fit(const Step& step);
    // Observed minus simulated, where both are there.
    QString residuals(const Step& step);
    // Objective per iteration; empty when the step has no iteration history.
    QString convergence(const Step& step);
    // A parameter's value ± error per step; `stepIds` labels the positions.
    // Values not from the last run are drawn apart, in grey.
    QString acrossSteps(const QString& parameter, const std::vector<StepValue>& values, const QStringList& stepIds);

private:
    struct Bars;
    QString render(QChart* chart, int width, int height, const QString& label, const std::vector<Bars>& bars = {});

    struct Scene;
    std::unique_ptr<Scene> m_scene;
    int m_count = 0;
};

} // namespace report
