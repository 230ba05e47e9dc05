// optimizer.exe: fits the parameters in parm_int to the observations in a
// result table by running the model call file again and again.
//
//   optimizer.exe DB=... RT=... CD="..." OB=... OV=... MO=... [IX=...] [EF=...]
//                 NX=... KR=... RS_... RF=... [WORKERS=K [LEAVE=...] [LINK=...]] GO
//
// Exit status: 0 done, 1 the run failed, 2 a bad or missing argument.

#include "arguments.h"
#include "fitdiagnostics.h"
#include "lmsolver.h"
#include "modelcall.h"
#include "objective.h"
#include "project.h"
#include "workers.h"

#include "common/safefile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <cmath>
#include <limits>
#include <memory>
#include <cstdio>
#include <unistd.h>

using namespace optimizer;

namespace {

constexpr int exitFailed = 1;
constexpr int exitBadArguments = 2;

// The report goes to stdout and to optimizer.log in the working directory;
// iteration lines only to the log. A log that cannot be opened is done
// without; a link or a non-regular file there is refused (refusal()).
class Report {
public:
    Report()
    {
        const QString path = QDir::current().filePath(QStringLiteral("optimizer.log"));
        try {
            const int fd = common::openForAppend(path, 0666);
            if (m_file.open(fd, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text, QFileDevice::AutoCloseHandle))
                m_log.setDevice(&m_file);
            else
                ::close(fd);
        } catch (const common::FileWriteError& e) {
            if (e.refused())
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
            m_log.flush();
        }
    }
    void error(const QString& text)
    {
        std::fputs(qPrintable(QStringLiteral("optimizer.exe: ") + text + QLatin1Char('\n')), stderr);
        std::fflush(stderr);
        logOnly(QStringLiteral("error: ") + text);
    }

private:
    QFile m_file;
    QTextStream m_log;
    QString m_refusal;
};

QString number(double value)
{
    return std::isfinite(value) ? QString::number(value, 'g', 10) : QStringLiteral("null");
}

int badArgument(const QString& message)
{
    std::fputs(qPrintable(QStringLiteral("optimizer.exe: ") + message + QLatin1Char('\n')), stderr);
    std::fputs("usage: optimizer.exe DB=database RT=table CD=\"condition\" OB=field OV=field|? MO=field "
               "[IX=field] [EF=SSE|RMSE|NSE] NX=iterations KR=criterion RS_treatment RF=model.bat "
               "[WORKERS=K] [LEAVE=pattern;...] [LINK=pattern;...] GO\n",
               stderr);
    return exitBadArguments;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList words = app.arguments();
    words.removeFirst();

    const ParsedArguments parsed = parseArguments(words);
    if (!parsed.ok())
        return badArgument(parsed.error);
    const Arguments& args = parsed.arguments;

    // Everything the arguments name is checked before parm_int is touched.
    if (!QFileInfo(args.database).isFile())
        return badArgument(QStringLiteral("DB=%1: no such file").arg(args.database));
    const Project project(args.database);
    const ModelCall model(args.runFile);
    try {
        project.checkDatabase();
    } catch (const ProjectError& e) {
        return badArgument(QStringLiteral("DB=%1: %2").arg(args.database, e.message()));
    }
    try {
        project.checkResultQuery(args);
    } catch (const ProjectError& e) {
        return badArgument(e.message());
    }
    if (!QFileInfo(args.runFile).isFile())
        return badArgument(QStringLiteral("RF=%1: no such file").arg(args.runFile));

    Report report;
    if (!report.refusal().isEmpty()) {
        std::fputs(qPrintable(QStringLiteral("optimizer.exe: ") + report.refusal() + QLatin1Char('\n')), stderr);
        return exitFailed;
    }
    std::vector<Parameter> parameters;
    try {
        parameters = project.readParameters();
    } catch (const ProjectError& e) {
        report.error(e.message());
        return exitFailed;
    }
    if (const QString problem = model.problem(); !problem.isEmpty()) {
        report.error(problem);
        return exitFailed;
    }
    if (!args.go) {
        report.line(QStringLiteral("optimizer.exe: arguments checked, %1 parameters in parm_int; without GO nothing is run")
                        .arg(parameters.size()));
        return 0;
    }

    report.logOnly(QStringLiteral("---- %1 treatment \"%2\"").arg(QDateTime::currentDateTime().toString(Qt::ISODate), args.treatment));
    report.logOnly(QStringLiteral("query: ") + Project::observationQuery(args));

    const Eigen::Index n = Eigen::Index(parameters.size());
    SolverSettings settings;
    settings.start.resize(n);
    settings.lower.resize(n);
    settings.upper.resize(n);
    settings.step.resize(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const Parameter& p = parameters[size_t(i)];
        settings.start[i] = p.start;
        settings.lower[i] = p.fixed() ? p.start : p.lower;
        settings.upper[i] = p.fixed() ? p.start : p.upper;
        settings.step[i] = p.fixed() ? 0.0 : p.step;
    }
    settings.maxIterations = args.maxIterations;
    settings.tolerance = args.criterion;

    int modelRuns = 0;
    bool firstRun = true;
    bool haveReference = false;
    Observations reference;
    QString unusableResult;   // why the result table failed the start point, when the model itself ran
    // A run's values checked against the start's rows; false after saying why the run failed.
    auto checkRun = [&](int run, const Observations& o, QString error) -> bool {
        if (error.isEmpty() && haveReference && (o.observed.size() != reference.observed.size() || o.keys != reference.keys))
            error = QStringLiteral("the model gave other rows than at the start (%1 observations instead of %2)")
                        .arg(QString::number(o.observed.size()), QString::number(reference.observed.size()));
        if (error.isEmpty())
            return true;
        report.logOnly(QStringLiteral("model run %1 failed: %2").arg(QString::number(run), error));
        std::fputs(qPrintable(QStringLiteral("optimizer.exe: model run %1 failed: %2\n").arg(QString::number(run), error)), stderr);
        return false;
    };
    auto weighted = [](const Observations& o, Vector& r) {
        r.resize(Eigen::Index(o.observed.size()));
        for (size_t i = 0; i < o.observed.size(); ++i) {
            const double weight = o.variance.empty() ? 1.0 : 1.0 / o.variance[i];
            r[Eigen::Index(i)] = std::sqrt(weight) * (o.observed[i] - o.modelled[i]);
        }
    };
    // One trial in the working folder: values into parm_int, the model, its values out of the result table.
    auto trial = [&](const Vector& x, Observations& out) -> bool {
        const int run = ++modelRuns;
        QString error;
        try {
            project.writeTrialValues(parameters, x, firstRun);
            firstRun = false;
            if (!model.run(&error))
                return checkRun(run, out, error);
        } catch (const ProjectError& e) {
            return checkRun(run, out, e.message());
        }
        try {
            out = project.readObservations(args);
        } catch (const ProjectError& e) {
            if (!haveReference)
                unusableResult = e.message();
            const QString text = QStringLiteral("after model run %1 the result table cannot be used: %2")
                                     .arg(QString::number(run), e.message());
            report.logOnly(text);
            std::fputs(qPrintable(QStringLiteral("optimizer.exe: ") + text + QLatin1Char('\n')), stderr);
            return false;
        }
        return checkRun(run, out, QString());
    };
    auto residuals = [&](const Vector& x, Vector& r) -> bool {
        Observations o;
        if (!trial(x, o))
            return false;
        if (!haveReference) {
            reference = o;
            haveReference = true;
        }
        weighted(o, r);
        return true;
    };

    // With WORKERS, the Jacobians' runs go to copies of the working folder, up to K at once.
    WorkerFolders::clearAbandoned(QDir::currentPath());
    std::unique_ptr<WorkerFolders> workerFolders;
    std::unique_ptr<WorkerPool> pool;
    ResidualSetFunction residualSet;
    if (args.workers > 1) {
        try {
            workerFolders = std::make_unique<WorkerFolders>(QDir::currentPath(), args.database, args.workers,
                                                            common::FileRules{args.leave, args.link});
        } catch (const ProjectError& e) {
            report.error(e.message());
            return exitFailed;
        }
        pool = std::make_unique<WorkerPool>(*workerFolders, model, parameters, args);
        residualSet = [&](const std::vector<Vector>& points, std::vector<Vector>& r, std::vector<bool>& ok) {
            const std::vector<WorkerPool::Outcome> outcomes = pool->run(points);
            for (size_t i = 0; i < points.size(); ++i) {
                ok[i] = checkRun(++modelRuns, outcomes[i].observations, outcomes[i].ok ? QString() : outcomes[i].error);
                if (ok[i])
                    weighted(outcomes[i].observations, r[i]);
            }
        };
    }

    // The history for the run step that started us, objectives as EF= measures them.
    StepHistory history = StepHistory::fromEnvironment();
    std::vector<IterationRecord> progress;
    // A failure that leaves AVAL and error empty.
    auto failWithoutResult = [&](const QString& message) {
        report.error(message);
        try {
            project.clearResult();
        } catch (const ProjectError&) {
        }
        return exitFailed;
    };
    SolverResult result;
    try {
        result = solveLeastSquares(
            residuals, settings, [&](const std::string& text) { report.logOnly(QString::fromStdString(text)); },
            [&](const IterationRecord& record) {
                if (history.wanted())
                    progress.push_back(record);
            },
            residualSet);
    } catch (const ProjectError& e) {
        // The model escaped its worker folder, or the workers' copies failed.
        return failWithoutResult(e.message());
    } catch (const common::Error& e) {
        return failWithoutResult(e.message());
    }
    if (workerFolders) {
        try {
            workerFolders->ready();
        } catch (const ProjectError&) {
        }
        report.logOnly(QStringLiteral("workers: %1 copies of the working folder made in %2 s; the fit waited %3 s for them")
                           .arg(args.workers)
                           .arg(workerFolders->copySeconds(), 0, 'f', 3)
                           .arg(workerFolders->waitedSeconds(), 0, 'f', 3));
    }
    auto completeHistory = [&](double objective) {
        for (const IterationRecord& record : progress)
            history.iterations.push_back({record.iteration, objectiveFigure(args.errorFunction, record.sse, reference),
                                          record.evaluations, parametersJson(parameters, record.x)});
        history.objective = objective;
        history.modelRuns = modelRuns;
        history.iterationCount = result.iterations;
    };

    if (haveReference)
        report.line(QStringLiteral("optimizer.exe: treatment \"%1\", %2 parameters, %3 observations")
                        .arg(args.treatment, QString::number(n), QString::number(reference.observed.size())));
    if (result.status == SolverStatus::StartFailed) {
        // The start point has no objective; its values are recorded all the same.
        history.iterations.push_back({0, std::numeric_limits<double>::quiet_NaN(), modelRuns, parametersJson(parameters, result.x)});
        completeHistory(std::numeric_limits<double>::quiet_NaN());
        try {
            project.clearResult(&history);
        } catch (const ProjectError& e) {
            report.error(e.message());
        }
        if (!unusableResult.isEmpty())
            report.error(QStringLiteral("treatment \"%1\": the model ran, but its result table gives nothing to fit: %2; "
                                        "AVAL and error are left empty").arg(args.treatment, unusableResult));
        else
            report.error(QStringLiteral("the model failed at the start point; AVAL and error are left empty"));
        return exitFailed;
    }

    // Leave the result table as the best values make it.
    if (!result.lastRunAtX) {
        Observations o;
        if (!trial(result.x, o))
            report.line(QStringLiteral("warning: the model failed at the best values; the result table holds a trial's output"));
    }
    const double sse = result.sse;
    const double figure = objectiveFigure(args.errorFunction, sse, reference);
    completeHistory(figure);
    const FitDiagnostics fit = judgeFit(parameters, result, Eigen::Index(reference.observed.size()));
    history.fit = fit;
    try {
        project.writeResult(parameters, result.x, result.standardErrors, &history);
    } catch (const ProjectError& e) {
        return failWithoutResult(e.message());
    }

    report.line(QStringLiteral("status: %1 after %2 iterations, %3 model runs (%4 failed)")
                    .arg(QString::fromLatin1(statusText(result.status)))
                    .arg(result.iterations)
                    .arg(modelRuns)
                    .arg(result.failedEvaluations));
    report.line(QStringLiteral("objective: %1 = %2 (weighted sum of squares %3)")
                    .arg(args.errorFunction, number(figure), number(sse)));
    report.line(QStringLiteral("%1 %2 %3 %4 %5").arg(QStringLiteral("PNAME"), -16).arg(QStringLiteral("FNAME"), -16)
                    .arg(QStringLiteral("AVAL"), -18).arg(QStringLiteral("error"), -18).arg(QString()));
    for (Eigen::Index i = 0; i < n; ++i) {
        const Parameter& p = parameters[size_t(i)];
        // One substitution: a name holding "%1" must not take the next value's place.
        report.line(QStringLiteral("%1 %2 %3 %4%5")
                        .arg(p.pname.leftJustified(16), p.fname.leftJustified(16), number(result.x[i]).leftJustified(18),
                             number(result.standardErrors[i]).leftJustified(18),
                             p.fixed() ? QStringLiteral("fixed") : QString()));
    }
    for (const QString& text : diagnosticsLines(fit))
        report.line(text);
    if (result.status == SolverStatus::ModelFailed) {
        report.error(QStringLiteral("the model kept failing; AVAL holds the best values found, error is left empty"));
        return exitFailed;
    }
    return 0;
}
