// The fit from several starts and from warm starts on the 27 NIST StRD
// problems, the models evaluated in-process. Prints Markdown.
//
// Boxed starts: each parameter boxed to [c/10, 10c] around its certified value
// c ([10c, c/10] for c < 0), started at random log-uniformly in magnitude
// inside the box (fixed seeds), STEP a tenth of the start value. A start is
// solved when its objective is within 1e-4 relative of the certified residual
// sum of squares, or below it. One descent and STARTS=8 run from the same starts.
//
// Warm starts: per problem 20 treatments whose true values lie within +-10 %
// (and +-30 %) of the certified ones, the data each treatment's model plus the
// certified fit's residuals, all from the problem's first certified start (one
// shared IVAL). Each treatment from IVAL against WARM=1 from the treatment
// before; solved: within 1e-4 relative of the descent from the true values.
//
// With --log 1 every parameter boxed above zero is searched in log10
// (TRANSFORM log), through the parameter layer optimizer.exe runs.
//
//   bench_optimizer_starts [--kr 1e-10] [--nx 500] [--starts-per-problem 10] [--treatments 20] [--log 0]
//                          [--parts boxed,warm] [--trace 1]
//
// --trace 1 prints each warm treatment's chosen descents on stderr: where they
// started, their objectives, iterations and model runs; --trace 2 the WARM=1
// fits' logs before them.

#include "optimizer/multistart.h"
#include "optimizer/parametermap.h"
#include "project/parametercolumns.h"
#include "tests/support/nistproblems.h"

#include <QCoreApplication>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <vector>

using namespace optimizer;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

struct Options {
    double kr = 1e-10;
    int nx = 500;
    int startsPerProblem = 10;
    int treatments = 20;
    int starts = 8;
    bool log = false;
    bool boxed = true, warm = true;
    int trace = 0; // each warm treatment's descents on stderr; 2: the warm fits' logs too
};

// The box around the certified values.
void box(const nist::Problem& p, Vector& lower, Vector& upper)
{
    const Eigen::Index n = Eigen::Index(p.certifiedValues.size());
    lower.resize(n);
    upper.resize(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double c = p.certifiedValues[size_t(i)];
        lower[i] = c > 0 ? c / 10 : 10 * c;
        upper[i] = c > 0 ? 10 * c : c / 10;
    }
}

// The settings a user's parm_int would give. A per-parameter option of the
// search (a log scale, say) would be set here, from `start` and the box.
SolverSettings settingsFor(const Vector& start, const Vector& lower, const Vector& upper, const Options& o)
{
    SolverSettings s;
    s.start = start;
    s.lower = lower;
    s.upper = upper;
    s.step = start.cwiseAbs() * 0.1;
    s.maxIterations = o.nx;
    s.tolerance = o.kr;
    return s;
}

// The search's problem for parm_int's `plain` settings: with --log, TRANSFORM
// log on every parameter whose box lies above zero, as a modeller would set it.
struct Search {
    SolverSettings settings;
    ResidualFunction residuals;
    std::shared_ptr<ParameterMap> map; // the residuals refer to it
};

Search searchFor(const ResidualFunction& f, const SolverSettings& plain, const Options& o)
{
    if (!o.log)
        return {plain, f, nullptr};
    std::vector<Parameter> parameters(size_t(plain.start.size()));
    for (size_t i = 0; i < parameters.size(); ++i) {
        Parameter& p = parameters[i];
        const Eigen::Index at = Eigen::Index(i);
        p.pname = QStringLiteral("b%1").arg(i + 1);
        p.start = plain.start[at];
        p.lower = plain.lower[at];
        p.upper = plain.upper[at];
        p.step = plain.step[at];
        if (p.lower > 0.0)
            p.transform = project::transformLog;
    }
    auto map = std::make_shared<ParameterMap>(parameters);
    Search s;
    s.settings = map->searchSettings(plain);
    s.residuals = map->residuals(f);
    s.map = std::move(map);
    return s;
}

// Within 1e-4 relative of the reference, or below it: a reference can lie
// above the lowest objective reachable (Lanczos1's certified sum of squares
// does, see tests/data/README.md), and an end below it is no worse.
bool within(double sse, double reference)
{
    return sse - reference <= 1e-4 * std::abs(reference);
}

double median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

int countedRuns(const MultiStartResult& fit)
{
    // As optimizer.exe spends them: plus the closing run at the best values where the last run was elsewhere.
    return fit.modelRuns + (fit.best().lastRunAtX ? 0 : 1);
}

