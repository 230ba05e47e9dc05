// Runs the optimizer's solver on the 27 NIST StRD nonlinear regression problems
// from both certified start points and prints a Markdown table: solved or not,
// model runs, and the significant digits reached for values and standard errors.
//
//   bench_optimizer_nist [--kr 1e-10] [--nx 500] [--step-fraction 0.1] [--cases path/cases.json]

#include "lmsolver.h"
#include "nistproblems.h"

#include <QCoreApplication>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <limits>

using namespace optimizer;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    double kr = 1e-10;
    int nx = 500;
    double stepFraction = 0.1;
    QString cases = QStringLiteral(QUORVEL_SHARED_DIR "/nist/cases.json");
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--kr")
            kr = args[i + 1].toDouble();
        else if (args[i] == "--nx")
            nx = args[i + 1].toInt();
        else if (args[i] == "--step-fraction")
            stepFraction = args[i + 1].toDouble();
        else if (args[i] == "--cases")
            cases = args[i + 1];
    }

    std::vector<nist::Problem> problems;
    try {
        problems = nist::loadProblems(cases);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }

    std::printf("Settings: KR=%g, NX=%d, STEP = %g x start value, no bounds.\n\n", kr, nx, stepFraction);
    std::printf("| Problem | Difficulty | Start | Solved | Model runs | Iterations | Digits, values | Digits, std. errors | Digits, RSS |\n");
    std::printf("|---|---|---|---|---:|---:|---:|---:|---:|\n");
    int solved[2] = {0, 0};
    int runs[2] = {0, 0};
    for (const nist::Problem& problem : problems) {
        for (int s = 0; s < 2; ++s) {
            const std::vector<double>& start = s == 0 ? problem.start1 : problem.start2;
            const Eigen::Index n = Eigen::Index(start.size());
            SolverSettings settings;
            settings.start = Eigen::Map<const Vector>(start.data(), n);
            settings.lower = Vector::Constant(n, -std::numeric_limits<double>::infinity());
            settings.upper = Vector::Constant(n, std::numeric_limits<double>::infinity());
            settings.step = settings.start.cwiseAbs() * stepFraction;
            settings.maxIterations = nx;
            settings.tolerance = kr;
            const SolverResult result = solveLeastSquares(problem.residuals(), settings);
            double valueDigits = 11.0, errorDigits = 11.0;
            for (Eigen::Index j = 0; j < n; ++j) {
                valueDigits = std::min(valueDigits, nist::digitsAgreeing(result.x[j], problem.certifiedValues[size_t(j)]));
                errorDigits = std::min(errorDigits,
                                       nist::digitsAgreeing(result.standardErrors[j], problem.certifiedStdDev[size_t(j)]));
            }
            const double rssDigits = nist::digitsAgreeing(result.sse, problem.certifiedRss);
            const bool ok = valueDigits >= 4.0 && errorDigits >= 4.0;
            solved[s] += ok ? 1 : 0;
            runs[s] += result.evaluations;
            std::printf("| %s | %s | %d | %s | %d | %d | %.1f | %.1f | %.1f |\n", qPrintable(problem.name),
                        qPrintable(problem.difficulty), s + 1, ok ? "yes" : "**no**", result.evaluations,
                        result.iterations, valueDigits, errorDigits, rssDigits);
        }
    }
    std::printf("\nSolved (every value and standard error to 4 digits): start 1: %d of %zu, start 2: %d of %zu. "
                "Model runs in all: start 1: %d, start 2: %d.\n",
                solved[0], problems.size(), solved[1], problems.size(), runs[0], runs[1]);
    return 0;
}
