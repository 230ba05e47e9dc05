#pragma once

#include "report/projectdata.h"

#include <QString>

namespace report {

// A step's descents from several starts as a table: where each started, its
// objective at the start and the end, its model runs and iterations, and
// which one was kept. Empty for a fit of one descent from IVAL.
QString descentsTable(const Step& step);

} // namespace report
