#pragma once

#include "report/projectdata.h"

#include <QString>

// The per-step charts of a large project, drawn by the browser (dygraphs,
// inlined into the report) from compact data in the page, instead of as SVG
// drawn here: thousands of steps of hundreds of observations would make a file
// no browser opens, and take minutes to draw.
namespace report::browser {

// True when the project is too large for SVG charts in every step.
bool drawsStepCharts(const ProjectData& data);

// The chart's element, its data in attributes; empty when there is nothing to
// draw (as for ChartRenderer). Drawn when its step is opened, and all before printing.
QString fit(const Step& step);
QString residuals(const Step& step); // from the data of fit(), which must be in the same step

QString convergence(const Step& step);

// Said under each such chart.
QString note();

// The charting library and the code that draws the elements, for one <script>.
QString script();
// The library's style sheet, for a <style> in the head.
QString style();

} // namespace report::browser
