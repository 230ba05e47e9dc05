// Runs the optimizer's solver on the 27 NIST StRD nonlinear regression problems
// from both certified start points and prints Markdown: a table per problem and
// start (solved or not, model runs, significant digits reached for values and
// standard errors), then a summary over other STEP choices and model precision.
// Model runs are those of optimizer.exe: the solver's, plus the run at the best
// values that it adds when the solver's last run was elsewhere. They are set
// against MINPACK lm's for the same start (bench/data/minpack_lm_runs.csv).
//
//   bench_optimizer_nist [--kr 1e-10] [--nx 500] [--step-fraction 0.1] [--cases path/cases.json]
//                        [--minpack path/minpack_lm_runs.csv] [--trace PROBLEM START]

#include "optimizer/lmsolver.h"
#include "tests/support/nistproblems.h"

#include <QCoreApplication>
#include <QFile>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <vector>

using namespace optimizer;

namespace {

// --trace NAME START: the solver's log for one start, on stderr.
QString g_trace;
// Counted from 1 as on the command line; the 0 it begins with matches neither start, so nothing is
// traced unless asked for.
int g_traceStart = 0;

// Index 0 holds start 1 and index 1 start 2. The ratio comes first in each pair so that a plain
// sort puts the pairs in order of ratio.
struct Totals {
    int solved[2] = {0, 0};
    int runs[2] = {0, 0};
    std::vector<std::pair<double, QString>> ratios; // ours / MINPACK lm's, with the start
};

// problem name and start -> MINPACK lm's model runs
using Reference = std::map<std::pair<QString, int>, int>;

// A NIST start without bounds, each STEP that fraction of its value.
SolverSettings unboundedFrom(const std::vector<double>& start, double stepFraction)
{
    const Eigen::Index n = Eigen::Index(start.size());
    SolverSettings settings;
    settings.start = Eigen::Map<const Vector>(start.data(), n);
    // Infinite limits stand for no bounds, so the solver still gets one lower and one upper entry
    // per parameter.
    settings.lower = Vector::Constant(n, -std::numeric_limits<double>::infinity());
    settings.upper = Vector::Constant(n, std::numeric_limits<double>::infinity());
    // The absolute value keeps STEP positive for negative starts: a start of -2 at fraction 0.1
    // gives 0.2.
    settings.step = settings.start.cwiseAbs() * stepFraction;
    return settings;
}

// A file that cannot be opened gives an empty map, which main reports before going on without
// ratios. When a problem and start occur twice, the later row wins.
Reference readReference(const QString& path)
{
    Reference reference;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return reference;
    file.readLine(); // header: problem,start,model_runs,values_4_digits
    while (!file.atEnd()) {
        const QStringList f = QString::fromUtf8(file.readLine()).trimmed().split(QLatin1Char(','));
        // A blank line splits into one empty field and is passed over here. A count that is not a
        // number becomes 0, which runAll treats as having no reference.
        if (f.size() >= 3)
            reference[{f[0], f[1].toInt()}] = f[2].toInt();
    }
    return reference;
}

// Fits each problem from both starts with the given settings and adds up the outcome. With print
// off the fits are the same, but neither the table nor the trace is written, so main can use it
// for the summary rows as well.
Totals runAll(const std::vector<nist::Problem>& problems, const Reference& reference, nist::Precision precision,
              double stepFraction, double kr, int nx, bool print)
{
    Totals totals;
    if (print) {
        std::printf(
            "| Problem | Difficulty | Start | Solved | Model runs | MINPACK lm | Ratio | Iterations | Digits, values | Digits, std. errors | Digits, RSS |\n");
        std::printf("|---|---|---|---|---:|---:|---:|---:|---:|---:|---:|\n");
    }
    for (const nist::Problem& problem : problems) {
        for (int s = 0; s < 2; ++s) {
            const std::vector<double>& start = s == 0 ? problem.start1 : problem.start2;
            const Eigen::Index n = Eigen::Index(start.size());
            SolverSettings settings = unboundedFrom(start, stepFraction);
            settings.maxIterations = nx;
            settings.tolerance = kr;
            // The trace is tied to the printing pass; otherwise each later settings variant would
            // write the same problem's log again.
            const bool traced = print && problem.name == g_trace && s + 1 == g_traceStart;
            const SolverResult result = solveLeastSquares(problem.residuals(precision), settings,
                                                          [&](const std::string& line) {
                                                              if (traced)
                                                                  std::fprintf(stderr, "%s\n", line.c_str());
                                                          });
            // The worst parameter decides, so both begin at the cap and only go down. No more than
            // 11 digits are ever reported, however close the fit.
            double valueDigits = 11.0, errorDigits = 11.0;
            for (Eigen::Index j = 0; j < n; ++j) {
                valueDigits = std::min(valueDigits,
                                       nist::digitsAgreeing(result.x[j], problem.certifiedValues[size_t(j)]));
                errorDigits = std::min(
                    errorDigits, nist::digitsAgreeing(result.standardErrors[j], problem.certifiedStdDev[size_t(j)]));
            }
            const double rssDigits = nist::digitsAgreeing(result.sse, problem.certifiedRss);
            // The digits of the residual sum of squares are printed for information but do not
            // count here. Values good to 6 digits with one standard error at 3.5 make the start
            // unsolved.
            const bool ok = valueDigits >= 4.0 && errorDigits >= 4.0;
            totals.solved[s] += ok ? 1 : 0;
            // optimizer.exe leaves the result table as the best values make it.
            const int runs = result.evaluations + (result.lastRunAtX ? 0 : 1);
            totals.runs[s] += runs;
            // The reference file numbers starts from 1, the loop from 0.
            const auto ref = reference.find({problem.name, s + 1});
            const int minpack = ref == reference.end() ? 0 : ref->second;
            // The cast avoids integer division: 30 runs against 20 give 1.50, not 1. Without a
            // reference the row shows a NaN.
            const double ratio = minpack > 0 ? double(runs) / minpack : std::numeric_limits<double>::quiet_NaN();
            // Only real ratios are collected: a NaN compares false with everything and would upset
            // the sort and the median in main.
            if (minpack > 0)
                totals.ratios.push_back({ratio, QStringLiteral("%1 start %2").arg(problem.name).arg(s + 1)});
            if (print)
                std::printf("| %s | %s | %d | %s | %d | %d | %.2f | %d | %.1f | %.1f | %.1f |\n",
                            qPrintable(problem.name), qPrintable(problem.difficulty), s + 1, ok ? "yes" : "**no**",
                            runs, minpack, ratio, result.iterations, valueDigits, errorDigits, rssDigits);
        }
    }
    return totals;
}

// The default stopping rule (KR=0.0001, NX=100, what an unattended run
// passes) against the certified minimum: how far each value ends from it, in
// certified standard errors and relative to it.
void defaultRule(const std::vector<nist::Problem>& problems)
{
    // Fixed here on purpose of the rule being measured: --kr, --nx and --step-fraction do not
    // reach this table.
    constexpr double defaultKr = 1e-4;
    constexpr int defaultNx = 100;
    std::printf(
        "| Problem | Start | Model runs | Worst distance (SE) | Worst distance (relative) | Within | 4 digits |\n");
    std::printf("|---|---:|---:|---:|---:|---|---|\n");
    int runsInAll = 0, within = 0, digits = 0, starts = 0;
    double worstSe = 0.0;
    for (const nist::Problem& problem : problems) {
        for (int s = 0; s < 2; ++s) {
            const std::vector<double>& start = s == 0 ? problem.start1 : problem.start2;
            const Eigen::Index n = Eigen::Index(start.size());
            SolverSettings settings = unboundedFrom(start, 0.1);
            settings.maxIterations = defaultNx;
            settings.tolerance = defaultKr;
            const SolverResult result = solveLeastSquares(problem.residuals(), settings);
            const int runs = result.evaluations + (result.lastRunAtX ? 0 : 1);
            // Distances grow from 0 towards the worst parameter, while digits shrink from the cap
            // of 11.
            double se = 0.0, rel = 0.0, valueDigits = 11.0;
            bool ok = true;
            for (Eigen::Index j = 0; j < n; ++j) {
                const double c = problem.certifiedValues[size_t(j)];
                const double d = std::abs(result.x[j] - c);
                const double inSe = d / problem.certifiedStdDev[size_t(j)];
                const double inRel = d / std::abs(c);
                se = std::max(se, inSe);
                rel = std::max(rel, inRel);
                // Each parameter may pass by either limit, but all must pass. With a certified
                // value of 250 and standard error 2, a distance of 0.01 is 0.005 SE, too far by
                // the first limit, but 4e-5 relative, so it passes by the second.
                ok = ok && (inSe <= 1e-3 || inRel <= 1e-4);
                valueDigits = std::min(valueDigits, nist::digitsAgreeing(result.x[j], c));
            }
            ++starts;
            runsInAll += runs;
            within += ok ? 1 : 0;
            digits += valueDigits >= 4.0 ? 1 : 0;
            // Taken over all starts, also those that passed by the relative limit, so it can
            // exceed 0.001 SE even when every start is within.
            worstSe = std::max(worstSe, se);
            std::printf("| %s | %d | %d | %.2g | %.2g | %s | %s |\n", qPrintable(problem.name), s + 1, runs, se, rel,
                        ok ? "yes" : "**no**", valueDigits >= 4.0 ? "yes" : "**no**");
        }
    }
    std::printf("\nDefault stopping rule (KR=%g, NX=%d): %d of %d starts within 0.001 SE or 1e-4 relative of the "
                "certified values, %d of %d with every value to 4 digits; worst distance %.3g SE; model runs in all: "
                "%d.\n",
                defaultKr, defaultNx, within, starts, digits, starts, worstSe, runsInAll);
}

} // namespace

