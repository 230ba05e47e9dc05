#pragma once

#include <QString>

class RunHost;
namespace db { class Query; }

namespace run {

// The window's PrepareNextStep: finds the unskipped master row after the one
// whose ID stands in Edit1 (or the first row when Edit1 is "-1"), sets the
// last row's state to 0 and the new row's to -1, writes the new ID into
// Edit1 and stages its parameters from master_int into parm_int.
// When the row named in Edit1 was skipped meanwhile, the run goes on after it;
// when Edit1 names no row at all, the ID is logged (selected) and
// std::runtime_error is thrown before any state changes.
// Returns false when no row is left. `stepId`, when given, receives the new
// step's ID as read from the row (Edit1 may be edited while events are handled).
bool prepareNextStep(RunHost& host, db::Query& master, db::Query& interf,
                     QString* stepId = nullptr);

// The statement that stages one step's parameters; the step's ID is its one parameter.
QString parameterInsertStatement(const QString& controlField);

} // namespace run
