#pragma once

#include <QString>
#include <QStringList>

#include <vector>

// How a step's parameters are named wherever they are shown or stored: the
// optimizer's log, quorvel_estimates, quorvel_correlations, the iteration
// history and the report all take their names from here.
namespace common {

struct ParameterKey {
    QString fname, pname, selection;
};

// One label per parameter, in the given order, each different from the
// others: the PNAME; FNAME/PNAME where the PNAME repeats in the step;
// FNAME/PNAME#SELECTION where FNAME and PNAME both repeat. A label that would
// still repeat (the same key twice) gets " (2)", " (3)", ... after it.
QStringList parameterLabels(const std::vector<ParameterKey>& parameters);

} // namespace common