// Prints the detailed table first, then its summary, the other settings and the default rule.
// Tables go to stdout, while messages and the trace go to stderr, so redirected Markdown holds no
// log lines.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    double kr = 1e-10;
    int nx = 500;
    double stepFraction = 0.1;
    QString cases = QStringLiteral(QUORVEL_TEST_DATA_DIR "/nist/cases.json");
    QString minpackRuns = QStringLiteral(QUORVEL_BENCH_DATA_DIR "/minpack_lm_runs.csv");
    const QStringList args = app.arguments();
    // Options come in pairs of name and value, hence the step of two. A name left without a value
    // at the end is ignored, and an unknown name is skipped together with its value.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--kr")
            kr = args[i + 1].toDouble();
        else if (args[i] == "--nx")
            nx = args[i + 1].toInt();
        else if (args[i] == "--step-fraction")
            stepFraction = args[i + 1].toDouble();
        else if (args[i] == "--cases")
            cases = args[i + 1];
        else if (args[i] == "--trace" && i + 2 < args.size()) {
            // This option takes two values, so i moves one further. With --trace at 1, the name is
            // read from 2 and the start from 3, and the loop goes on at 4.
            g_trace = args[i + 1];
            g_traceStart = args[++i + 1].toInt();
        } else if (args[i] == "--minpack")
            minpackRuns = args[i + 1];
    }

    std::vector<nist::Problem> problems;
    try {
        // Loading comes before any output, so a bad case file ends the program with status 1 and
        // no half-written report.
        problems = nist::loadProblems(cases);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }

    std::printf("Settings: KR=%g, NX=%d, STEP = %g x start value, no bounds, model computed in double.\n\n", kr, nx,
                stepFraction);
    // The reference is optional: without it the solver's own results are still printed, and only
    // the comparison is left out.
    const Reference reference = readReference(minpackRuns);
    if (reference.empty())
        std::fprintf(stderr, "no MINPACK lm counts in %s\n", qPrintable(minpackRuns));
    Totals main = runAll(problems, reference, nist::Precision::Double, stepFraction, kr, nx, true);
    std::printf("\nSolved (every value and standard error to 4 digits): start 1: %d of %zu, start 2: %d of %zu. "
                "Model runs in all: start 1: %d, start 2: %d.\n\n",
                main.solved[0], problems.size(), main.solved[1], problems.size(), main.runs[0], main.runs[1]);
    if (!main.ratios.empty()) {
        // Sorted by ratio, and by label where ratios are equal. The median below needs this order,
        // and the last entry is then the worst start with its name.
        std::sort(main.ratios.begin(), main.ratios.end());
        const size_t m = main.ratios.size();
        // An even count averages the two middle entries: with 54 ratios those are at 26 and 27.
        // The enclosing check for an empty list keeps m / 2 - 1 from wrapping below zero.
        const double median = m % 2 ? main.ratios[m / 2].first
                                    : 0.5 * (main.ratios[m / 2 - 1].first + main.ratios[m / 2].first);
        std::printf(
            "Model runs against MINPACK lm's over %zu starts: median ratio %.2f, worst %.2f (%s), "
            "%d starts above 2x.\n\n",
            m, median, main.ratios.back().first, qPrintable(main.ratios.back().second),
            int(std::count_if(main.ratios.begin(), main.ratios.end(), [](const auto& r) { return r.first > 2.0; })));
    }

    std::printf("Other settings (same KR and NX):\n\n");
    std::printf(
        "| Model computed in | STEP | Solved, start 1 | Solved, start 2 | Model runs, start 1 | Model runs, start 2 |\n");
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    // One row of the summary over other settings.
    struct Variant {
        nist::Precision precision;
        double fraction;
    };
    // The first variant changes only the precision and keeps the STEP fraction asked for; the
    // other three stay in double and set their own fraction, whatever --step-fraction says.
    for (const Variant v : {Variant {nist::Precision::Extended, stepFraction}, Variant {nist::Precision::Double, 0.01},
                            Variant {nist::Precision::Double, 0.5}, Variant {nist::Precision::Double, 1.0}}) {
        const Totals t = runAll(problems, reference, v.precision, v.fraction, kr, nx, false);
        std::printf("| %s | %g x start | %d | %d | %d | %d |\n",
                    v.precision == nist::Precision::Extended ? "long double" : "double", v.fraction, t.solved[0],
                    t.solved[1], t.runs[0], t.runs[1]);
    }
    std::printf("\n");
    defaultRule(problems);
    // Unsolved starts do not change the exit status; they show in the tables only.
    return 0;
}
