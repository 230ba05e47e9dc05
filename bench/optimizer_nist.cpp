// Runs the optimizer's solver on the 27 NIST StRD nonlinear regression problems
// from both certified start points and prints Markdown: a table per problem and
// start (solved or not, model runs, significant digits reached for values and
// standard errors), then a summary over other STEP choices and model precision.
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

namespace {

struct Totals {
    int solved[2] = {0, 0};
    int runs[2] = {0, 0};
};

Totals runAll(const std::vector<nist::Problem>& problems, nist::Precision precision, double stepFraction,
              double kr, int nx, bool print)
{
    Totals totals;
    if (print) {
        std::printf("| Problem | Difficulty | Start | Solved | Model runs | Iterations | Digits, values | Digits, std. errors | Digits, RSS |\n");
        std::printf("|---|---|---|---|---:|---:|---:|---:|---:|\n");
    }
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
            const SolverResult result = solveLeastSquares(problem.residuals(precision), settings);
            double valueDigits = 11.0, errorDigits = 11.0;
            for (Eigen::Index j = 0; j < n; ++j) {
                valueDigits = std::min(valueDigits, nist::digitsAgreeing(result.x[j], problem.certifiedValues[size_t(j)]));
                errorDigits = std::min(errorDigits,
                                       nist::digitsAgreeing(result.standardErrors[j], problem.certifiedStdDev[size_t(j)]));
            }
            const double rssDigits = nist::digitsAgreeing(result.sse, problem.certifiedRss);
            const bool ok = valueDigits >= 4.0 && errorDigits >= 4.0;
            totals.solved[s] += ok ? 1 : 0;
            totals.runs[s] += result.evaluations;
            if (print)
                std::printf("| %s | %s | %d | %s | %d | %d | %.1f | %.1f | %.1f |\n", qPrintable(problem.name),
                            qPrintable(problem.difficulty), s + 1, ok ? "yes" : "**no**", result.evaluations,
                            result.iterations, valueDigits, errorDigits, rssDigits);
        }
    }
    return totals;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    double kr = 1e-10;
    int nx = 500;
    double stepFraction = 0.1;
    QString cases = QStringLiteral(QUORVEL_TEST_DATA_DIR "/nist/cases.json");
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

    std::printf("Settings: KR=%g, NX=%d, STEP = %g x start value, no bounds, model computed in double.\n\n", kr, nx,
                stepFraction);
    const Totals main = runAll(problems, nist::Precision::Double, stepFraction, kr, nx, true);
    std::printf("\nSolved (every value and standard error to 4 digits): start 1: %d of %zu, start 2: %d of %zu. "
                "Model runs in all: start 1: %d, start 2: %d.\n\n",
                main.solved[0], problems.size(), main.solved[1], problems.size(), main.runs[0], main.runs[1]);

    std::printf("Other settings (same KR and NX):\n\n");
    std::printf("| Model computed in | STEP | Solved, start 1 | Solved, start 2 | Model runs, start 1 | Model runs, start 2 |\n");
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    struct Variant {
        nist::Precision precision;
        double fraction;
    };
    for (const Variant v : {Variant{nist::Precision::Extended, stepFraction}, Variant{nist::Precision::Double, 0.01},
                            Variant{nist::Precision::Double, 0.5}, Variant{nist::Precision::Double, 1.0}}) {
        const Totals t = runAll(problems, v.precision, v.fraction, kr, nx, false);
        std::printf("| %s | %g x start | %d | %d | %d | %d |\n",
                    v.precision == nist::Precision::Extended ? "long double" : "double", v.fraction, t.solved[0],
                    t.solved[1], t.runs[0], t.runs[1]);
    }
    return 0;
}
