#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <stdexcept>

namespace db {
class Connection;
class Query;
} // namespace db

namespace run {

class StepScope;

// One write-back statement, as its two lines: the join of master_int and
// parm_int on SELECTION and PNAME on the first; the FNAME condition, the
// assignment's null guard and the row condition on the second. `target` is
// the master_int column (aVAL or error), `source` the parm_int column it takes.
// `idPlaceholder` stands where the step's ID goes: "?" to run it, an SQL
// literal for the saved record.
QStringList writeBackStatement(const QString& target, const QString& source, const QString& controlField,
                               const QString& idPlaceholder);

// The ID as an SQL string literal, quotes doubled.
QString sqlStringLiteral(const QString& value);

struct WriteBackCounts {
    int values = 0;
    int errors = 0;
};

// Copies AVAL and error of the step's parm_int rows into master_int, both in
// one transaction, once each parameter of the step (its master_int rows) finds
// exactly one parm_int row with its key, else throws common::Error of kind StagedRowsChanged
// (a row added, removed or renamed after staging) with
// the reason and saves nothing; for the parameters whose AVAL the optimizer left (not
// null): value and error as a pair, a null error included. Each statement is
// saved first, with the ID written in, to update_pres1.sql and
// update_pres2.sql in the process's current directory; a record that cannot
// be written gets a log line and the values are saved all the same.
// `alsoInTransaction` runs just before the commit (the step's record). Logs
// the two counts, selected, after the commit. Fault-test builds can pause it
// between the two statements (see writeback.cpp).
WriteBackCounts writeBack(StepScope& host, db::Connection& connection, db::Query& writeBackQuery,
                          const QString& controlField, const QString& stepId,
                          const std::function<void()>& alsoInTransaction = {});

} // namespace run
