#pragma once

#include "arguments.h"
#include "lmsolver.h"
#include "stephistory.h"

#include <QString>
#include <QStringList>

#include <stdexcept>
#include <vector>

struct sqlite3;

namespace optimizer {

class ProjectError : public std::runtime_error {
public:
    explicit ProjectError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
};

// One row of parm_int.
struct Parameter {
    qint64 rowid = 0;
    QString pname, fname, selection, alias;
    double start = 0.0;   // IVAL
    double lower = 0.0;   // MINIMUM; -inf when empty
    double upper = 0.0;   // MAXIMUM; +inf when empty
    double step = 0.0;    // STEP; 0 when the parameter is held fixed
    bool fixed() const { return step == 0.0 || lower == upper; }
};

// The rows of the result table that satisfy the condition, with an observation.
struct Observations {
    std::vector<double> observed, modelled, variance;   // variance empty when unweighted
    QStringList keys;   // IX values as text, in order; empty without IX
};

// The project database as the optimizer uses it. Every call opens the file,
// does its work and closes it again, so nothing is held while the model runs.
class Project {
public:
    explicit Project(const QString& databasePath);

    // Throws ProjectError when the file is no SQLite database.
    void checkDatabase() const;
    // Throws ProjectError when the query on the result table cannot be built
    // (missing table or field, a condition SQLite rejects, more than one statement),
    // or when observations it selects cannot be fitted (naming their rows).
    void checkResultQuery(const Arguments& args) const;

    // The parameters in row order; throws ProjectError on a row it cannot use.
    std::vector<Parameter> readParameters() const;

    // Trial values into AVAL, in one transaction; `clearErrors` also empties `error`.
    void writeTrialValues(const std::vector<Parameter>& parameters, const Vector& x, bool clearErrors) const;
    // Final values and standard errors (NaN writes null), in one transaction,
    // together with the step's history when it is wanted.
    void writeResult(const std::vector<Parameter>& parameters, const Vector& x, const Vector& errors,
                     const StepHistory* history = nullptr) const;
    // AVAL and error null for every row (and the step's history, as above).
    void clearResult(const StepHistory* history = nullptr) const;

    // The model-value field of the rows the condition selects set null, so
    // that the next run's values are the model's own (a worker copy's rows).
    void emptyModelValues(const Arguments& args) const;

    // Throws ProjectError when a value cannot be used (no rows, a NaN or
    // infinite observation, a null or non-numeric model value, a variance that
    // is not positive).
    Observations readObservations(const Arguments& args) const;

    // The statement readObservations runs (tables and fields quoted as identifiers).
    static QString observationQuery(const Arguments& args);

private:
    QString m_path;
};

// A condition can make SQLite work without end (a recursive query that never
// finishes); a query gets this long, then it is stopped with a message.
constexpr int queryTimeLimitSeconds = 60;

// Opens an existing database file (never creates one) with a busy timeout;
// throws ProjectError naming the path and the reason. The caller closes it.
sqlite3* openDatabase(const QString& path, bool readOnly);

// A consistent copy of the database `from` written to `to` (replaced) with
// SQLite's backup API; throws ProjectError.
void backupDatabase(const QString& from, const QString& to);

// PRAGMA data_version on `db`: changes when another connection (any process)
// commits to the file.
qint64 dataVersion(sqlite3* db);

// A writer killed in the middle of a transaction leaves a hot journal that only
// a connection allowed to write can roll back; until then a read-only
// connection cannot read the file. Rolls such a journal back when the read-only
// `db` meets one, restoring the last committed state as any later writer would;
// throws ProjectError when that fails.
void rollBackInterruptedWrite(sqlite3* db, const QString& path);

// Project::checkResultQuery on a connection the caller holds open (the
// calibration report reads many steps through one).
void checkResultQuery(sqlite3* db, const Arguments& args);

// Throws ProjectError naming the rows whose observation is no number, NaN or
// infinite, or whose variance is not positive (a fit would fail at its start);
// the report leaves such rows out instead.
void refuseUnusableObservations(sqlite3* db, const Arguments& args);

// " WHERE (condition\n)", or "" for an empty condition. The condition is the
// user's own SQL expression, used as written; the line end closes a trailing
// comment.
QString conditionClause(const QString& condition);

// Throws ProjectError unless `sql` prepares on `db` as exactly one statement
// that leaves the database unchanged. `label` names the source of the
// condition in the message (e.g. "CD=").
void checkReadOnlyQuery(sqlite3* db, const QString& sql, const QString& label);

} // namespace optimizer
