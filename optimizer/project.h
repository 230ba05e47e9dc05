#pragma once

#include "optimizer/arguments.h"
#include "common/error.h"
#include "common/runlockfile.h"
#include "optimizer/lmsolver.h"
#include "optimizer/stephistory.h"

#include <QString>
#include <QStringList>

#include <limits>
#include <optional>
#include <vector>

namespace optimizer {

// A value of one of parm_int's optional number columns, as the row holds it.
struct OptionalNumber {
    bool given = false; // neither null nor empty text
    bool ok = false;    // given, and a finite number
    double value = std::numeric_limits<double>::quiet_NaN();
    QString text;
};

// One row of parm_int.
struct Parameter {
    qint64 rowid = 0;
    QString pname, fname, selection, alias;
    double start = 0.0; // IVAL
    double lower = 0.0; // MINIMUM; -inf when empty
    double upper = 0.0; // MAXIMUM; +inf when empty
    double step = 0.0;  // STEP; 0 when the parameter is held fixed
    // The optional columns TRANSFORM, TIED, PRIOR and PRIOR_SD; empty without them.
    QString transform, tied;
    OptionalNumber prior, priorSd;
    bool logScale() const;
    bool fixed() const { return step == 0.0 || lower == upper; }
};

// The rows of the result table that satisfy the condition, with an observation.
struct Observations {
    std::vector<double> observed, modelled, variance; // variance empty when unweighted
    QStringList keys;                                 // IX values as text, in order; empty without IX
};

// The project database as the optimizer uses it. Every call opens the file,
// does its work and closes it again, so nothing is held while the model runs.
class Project {
public:
    explicit Project(const QString& databasePath);

    // The lock file of the run that started us: each write below checks it
    // inside its transaction and throws common::Error of kind LockLost,
    // writing nothing, once the file is gone or replaced.
    void holdTo(const common::RunLockFile& lock) { m_runLock = lock; }

    // Throws common::Error when the file is no SQLite database.
    void checkDatabase() const;
    // Throws common::Error when the query on the result table cannot be built
    // (missing table or field, a condition SQLite rejects, more than one statement),
    // or when observations it selects cannot be fitted (naming their rows).
    void checkResultQuery(const Arguments& args) const;

    // The parameters in row order; throws common::Error on a row it cannot use.
    std::vector<Parameter> readParameters() const;

    // Trial values into AVAL, in one transaction; `clearErrors` also empties `error`.
    void writeTrialValues(const std::vector<Parameter>& parameters, const Vector& x, bool clearErrors) const;
    // Final values and standard errors (NaN writes null), in one transaction,
    // together with the step's history when it is wanted.
    void writeResult(const std::vector<Parameter>& parameters, const Vector& x, const Vector& errors,
                     const StepHistory* history = nullptr) const;
    // The values of the run's last saved step other than `stepId`, by the
    // labels of quorvel_estimates; empty when there is none. `objective`, where
    // given, receives the objective that step ended at (NaN where none).
    std::vector<std::pair<QString, double>> lastSavedValues(const QString& runId, const QString& stepId,
                                                            double* objective = nullptr) const;
    // AVAL and error null for every row (and the step's history, as above).
    void clearResult(const StepHistory* history = nullptr) const;

    // The model-value field of the rows the condition selects set null, so
    // that the next run's values are the model's own (a worker copy's rows).
    void emptyModelValues(const Arguments& args) const;

    // Throws common::Error when a value cannot be used (no rows, a NaN or
    // infinite observation, a null or non-numeric model value, a variance that
    // is not positive).
    Observations readObservations(const Arguments& args) const;
    // The step's observations as they stand before the model runs; -1 when
    // they cannot be read yet.
    int countObservations(const Arguments& args) const;

private:
    void checkRunLock() const;

    QString m_path;
    std::optional<common::RunLockFile> m_runLock;
};

} // namespace optimizer
