#pragma once

#include <QString>
#include <QStringList>

namespace db {
class Query;
}

namespace run {

class StepScope;

// The step advance: finds the unskipped master row after the one whose ID is
// the host's lastStepId() (or the first row when it is "-1"), sets the last
// row's state to 0 and the new row's to -1, makes the new ID the last step's
// and stages its parameters from master_int into parm_int.
// When the last step's row was skipped meanwhile, the run goes on after it;
// when the ID names no row at all, it is logged (selected) and
// common::Error is thrown before any state changes. A staging the database
// refuses throws its error (a database error naming the step); the caller's
// transaction undoes the state moves.
// Returns false when no row is left. `stepId`, when given, receives the new
// step's ID as read from the row (the user may edit lastStepId() before the
// step begins).
// `lastFailed`: the last step was not saved, so its row keeps -1 (in work)
// instead of going to 0, and the user and a later run see it.
// `optionColumns`: the optional parameter columns master_int has, staged too
// (project/parametercolumns.h).
bool prepareNextStep(StepScope& host, db::Query& master, db::Query& parameterQuery, QString* stepId = nullptr,
                     bool lastFailed = false, const QStringList& optionColumns = {});

// The statement that stages one step's parameters; the step's ID is its one parameter.
QString parameterInsertStatement(const QString& controlField, const QStringList& optionColumns = {});

} // namespace run
