#pragma once

#include "optimizer/arguments.h"
#include "optimizer/lmsolver.h"
#include "optimizer/modelcall.h"
#include "optimizer/parametermap.h"
#include "optimizer/multistart.h"
#include "optimizer/project.h"
#include "optimizer/stephistory.h"
#include "optimizer/workers.h"

#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace optimizer {

class FitLog;

// optimizer.exe as a whole: checks the command line and the project, fits
// parm_int's parameters by running the model again and again, and writes the
// result back. Exit status: 0 done, 1 the run failed, 2 a bad or missing argument.
class FitProgram {
public:
    FitProgram();
    ~FitProgram();
    FitProgram(const FitProgram&) = delete;
    FitProgram& operator=(const FitProgram&) = delete;

    // `words`: the command line without the program name.
    int exec(const QStringList& words);

private:
    // An exit status when the arguments, the project or the model call cannot be used.
    std::optional<int> checkArguments(const QStringList& words);
    std::optional<int> openLogAndReadParameters();
    SolverSettings solverSettings() const;
    bool checkRun(int run, const Observations& o, QString error);
    // One trial in the working folder: values into parm_int, the model, its values out of the result table.
    bool trial(const Vector& x, Observations& out);
    // One try of it; `retried`: a failure is run again.
    bool trialOnce(const Vector& x, Observations& out, bool retried);
    // Exit status 2 when the step has fewer observations than free parameters.
    std::optional<int> refuseTooFewObservations();
    bool residuals(const Vector& x, Vector& r);
    // With WORKERS, the Jacobians' runs go to copies of the working folder, up to K at once.
    std::optional<int> startWorkers(ResidualSetFunction& residualSet);
    void reportWorkers();
    void completeHistory(double objective);
    // With STARTS= or WARM= (fitstarts.cpp): the descents, their rows for the
    // step's history and the log's lines, and the other-minimum flag.
    bool fromStarts() const;
    SolverResult solveFromStarts(const ResidualSetFunction& residualSet,
                                 const std::function<void(const std::string&)>& log);
    QStringList recordStarts();
    void flagOtherMinimum();
    int failWithoutResult(const QString& message);
    int nothingToSave(const QString& message);
    int startFailed();
    QString notFiniteAtStart() const;
    int finish(const SolverResult& solved);
    void printResult(double figure, double sse);

    Arguments m_args;
    std::unique_ptr<Project> m_project;
    std::unique_ptr<ModelCall> m_model;
    std::unique_ptr<FitLog> m_log;
    std::vector<Parameter> m_parameters;
    // What the search sees of them (log scale, ties, priors).
    std::unique_ptr<ParameterMap> m_map;

    int m_modelRuns = 0;
    int m_failedRuns = 0;    // after their reruns
    int m_retriedRuns = 0;   // reruns of failed runs
    bool m_retrying = false; // a failure being reported is run again
    bool m_firstRun = true;
    bool m_haveReference = false;
    Observations m_reference;
    QString m_unusableResult; // why the result table failed the start point, when the model itself ran

    std::unique_ptr<WorkerFolders> m_workerFolders;
    std::unique_ptr<WorkerPool> m_pool;
    QString m_copyFailure; // why the worker folders could not all be made

    // The history for the run step that started us, objectives as EF= measures them.
    StepHistory m_history;
    std::vector<IterationRecord> m_progress;
    SolverResult m_result;   // in parm_int's terms
    SolverResult m_searched; // as the search left it
    std::optional<MultiStartResult> m_starts;
};

} // namespace optimizer