void boxedStarts(const std::vector<nist::Problem>& problems, const Options& o)
{
    std::printf("### Boxed starts: one descent against STARTS=%d\n\n", o.starts);
    std::printf("| Problem | Starts | Solved, one descent | Solved, STARTS=%d | Median runs, one | Median runs, STARTS | "
                "Worse than one |\n|---|---:|---:|---:|---:|---:|---:|\n",
                o.starts);
    double rateOne = 0, rateMany = 0;
    std::vector<double> runsOne, runsMany;
    int worse = 0;
    for (size_t k = 0; k < problems.size(); ++k) {
        const nist::Problem& p = problems[k];
        Vector lower, upper;
        box(p, lower, upper);
        std::mt19937_64 random(1000 + k);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        int solvedOne = 0, solvedMany = 0, worseHere = 0;
        std::vector<double> problemOne, problemMany;
        const ResidualFunction f = p.residuals(nist::Precision::Double);
        for (int s = 0; s < o.startsPerProblem; ++s) {
            Vector start(lower.size());
            for (Eigen::Index i = 0; i < start.size(); ++i) {
                const double a = std::log(std::abs(lower[i])), b = std::log(std::abs(upper[i]));
                start[i] = std::copysign(std::exp(a + unit(random) * (b - a)), lower[i]);
            }
            const Search search = searchFor(f, settingsFor(start, lower, upper, o), o);
            const MultiStartResult one = solveFromStarts(search.residuals, search.settings, {});
            MultiStartResult fit = one;
            if (o.starts > 1) {
                MultiStartSettings many;
                many.starts = o.starts;
                fit = solveFromStarts(search.residuals, search.settings, many);
            }
            // A fit that ended without a result (the model not finite at the start) has no objective.
            const double sseOne = one.descents[one.chosen].usable() ? one.best().sse : inf;
            const double sseMany = fit.descents[fit.chosen].usable() ? fit.best().sse : inf;
            solvedOne += within(sseOne, p.certifiedRss) ? 1 : 0;
            solvedMany += within(sseMany, p.certifiedRss) ? 1 : 0;
            if (sseMany > sseOne)
                ++worseHere;
            problemOne.push_back(countedRuns(one));
            problemMany.push_back(countedRuns(fit));
        }
        runsOne.insert(runsOne.end(), problemOne.begin(), problemOne.end());
        runsMany.insert(runsMany.end(), problemMany.begin(), problemMany.end());
        worse += worseHere;
        rateOne += double(solvedOne) / o.startsPerProblem;
        rateMany += double(solvedMany) / o.startsPerProblem;
        std::printf("| %s | %d | %d | %d | %.0f | %.0f | %d |\n", qPrintable(p.name), o.startsPerProblem, solvedOne,
                    solvedMany, median(problemOne), median(problemMany), worseHere);
    }
    const double n = double(problems.size());
    std::printf("\nMean success over the problems: one descent %.3f, STARTS=%d %.3f (goal >= 0.90). Median model runs: "
                "one descent %.0f, STARTS=%d %.0f, ratio %.2f (goal <= 2.5). Starts ending worse than their single "
                "descent: %d (goal 0).\n\n",
                rateOne / n, o.starts, rateMany / n, median(runsOne), o.starts, median(runsMany),
                median(runsMany) / median(runsOne), worse);
}

// The problem's data remade for true values `b`: its model there plus the certified fit's residuals.
nist::Problem treatment(const nist::Problem& p, const std::vector<double>& b)
{
    nist::Problem t = p;
    for (size_t i = 0; i < p.y.size(); ++i) {
        const double x2 = p.x2.empty() ? 0.0 : p.x2[i];
        const double certified = p.model(p.certifiedValues.data(), p.x[i], x2);
        const double now = p.model(b.data(), p.x[i], x2);
        const double y = p.logResponse ? std::log(p.y[i]) : p.y[i];
        const double shifted = now + (y - certified);
        t.y[i] = p.logResponse ? std::exp(shifted) : shifted;
    }
    return t;
}

