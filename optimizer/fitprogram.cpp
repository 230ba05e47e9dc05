/*
 * Carries one fit from the command line to the saved result and its exit status. exec takes the
 * stages in order: check the arguments, open the log and read the parameters, refuse a fit with
 * too few observations, prepare worker folders, search, then finish. A stage that returns a status
 * ends the program with it. Model runs go either through trial in the working folder or through
 * the worker pool, and both paths number their runs with one counter and compare rows with the
 * same reference in checkRun. What the search leaves in the members then feeds the history, the
 * database and the printed report.
 */
#include "optimizer/fitprogram.h"

#include "optimizer/endsignal.h"
#include "optimizer/fitdiagnostics.h"
#include "optimizer/objective.h"

#include "common/diagnostics.h"
#include "common/folderfiles.h"
#include "common/safefile.h"
#include "project/resultquery.h"
#include "project/runtables.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unistd.h>

namespace optimizer {

namespace {

// Status 1 means the run itself failed; status 2 means that the arguments, the parameters or the
// number of observations do not allow a fit.
constexpr int exitFailed = 1;
constexpr int exitBadArguments = 2;

} // namespace

// The report goes to stdout and to optimizer.log in the working directory;
// iteration lines only to the log. A log that cannot be opened is done
// without; a link or a non-regular file there is refused (refusal()).
class FitLog {
public:
    FitLog()
    {
        const QString path = QDir::current().filePath(common::optimizerLogName);
        try {
            // The descriptor passes to m_file only if open succeeds, which then closes it through
            // AutoCloseHandle; otherwise it must be closed here or it would leak.
            const int fd = common::openForAppend(path, 0666);
            if (m_file.open(fd, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text, QFileDevice::AutoCloseHandle))
                m_log.setDevice(&m_file);
            else
                ::close(fd);
        } catch (const common::Error& e) {
            // Only a refused file is remembered, and it ends the program in
            // openLogAndReadParameters. After any other failure m_log has no device and logOnly
            // quietly does nothing.
            if (e.refusedFile())
                m_refusal = e.message();
        }
    }
    const QString& refusal() const { return m_refusal; }
    void line(const QString& text)
    {
        std::fputs(qPrintable(text + QLatin1Char('\n')), stdout);
        std::fflush(stdout);
        logOnly(text);
    }
    void logOnly(const QString& text)
    {
        if (m_log.device()) {
            m_log << text << '\n';
            // Flushed after each line because a signal can end the program at any moment through
            // raise or _exit, and neither writes out buffered text.
            m_log.flush();
        }
    }
    // Goes to stderr instead of stdout, so a caller that separates the two streams finds failures
    // apart from the report. The log gets the same text under another prefix.
    void error(const QString& text)
    {
        std::fputs(qPrintable(QStringLiteral("optimizer.exe: ") + text + QLatin1Char('\n')), stderr);
        std::fflush(stderr);
        logOnly(QStringLiteral("error: ") + text);
    }

private:
    // Declared before m_log so that it is destroyed after it: the stream may still write to its
    // device while it is being destroyed.
    QFile m_file;
    QTextStream m_log;
    QString m_refusal;
};

namespace {

// How the search ended, in quorvel_steps' words.
QString stopReason(SolverStatus status)
{
    // The default takes in every ending that has no word of its own, among them ModelFailed,
    // although finish saves the best values in that case.
    switch (status) {
    case SolverStatus::Converged:
        return project::stopConverged;
    case SolverStatus::IterationLimit:
        return project::stopIterationLimit;
    case SolverStatus::NoProgress:
        return project::stopNoProgress;
    default:
        return project::stopFailed;
    }
}

QString number(double value)
{
    return std::isfinite(value) ? QString::number(value, 'g', 10) : QStringLiteral("null");
}

// Writes to stderr alone, since the arguments are checked before the log is opened.
int badArgument(const QString& message)
{
    std::fputs(qPrintable(QStringLiteral("optimizer.exe: ") + message + QLatin1Char('\n')), stderr);
    std::fputs("usage: optimizer.exe DB=database RT=table CD=\"condition\" OB=field OV=field|? MO=field "
               "[IX=field] [EF=SSE|RMSE|NSE] NX=iterations KR=criterion RS_treatment RF=model.bat "
               "[WORKERS=K] [LEAVE=pattern;...] [LINK=pattern;...] GO\n",
               stderr);
    return exitBadArguments;
}

// Scales each difference by the square root of its weight, so that the squared norm of r is the
// weighted sum of squares. With variance 4, observed 10 and modelled 7 the weight is 0.25 and the
// residual 0.5 × 3 = 1.5, which adds 2.25 to the sum. Without variances each weight is 1.
void weighted(const Observations& o, Vector& r)
{
    r.resize(Eigen::Index(o.observed.size()));
    for (size_t i = 0; i < o.observed.size(); ++i) {
        const double weight = o.variance.empty() ? 1.0 : 1.0 / o.variance[i];
        r[Eigen::Index(i)] = std::sqrt(weight) * (o.observed[i] - o.modelled[i]);
    }
}

} // namespace

// Constructor and destructor are defined here because FitLog is a complete type only in this file,
// and the owning pointer must be able to delete it.
FitProgram::FitProgram() = default;
FitProgram::~FitProgram() = default;

int FitProgram::exec(const QStringList& words)
{
    if (const std::optional<int> status = checkArguments(words))
        return *status;
    if (const std::optional<int> status = openLogAndReadParameters())
        return *status;
    // By now the arguments, the parameters and the model call have been checked, so a call without
    // GO serves as a dry run. It returns before any worker folder is made.
    if (!m_args.go) {
        m_log->line(QStringLiteral("optimizer.exe: arguments checked, %1 parameters in parm_int; without GO nothing is run")
                        .arg(m_parameters.size()));
        return 0;
    }

    m_log->logOnly(QStringLiteral("---- %1 treatment \"%2\"")
                       .arg(QDateTime::currentDateTime().toString(Qt::ISODate), m_args.treatment));
    m_log->logOnly(QStringLiteral("query: ") + project::observationQuery(m_args.resultQuery()));

    if (const std::optional<int> status = refuseTooFewObservations())
        return *status;
    // Stays empty unless startWorkers sets up a pool. It is handed to the map in either case, so
    // an empty function means that no points can be run at once.
    ResidualSetFunction residualSet;
    if (const std::optional<int> status = startWorkers(residualSet))
        return *status;
    m_history = StepHistory::fromEnvironment();
    SolverResult solved;
    try {
        // Both searches work on the map's search values, not on those of parm_int; finish turns
        // the result back with toParameters.
        if (fromStarts())
            solved = solveFromStarts(m_map->residualSet(residualSet),
                                     [this](const std::string& text) { m_log->logOnly(QString::fromStdString(text)); });
        else
            solved = solveLeastSquares(
                m_map->residuals([this](const Vector& x, Vector& r) { return residuals(x, r); }),
                m_map->searchSettings(solverSettings()),
                [this](const std::string& text) { m_log->logOnly(QString::fromStdString(text)); },
                [this](const IterationRecord& record) {
                    // The records are kept as they come, still in search values, because
                    // completeHistory can convert them only once the reference rows and the final
                    // counts are known.
                    if (m_history.wanted())
                        m_progress.push_back(record);
                },
                m_map->residualSet(residualSet));
    } catch (const common::Error& e) {
        // The model escaped its worker folder, the workers' copies failed, or
        // the run's lock was lost.
        return failWithoutResult(e.message());
    }
    // Must come before finish: it fills m_copyFailure, which startFailed uses to explain a failed
    // start.
    reportWorkers();
    try {
        return finish(solved);
    } catch (const common::Error& e) {
        // The run's lock lost at the last run of the model.
        return failWithoutResult(e.message());
    }
}

// Everything the arguments name is checked before parm_int is touched.
std::optional<int> FitProgram::checkArguments(const QStringList& words)
{
    const ParsedArguments parsed = parseArguments(words);
    if (!parsed.ok())
        return badArgument(parsed.error);
    m_args = parsed.arguments;

    if (!QFileInfo(m_args.database).isFile())
        return badArgument(QStringLiteral("DB=%1: no such file").arg(m_args.database));
    m_project = std::make_unique<Project>(m_args.database);
    try {
        // The project is bound to the run's lock before its first use below, so that a lock lost
        // later shows up as an error instead of two runs sharing one project.
        if (const std::optional<common::RunLockFile> lock = common::RunLockFile::fromEnvironment())
            m_project->holdTo(*lock);
    } catch (const common::Error& e) {
        return badArgument(e.message());
    }
    m_model = std::make_unique<ModelCall>(m_args.runFile);
    m_model->setTimeLimit(m_args.fit.runTimeLimit);
    try {
        m_project->checkDatabase();
    } catch (const common::Error& e) {
        return badArgument(QStringLiteral("DB=%1: %2").arg(m_args.database, e.message()));
    }
    try {
        m_project->checkResultQuery(m_args);
    } catch (const common::Error& e) {
        return badArgument(e.message());
    }
    if (!QFileInfo(m_args.runFile).isFile())
        return badArgument(QStringLiteral("RF=%1: no such file").arg(m_args.runFile));
    return std::nullopt;
}

// The log comes first so that the failures after it can be recorded there. The run file's own
// problem, though the model call was made in checkArguments, is asked for here for that reason.
std::optional<int> FitProgram::openLogAndReadParameters()
{
    m_log = std::make_unique<FitLog>();
    // Written straight to stderr, because a refused log has no device to write to.
    if (!m_log->refusal().isEmpty()) {
        std::fputs(qPrintable(QStringLiteral("optimizer.exe: ") + m_log->refusal() + QLatin1Char('\n')), stderr);
        return exitFailed;
    }
    try {
        m_parameters = m_project->readParameters();
    } catch (const common::Error& e) {
        m_log->error(e.message());
        return exitFailed;
    }
    // Parameters that were read but cannot be mapped count as bad input and give status 2, whereas
    // failing to read them gives 1.
    try {
        m_map = std::make_unique<ParameterMap>(m_parameters);
    } catch (const common::Error& e) {
        m_log->error(e.message());
        return exitBadArguments;
    }
    if (const QString problem = m_model->problem(); !problem.isEmpty()) {
        m_log->error(problem);
        return exitFailed;
    }
    return std::nullopt;
}

// Fewer observations than free parameters leave the fit undetermined: refused
// before any model runs. Rows the model itself makes are not there yet, and
// are not counted.
std::optional<int> FitProgram::refuseTooFewObservations()
{
    const int free = int(
        std::count_if(m_parameters.begin(), m_parameters.end(), [](const Parameter& p) { return !p.fixed(); }));
    const int observations = m_project->countObservations(m_args);
    // A count of zero passes, since the model may still have to make the rows. With 4 free
    // parameters 3 observations are refused and 4 are enough.
    if (observations <= 0 || observations >= free)
        return std::nullopt;
    m_log->error(QStringLiteral("treatment \"%1\": %2 observations for %3 free parameters; a fit needs at least as "
                                "many observations as free parameters, nothing was run")
                     .arg(m_args.treatment, QString::number(observations), QString::number(free)));
    return exitBadArguments;
}

// These settings are in the parameters' own values; exec passes them through the map's
// searchSettings before the solver sees them.
SolverSettings FitProgram::solverSettings() const
{
    return plainSettings(m_parameters, m_args.maxIterations, m_args.criterion);
}

// A run's values checked against the start's rows; false after saying why the run failed.
bool FitProgram::checkRun(int run, const Observations& o, QString error)
{
    // An error handed in takes precedence and skips the comparison, so a failed run may pass empty
    // observations. Keys are compared as well as the count because the solver subtracts residuals
    // of different runs: entry i must be the same observation each time. Until the reference
    // exists any rows are accepted.
    if (error.isEmpty() && m_haveReference
        && (o.observed.size() != m_reference.observed.size() || o.keys != m_reference.keys))
        error = QStringLiteral("the model gave other rows than at the start (%1 observations instead of %2)")
                    .arg(QString::number(o.observed.size()), QString::number(m_reference.observed.size()));
    if (error.isEmpty())
        return true;
    // m_retrying must be set by the caller before each call; it only adds a note that this failure
    // will be followed by another try.
    if (m_retrying)
        error += QStringLiteral("; run again (RETRY=%1)").arg(m_args.fit.retries);
    m_log->logOnly(QStringLiteral("model run %1 failed: %2").arg(QString::number(run), error));
    std::fputs(qPrintable(QStringLiteral("optimizer.exe: model run %1 failed: %2\n").arg(QString::number(run), error)),
               stderr);
    return false;
}

// A failed try is run again while RETRY= allows; only the last counts as failed.
bool FitProgram::trial(const Vector& x, Observations& out)
{
    // With RETRY=2 a point that keeps failing is run three times: the first two failures add 2 to
    // m_retriedRuns and the third adds 1 to m_failedRuns. The last argument tells trialOnce
    // whether another try would follow.
    for (int tries = 0;; ++tries) {
        if (trialOnce(x, out, tries < m_args.fit.retries))
            return true;
        if (tries >= m_args.fit.retries) {
            ++m_failedRuns;
            return false;
        }
        ++m_retriedRuns;
    }
}

bool FitProgram::trialOnce(const Vector& x, Observations& out, bool retried)
{
    // Counted before anything can fail, so that failed runs have a number too.
    const int run = ++m_modelRuns;
    m_retrying = retried;
    QString error;
    // Waits before the trial values are written: once a signal has come the project must stay as
    // it is until the program ends.
    endsignal::holdIfEnding();
    try {
        m_project->writeTrialValues(m_parameters, x, m_firstRun);
        // Cleared only after the write succeeded; if it throws, the next try is still passed on as
        // the first run.
        m_firstRun = false;
        if (!m_model->run(&error))
            return checkRun(run, out, error);
    } catch (const common::Error& e) {
        // Another run may own the project now: stop, not try another point.
        if (e.kind() == common::Error::Kind::LockLost)
            throw;
        return checkRun(run, out, e.message());
    }
    try {
        out = m_project->readObservations(m_args);
    } catch (const common::Error& e) {
        // Kept only while there is no reference, so that startFailed can tell a model that ran but
        // gave an unusable table from one that did not run.
        if (!m_haveReference)
            m_unusableResult = e.message();
        const QString text = QStringLiteral("after model run %1 the result table cannot be used: %2")
                                 .arg(QString::number(run), e.message());
        m_log->logOnly(text);
        std::fputs(qPrintable(QStringLiteral("optimizer.exe: ") + text + QLatin1Char('\n')), stderr);
        return false;
    }
    return checkRun(run, out, QString());
}

bool FitProgram::residuals(const Vector& x, Vector& r)
{
    Observations o;
    if (!trial(x, o))
        return false;
    // The first run that succeeds sets the rows all later ones must match. It cannot be set before
    // trial returns, because checkRun compares as soon as m_haveReference is true.
    if (!m_haveReference) {
        m_reference = o;
        m_haveReference = true;
    }
    weighted(o, r);
    return true;
}

std::optional<int> FitProgram::startWorkers(ResidualSetFunction& residualSet)
{
    // Done before the number of workers is looked at, so a fit without workers also clears up what
    // an earlier one left.
    WorkerFolders::clearAbandoned(QDir::currentPath());
    // No more folders than points can run at once: more would be copies that never run.
    const int free = m_map->freeCount();
    // With WORKERS=8 and a largest point set of 5, five folders are made. With a count of 1 no
    // pool is built and residualSet stays empty.
    const int count = std::min(m_args.workers, largestPointSet(free));
    if (count <= 1)
        return std::nullopt;
    // The model call is the workers' own, whatever LEAVE= and LINK= say: run
    // from the working folder it would work on the working folder's project.
    QStringList keep;
    const QString runFile = QDir::current().relativeFilePath(QFileInfo(m_args.runFile).absoluteFilePath());
    if (!runFile.startsWith(QLatin1String("../")) && !QDir::isAbsolutePath(runFile))
        keep << runFile;
    try {
        m_workerFolders = std::make_unique<WorkerFolders>(QDir::currentPath(), m_args.database, count,
                                                          common::FileRules {m_args.leave, m_args.link, keep});
    } catch (const common::Error& e) {
        m_log->error(e.message());
        return exitFailed;
    }
    m_pool = std::make_unique<WorkerPool>(*m_workerFolders, *m_model, m_parameters, m_args);
    // The points run at once, but their outcomes are handled here afterwards and in the order of
    // the points, so run numbers, counters and log lines need no locking. The caller must have
    // sized r and ok to the number of points.
    residualSet = [this](const std::vector<Vector>& points, std::vector<Vector>& r, std::vector<bool>& ok) {
        const std::vector<WorkerPool::Outcome> outcomes = m_pool->run(points);
        for (size_t i = 0; i < points.size(); ++i) {
            // Retried failures are reported first, each under its own run number. A point that
            // failed twice and then succeeded adds three model runs and two retried runs, but no
            // failed one.
            m_retrying = true;
            for (const QString& error : outcomes[i].retriedErrors) {
                checkRun(++m_modelRuns, Observations(), error);
                ++m_retriedRuns;
            }
            m_retrying = false;
            // A run the pool calls good can still fail here for giving other rows than the
            // reference. In that case r[i] is left untouched, and ok[i] must be read first.
            ok[i] = checkRun(++m_modelRuns, outcomes[i].observations, outcomes[i].ok ? QString() : outcomes[i].error);
            if (!ok[i])
                ++m_failedRuns;
            if (ok[i])
                weighted(outcomes[i].observations, r[i]);
        }
    };
    return std::nullopt;
}

void FitProgram::reportWorkers()
{
    if (!m_workerFolders)
        return;
    // A failed copy is only a warning here, as the search has already ended.
    try {
        m_workerFolders->ready();
    } catch (const common::Error& e) {
        // The fit did not need them; a start that failed may have, on the same full disk.
        m_copyFailure = e.message();
        m_log->line(QStringLiteral("warning: ") + m_copyFailure);
    }
    m_log->logOnly(QStringLiteral("workers: %1 copies of the working folder made in %2 s; the fit waited %3 s for them")
                       .arg(m_workerFolders->count())
                       .arg(m_workerFolders->copySeconds(), 0, 'f', 3)
                       .arg(m_workerFolders->waitedSeconds(), 0, 'f', 3));
}

// Needs m_result to be set, because the iteration count and stop reason come from it. For an
// iteration with a sum of squares of 12.5, of which 2.5 comes from the priors, the error function
// is given 10.
void FitProgram::completeHistory(double objective)
{
    // The objective is the data's alone; the priors' part is kept apart.
    for (const IterationRecord& record : m_progress)
        m_history.iterations.push_back(
            {record.iteration,
             objectiveFigure(m_args.errorFunction, record.sse - m_map->priorObjective(record.x), m_reference),
             record.evaluations, parametersJson(m_parameters, m_map->toParameters(record.x))});
    m_history.objective = objective;
    m_history.modelRuns = m_modelRuns;
    m_history.iterationCount = m_result.iterations;
    m_history.failedRuns = m_failedRuns;
    m_history.retriedRuns = m_retriedRuns;
    m_history.stopReason = stopReason(m_result.status);
    for (const QString& line : recordStarts())
        m_log->logOnly(line);
}

// A failure that leaves AVAL and error empty.
int FitProgram::failWithoutResult(const QString& message)
{
    // Clearing the result writes to the project, so this too waits once a signal has come.
    endsignal::holdIfEnding();
    m_log->error(message);
    try {
        // A second error is dropped: the failure that led here has been reported, and the exit
        // status is the same either way.
        m_project->clearResult();
    } catch (const common::Error&) {
    }
    return exitFailed;
}

// A search that found nothing it may save: AVAL and error end empty, and the
// step's history keeps what was run (the start point without an objective
// where it has none).
int FitProgram::nothingToSave(const QString& message)
{
    endsignal::holdIfEnding();
    // Without this entry a search that ended before its first iteration record would leave a
    // history with no trace of the values it started from.
    if (m_progress.empty())
        m_history.iterations.push_back(
            {0, std::numeric_limits<double>::quiet_NaN(), m_modelRuns, parametersJson(m_parameters, m_result.x)});
    completeHistory(std::numeric_limits<double>::quiet_NaN());
    m_history.stopReason = project::stopFailed;
    try {
        m_project->clearResult(&m_history);
    } catch (const common::Error& e) {
        m_log->error(e.message());
    }
    m_log->error(message + QStringLiteral("; AVAL and error are left empty"));
    return exitFailed;
}

int FitProgram::startFailed()
{
    // The most specific cause comes first: an unusable result table, then a failed worker copy,
    // then the plain failure of the model.
    if (!m_unusableResult.isEmpty())
        return nothingToSave(
            QStringLiteral("treatment \"%1\": the model ran, but its result table gives nothing to fit: %2")
                .arg(m_args.treatment, m_unusableResult));
    if (!m_copyFailure.isEmpty())
        return nothingToSave(QStringLiteral("the model failed at the start point while %1").arg(m_copyFailure));
    return nothingToSave(QStringLiteral("the model failed at the start point"));
}

// Where the start point's objective stops being a number, in the project's
// terms: a model value, a residual or the sum of their squares.
QString FitProgram::notFiniteAtStart() const
{
    // Without reference rows there is nothing to examine; the empty text makes finish fall back on
    // the solver's own message.
    if (!m_haveReference)
        return QString();
    const Observations& o = m_reference;
    // Names a row by its IX= value if there is one, otherwise by its position counted from 1.
    const auto place = [&](size_t i) {
        return size_t(o.keys.size()) > i ? QStringLiteral("where %1 is %2").arg(m_args.index, o.keys[qsizetype(i)])
                                         : QStringLiteral("in selected row %1").arg(QString::number(i + 1));
    };
    // The checks follow the calculation from model value to residual to sum, so the first hit
    // names the earliest place where a number stopped being finite.
    for (size_t i = 0; i < o.modelled.size(); ++i)
        if (!std::isfinite(o.modelled[i]))
            return QStringLiteral("the model value %1 is %2 %3")
                .arg(m_args.modelled, std::isnan(o.modelled[i]) ? QStringLiteral("NaN") : QStringLiteral("infinite"),
                     place(i));
    Vector r;
    weighted(o, r);
    Eigen::Index largest = 0;
    for (Eigen::Index i = 0; i < r.size(); ++i) {
        if (!std::isfinite(r[i]))
            return QStringLiteral("the weighted residual %1 is not finite (observed %2, model value %3)")
                .arg(place(size_t(i)), number(o.observed[size_t(i)]), number(o.modelled[size_t(i)]));
        // Only finite residuals get this far, so the comparison is never made with NaN.
        if (std::abs(r[i]) > std::abs(r[largest]))
            largest = i;
    }
    // Finite residuals can still overflow when squared: 1e200 squared is 1e400, beyond the largest
    // double of about 1.8e308.
    if (r.size() > 0 && !std::isfinite(r.squaredNorm()))
        return QStringLiteral("the weighted sum of squares of %1 residuals exceeds %2 (the largest, %3, is %4: "
                              "observed %5, model value %6)")
            .arg(QString::number(r.size()), QString::number(std::numeric_limits<double>::max(), 'g', 6),
                 place(size_t(largest)), number(r[largest]), number(o.observed[size_t(largest)]),
                 number(o.modelled[size_t(largest)]));
    return QString();
}

int FitProgram::finish(const SolverResult& solved)
{
    // Both forms are needed below: m_searched has the residuals with the prior rows and serves the
    // map's adjust, while m_result holds the values in parm_int's terms.
    m_searched = solved;
    m_result = m_map->toParameters(solved);
    if (m_haveReference)
        m_log->line(QStringLiteral("optimizer.exe: treatment \"%1\", %2 parameters, %3 observations")
                        .arg(m_args.treatment, QString::number(m_parameters.size()),
                             QString::number(m_reference.observed.size())));
    // The three endings handled from here on have no values worth saving, so they leave before
    // anything is judged or written.
    if (m_result.status == SolverStatus::StartFailed)
        return startFailed();
    if (m_result.status == SolverStatus::NotFinite) {
        const QString detail = notFiniteAtStart();
        return nothingToSave(detail.isEmpty()
                                 ? QString::fromStdString(m_result.message)
                                 : QStringLiteral("the objective is not finite at the start point: ") + detail);
    }
    if (m_result.status == SolverStatus::NoEffect)
        return nothingToSave(QStringLiteral("the model's values did not change with any parameter at the start point "
                                            "(the Jacobian is zero for every free parameter): the fit learned nothing"));

    // Leave the result table as the best values make it.
    if (!m_result.lastRunAtX) {
        // This run is for its effect on the result table alone; its observations are dropped and
        // the solver's figures stand. If it fails the fit is still saved, but a lost lock is
        // thrown on to exec.
        Observations o;
        if (!trial(m_result.x, o))
            m_log->line(
                QStringLiteral("warning: the model failed at the best values; the result table holds a trial's output"));
    }
    const Eigen::Index priors = m_map->priorCount();
    const Eigen::Index rows = m_searched.residuals.size();
    // The prior rows stand at the end of the residuals. Of 23 rows with 3 priors the first 20 make
    // the data's sum of squares and the last 3 the priors' part.
    const double sse = priors > 0 && rows >= priors ? m_searched.residuals.head(rows - priors).squaredNorm()
                                                    : m_result.sse;
    if (priors > 0 && rows >= priors)
        m_history.priorObjective = m_searched.residuals.tail(priors).squaredNorm();
    const double figure = objectiveFigure(m_args.errorFunction, sse, m_reference);
    // Has to come before writeResult, which stores the history together with the values.
    completeHistory(figure);
    // The prior rows count as observations, as they count in s².
    m_history.fit = judgeFit(m_parameters, m_result, Eigen::Index(m_reference.observed.size()) + priors);
    // The intervals and flags were judged in the parameters' terms; the map then corrects them
    // with the search's own result, so this must follow judgeFit and precede both saving and
    // printing.
    m_map->adjust(m_history.fit, m_searched);
    flagOtherMinimum();
    endsignal::holdIfEnding();
    try {
        m_project->writeResult(m_parameters, m_result.x, m_result.standardErrors, &m_history);
    } catch (const common::Error& e) {
        return failWithoutResult(e.message());
    }
    printResult(figure, sse);
    // The best values are saved and printed first, but the exit status still tells the caller that
    // the search was cut short by the model.
    if (m_result.status == SolverStatus::ModelFailed) {
        m_log->error(QStringLiteral("the model kept failing; AVAL holds the best values found, error is left empty"));
        return exitFailed;
    }
    return 0;
}

// Called only after writeResult has succeeded, so the report never shows values that were not
// saved.
void FitProgram::printResult(double figure, double sse)
{
    m_log->line(QStringLiteral("status: %1 after %2 iterations, %3 model runs (%4 failed)")
                    .arg(QString::fromLatin1(statusText(m_result.status)))
                    .arg(m_result.iterations)
                    .arg(m_modelRuns)
                    .arg(m_result.failedEvaluations));
    m_log->line(QStringLiteral("objective: %1 = %2 (weighted sum of squares %3)")
                    .arg(m_args.errorFunction, number(figure), number(sse)));
    if (m_map->priorCount() > 0)
        m_log->line(QStringLiteral("prior rows: %1, their sum of squares %2 (not in the objective above)")
                        .arg(QString::number(m_map->priorCount()), number(m_history.priorObjective)));
    m_log->line(QStringLiteral("%1 %2 %3 %4 %5")
                    .arg(QStringLiteral("parameter"), -16)
                    .arg(QStringLiteral("FNAME"), -16)
                    .arg(QStringLiteral("AVAL"), -18)
                    .arg(QStringLiteral("error"), -18)
                    .arg(QString()));
    const QStringList labels = parameterLabels(m_parameters);
    // The last column holds one remark at most: fixed goes before tied, and tied before log scale,
    // so a tied parameter on a log scale shows only the tie.
    for (size_t i = 0; i < m_parameters.size(); ++i) {
        const Parameter& p = m_parameters[i];
        const Eigen::Index k = Eigen::Index(i);
        // One substitution: a name holding "%1" must not take the next value's place.
        m_log->line(QStringLiteral("%1 %2 %3 %4%5")
                        .arg(labels[qsizetype(i)].leftJustified(16), p.fname.leftJustified(16),
                             number(m_result.x[k]).leftJustified(18), number(m_result.standardErrors[k]).leftJustified(18),
                             p.fixed()            ? QStringLiteral("fixed")
                                 : m_map->tied(i) ? common::tiedToFlag(p.tied)
                                 : p.logScale()   ? QStringLiteral("log scale")
                                                  : QString()));
    }
    // Printed from the same diagnostics that were saved with the history, so the log and the
    // database agree.
    for (const QString& text : diagnosticsLines(m_history.fit))
        m_log->line(text);
}

} // namespace optimizer
