#pragma once

#include "report/projectdata.h"

#include <QString>

// What the optimizer judged of each saved fit, as plain HTML and inline SVG:
// intervals and flags in the parameter table, a step's correlations and
// sensitivities, the flagged steps, the intervals across steps.
namespace report::diagnostics {

// Rules for the pieces below, added to the report's style sheet.
QString styleSheet();

// Extra header cells of a step's parameter table, and the row's cells.
QString parameterHeader();
QString parameterCells(const Step& step, const Parameter& parameter);

// A step's correlation matrix as a coloured grid with its numbers, the
// sensitivities as bars, the condition number; empty without estimates.
QString stepSection(const Step& step);

// The summary's list of steps with flags ("S07: k and lag correlated, r = 0.997").
QString flaggedSteps(const ProjectData& data);

// Per parameter, every saved step's value with its interval; flagged steps marked.
QString intervalsAcrossSteps(const ProjectData& data);

} // namespace report::diagnostics