void warmStarts(const std::vector<nist::Problem>& problems, const Options& o, double spread)
{
    std::printf("### Warm starts, true values within +-%.0f %%\n\n", spread * 100);
    std::printf("| Problem | Treatments | Solved, IVAL | Solved, WARM=1 | Model runs, IVAL | Model runs, WARM=1 | Ratio "
                "|\n|---|---:|---:|---:|---:|---:|---:|\n");
    long solvedIval = 0, solvedWarm = 0, runsIval = 0, runsWarm = 0, total = 0;
    for (size_t k = 0; k < problems.size(); ++k) {
        const nist::Problem& p = problems[k];
        Vector lower, upper;
        box(p, lower, upper);
        std::mt19937_64 random(5000 + k);
        std::uniform_real_distribution<double> factor(1.0 - spread, 1.0 + spread);
        const Vector ival
            = Eigen::Map<const Vector>(p.start1.data(), Eigen::Index(p.start1.size())).cwiseMax(lower).cwiseMin(upper);
        int sI = 0, sW = 0, rI = 0, rW = 0;
        std::optional<Vector> previous;
        double previousObjective = NAN;
        for (int t = 0; t < o.treatments; ++t) {
            std::vector<double> b = p.certifiedValues;
            for (double& v : b)
                v *= factor(random);
            const nist::Problem data = treatment(p, b);
            const ResidualFunction f = data.residuals(nist::Precision::Double);
            const Vector truth = Eigen::Map<const Vector>(b.data(), Eigen::Index(b.size()));
            const double reference = solveFromStarts(f, settingsFor(truth, lower, upper, o), {}).best().sse;
            const MultiStartResult fromIval = solveFromStarts(f, settingsFor(ival, lower, upper, o), {});
            MultiStartSettings warm;
            warm.warm = previous;
            warm.warmObjective = [previousObjective] { return previousObjective; };
            const auto say = [&](const std::string& line) {
                if (o.trace > 1)
                    std::fprintf(stderr, "    %s\n", line.c_str());
            };
            const MultiStartResult fromWarm = solveFromStarts(f, settingsFor(ival, lower, upper, o), warm, say);
            const bool okI = within(fromIval.best().sse, reference);
            const bool okW = within(fromWarm.best().sse, reference);
            if (o.trace) {
                const Descent& dI = fromIval.descents[fromIval.chosen];
                const Descent& dW = fromWarm.descents[fromWarm.chosen];
                std::fprintf(stderr,
                             "%s +-%.0f%% t%d | IVAL: %g -> %g (ref %g)%s, %d it, %d runs | %s: %g -> %g%s, %d it, "
                             "%d runs, %s\n",
                             qPrintable(p.name), spread * 100, t + 1, dI.sseStart, dI.result.sse, reference,
                             okI ? "" : " UNSOLVED", dI.result.iterations, countedRuns(fromIval), originText(dW.origin),
                             dW.sseStart, dW.result.sse, okW ? "" : " UNSOLVED", dW.result.iterations,
                             countedRuns(fromWarm), statusText(dW.result.status));
            }
            sI += okI;
            sW += okW;
            rI += countedRuns(fromIval);
            rW += countedRuns(fromWarm);
            // The next treatment's neighbour: this one's saved values.
            if (fromWarm.descents[fromWarm.chosen].usable()) {
                previous = fromWarm.best().x;
                previousObjective = fromWarm.best().sse;
            }
        }
        solvedIval += sI;
        solvedWarm += sW;
        runsIval += rI;
        runsWarm += rW;
        total += o.treatments;
        std::printf("| %s | %d | %d | %d | %d | %d | %.2f |\n", qPrintable(p.name), o.treatments, sI, sW, rI, rW,
                    double(rW) / rI);
    }
    std::printf("\nIn all: %ld treatments; solved from IVAL %ld, with WARM=1 %ld; model runs from IVAL %ld, with "
                "WARM=1 %ld, ratio %.3f.\n\n",
                total, solvedIval, solvedWarm, runsIval, runsWarm, double(runsWarm) / double(runsIval));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Options o;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--kr")
            o.kr = args[i + 1].toDouble();
        else if (args[i] == "--nx")
            o.nx = args[i + 1].toInt();
        else if (args[i] == "--starts-per-problem")
            o.startsPerProblem = args[i + 1].toInt();
        else if (args[i] == "--treatments")
            o.treatments = args[i + 1].toInt();
        else if (args[i] == "--starts")
            o.starts = args[i + 1].toInt();
        else if (args[i] == "--log")
            o.log = args[i + 1].toInt() != 0;
        else if (args[i] == "--trace")
            o.trace = args[i + 1].toInt();
        else if (args[i] == "--parts") {
            o.boxed = args[i + 1].contains(QStringLiteral("boxed"));
            o.warm = args[i + 1].contains(QStringLiteral("warm"));
        }
    }
    const std::vector<nist::Problem> problems = nist::loadProblems(
        QStringLiteral(QUORVEL_TEST_DATA_DIR "/nist/cases.json"));
    std::printf("NX=%d, KR=%g%s.\n\n", o.nx, o.kr, o.log ? ", log scale on every parameter boxed above zero" : "");
    if (o.boxed)
        boxedStarts(problems, o);
    if (o.warm) {
        warmStarts(problems, o, 0.10);
        warmStarts(problems, o, 0.30);
    }
    return 0;
}
