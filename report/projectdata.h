#pragma once

#include "common/error.h"
#include "run/substitution.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <vector>

// What the calibration report shows, read from a project database. No Widgets
// here: the charts are drawn elsewhere.
namespace report {

// One row of master_int for a step.
struct Parameter {
    QString fname, pname, selection, alias;
    QString label;                               // common::parameterLabels over the step's parameters
    double value = qQNaN();                      // aVAL; NaN when null or no number
    double error = qQNaN();                      // error
    double minimum = qQNaN(), maximum = qQNaN(); // NaN when null
    double start = qQNaN();                      // IVAL
    double step = qQNaN();                       // STEP
    double prior = qQNaN(), priorSd = qQNaN();   // PRIOR and PRIOR_SD where master_int has them
    bool logScale = false;                       // TRANSFORM log
    bool fixed() const { return step == 0.0 || (minimum == maximum); }
    // -1 at the lower bound, +1 at the upper one, 0 inside or not fitted.
    int atBound() const;
};

// One row of the result table that satisfies the step's condition.
struct Observation {
    QString index;             // the index field's value as text ("" without one)
    double x = qQNaN();        // where it is plotted: the index as a number, a date, or the row number
    double observed = qQNaN(); // NaN when null or no finite number
    double simulated = qQNaN();
    double variance = qQNaN(); // NaN without a variance field or value
};

enum class IndexKind {
    RowNumber,
    Number,
    Date
};

struct IterationPoint {
    int iteration = 0;
    double objective = qQNaN();
    qint64 modelRuns = 0;
};

// The step's latest record in quorvel_steps.
struct StepRecord {
    bool present = false;
    QString runId;
    QDateTime started, ended; // invalid when null
    bool hasStatus = false;
    int status = 0;
    bool saved = false;
    QString reason;
    double objective = qQNaN();
    qint64 modelRuns = -1, iterations = -1;   // -1 when null
    qint64 workers = -1;                      // model runs at once; -1 when null or not recorded
    QString stopReason;                       // why the optimizer stopped; empty when null or not recorded
    qint64 failedRuns = -1, retriedRuns = -1; // -1 when null or not recorded
    double seconds() const;                   // NaN when not ended
};

// What the optimizer told of a parameter at the step's solution (quorvel_estimates).
struct Estimate {
    QString parameter; // as Parameter::label
    double value = qQNaN(), stdError = qQNaN(), ciLow = qQNaN(), ciHigh = qQNaN(), sensitivity = qQNaN();
    QStringList flags;
};

struct Correlation {
    QString first, second;
    double r = qQNaN();
};

// One descent of a fit from several starts (quorvel_starts).
struct Descent {
    int start = 0;
    QString origin; // IVAL, screen, warm
    double objectiveStart = qQNaN(), objectiveEnd = qQNaN();
    qint64 modelRuns = -1, iterations = -1;
    bool chosen = false;
    int follows = 0; // the start whose path it came to and stopped on; 0: none
};

struct Step {
    QString id;        // the control field value
    QString treatment; // trtmnt
    int state = 0;
    bool skipped() const { return state <= -99; }

    // How the step's results are found, as the master row names them.
    QString resultTable, condition, observedField, varianceField, modelledField, indexField, errorFunction;

    std::vector<Parameter> parameters;
    QString parameterProblem; // why no parameters could be read; empty when fine

    std::vector<Observation> observations;
    IndexKind indexKind = IndexKind::RowNumber;
    QString dataProblem;   // why the fit cannot be shown; empty when it can
    QStringList dataNotes; // rows or values left out, and why

    StepRecord record;
    std::vector<IterationPoint> iterations; // of the record's run
    std::vector<Descent> descents;          // of the record's run; none for one descent from IVAL

    // Of the record's run, and only when it saved the step.
    std::vector<Estimate> estimates;
    std::vector<Correlation> correlations;
    double conditionNumber = qQNaN();
    const Estimate* estimate(const QString& label) const; // nullptr when none

    bool hasFitData() const; // something to plot
};

struct RunSummary {
    bool present = false;
    QString runId, outcome, host;
    QDateTime started, ended;
    int run = 0, saved = 0, failed = 0; // steps with a record in this run
};

struct ProjectData {
    QString databasePath, masterTable, controlField;
    QDateTime readAt;
    bool hasStepRecords = false;
    RunSummary lastRun;
    std::vector<Step> steps;  // master rows in table order
    QString parameterProblem; // master_int missing or unusable: empty when fine
    int skipped() const;
};

struct ReadOptions {
    QString databasePath, masterTable, controlField;
    QString onlyStep;                    // ID=: only this step; empty for all
    QString symbol = run::defaultSymbol; // replaced by the step's ID in the condition
};

// Reads the project read-only. Throws common::Error when the database, the
// master table or its control field cannot be read; a step whose result
// table, fields or condition are unusable gets its dataProblem instead.
ProjectData readProject(const ReadOptions& options);

} // namespace report
