#pragma once

#include <QString>

namespace project {

class Database;

// How a step's rows in its result table are found: the table, the user's
// condition and the fields the fit reads.
struct ResultQuery {
    QString resultTable; // RT=
    QString condition;   // CD=; empty selects every row
    QString observed;    // OB=
    QString modelled;    // MO=
    QString variance;    // OV=; empty without weights
    QString index;       // IX=; empty when not given

    bool weighted() const { return !variance.isEmpty(); }
};

// A condition can make SQLite work without end (a recursive query that never
// finishes); a query gets this long, then it is stopped with a message.
constexpr int queryTimeLimitSeconds = 60;

// " WHERE (condition\n)", or "" for an empty condition. The condition is the
// user's own SQL expression, used as written; the line end closes a trailing
// comment.
QString conditionClause(const QString& condition);

// SELECT observed, modelled[, variance][, index] FROM the table with the
// condition, in index order (tables and fields quoted as identifiers).
QString observationQuery(const ResultQuery& query);

// Throws common::Error unless `sql` prepares on `db` as exactly one statement
// that leaves the database unchanged. `label` names the source of the
// condition in the message (e.g. "CD=").
void checkReadOnlyQuery(Database& db, const QString& sql, const QString& label);

// Throws common::Error when the query on the result table cannot be built:
// a missing table or field, a condition SQLite rejects, more than one
// statement, or one that would change the database.
void checkResultQuery(Database& db, const ResultQuery& query);

} // namespace project
