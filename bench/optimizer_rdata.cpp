// The default stopping rule (KR=0.0001, NX=100, what an unattended run
// passes) on real data from R's datasets package, fitted group by group as
// nlme::nlsList does, against R's nls at tight tolerance
// (bench/rdata_reference.R wrote bench/data/rdata_*.csv). A group is within
// when each value lies within 0.001 of R's standard error or 1e-4 relative of
// R's value. Starts are R's, STEP a tenth of them, no bounds. Prints Markdown.
//
//   bench_optimizer_rdata

#include "optimizer/lmsolver.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace optimizer;

namespace {

// Returns the rows below the header, or none when the file cannot be opened. Every comma
// separates, even inside quotes, so names in these files must not contain one.
std::vector<std::vector<std::string>> readCsv(const std::string& path)
{
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::vector<std::string> row;
        std::stringstream fields(line);
        std::string field;
        // Takes off the quotes around a text field: "DNase" with its quotes becomes the bare name
        // that model() compares with. The size check leaves a lone quote as it is.
        while (std::getline(fields, field, ','))
            row.push_back(field.size() >= 2 && field.front() == '"' ? field.substr(1, field.size() - 2) : field);
        rows.push_back(row);
    }
    return rows;
}

// Each set's model at x with parameters b, in R's order.
double model(const std::string& set, const Vector& b, double x)
{
    // At x = b[1] this gives half of b[0].
    if (set == "Puromycin")
        return b[0] * x / (b[1] + x);
    // The same curve as the last one, but in log(x), so half of b[0] is reached where log(x)
    // equals b[1].
    if (set == "DNase")
        return b[0] / (1 + std::exp((b[1] - std::log(x)) / b[2]));
    return b[0] / (1 + std::exp((b[1] - x) / b[2])); // Orange
}

// One curve to fit. x and y run in parallel, one entry per observation; parameters, start, value
// and se do so with one entry per parameter, in the order of b in model().
struct Group {
    std::string set, name;
    std::vector<double> x, y;
    std::vector<std::string> parameters;
    Vector start, value, se;
    std::string tolerance;
};

} // namespace

// Joins the two files into groups, fits each one and prints a row for it.
int main()
{
    const std::string dir = QUORVEL_BENCH_DATA_DIR;
    std::vector<Group> groups;
    std::map<std::string, size_t> index;
    // Finds a group or adds an empty one, so groups keep the order in which they are first met.
    // The map holds positions because push_back can move the groups; for the same reason a
    // returned reference holds only until the next group is added.
    auto groupOf = [&](const std::string& set, const std::string& name) -> Group& {
        const std::string key = set + "/" + name;
        if (!index.count(key)) {
            index[key] = groups.size();
            groups.push_back({set, name, {}, {}, {}, Vector(), Vector(), Vector(), ""});
        }
        return groups[index[key]];
    };
    for (const auto& r : readCsv(dir + "/rdata_observations.csv")) {
        Group& g = groupOf(r[0], r[1]);
        g.x.push_back(std::stod(r[2]));
        g.y.push_back(std::stod(r[3]));
    }
    // One row per parameter. Row order within a group becomes the index into b, so it must match
    // what model() expects.
    for (const auto& r : readCsv(dir + "/rdata_reference.csv")) {
        Group& g = groupOf(r[0], r[1]);
        // The old size is the new entry's index. The conservative resize keeps the entries already
        // read, where a plain resize would not.
        const Eigen::Index k = g.start.size();
        g.parameters.push_back(r[2]);
        g.start.conservativeResize(k + 1);
        g.value.conservativeResize(k + 1);
        g.se.conservativeResize(k + 1);
        g.start[k] = std::stod(r[3]);
        g.value[k] = std::stod(r[4]);
        g.se[k] = std::stod(r[5]);
        g.tolerance = r[6];
    }

    std::printf("| Set | Group | Observations | R's tolerance | Model runs | Worst distance (SE) | Worst distance "
                "(relative) | Worst std. error (relative) | Within |\n|---|---|---:|---|---:|---:|---:|---:|---|\n");
    int within = 0, runsInAll = 0;
    double worstSe = 0.0;
    for (const Group& g : groups) {
        const Eigen::Index n = g.start.size();
        SolverSettings settings;
        settings.start = g.start;
        settings.lower = Vector::Constant(n, -std::numeric_limits<double>::infinity());
        settings.upper = Vector::Constant(n, std::numeric_limits<double>::infinity());
        settings.step = g.start.cwiseAbs() * 0.1;
        settings.maxIterations = 100;
        settings.tolerance = 1e-4;
        // Holds the group by reference, which is enough because groups no longer changes while the
        // fits run.
        const ResidualFunction f = [&g](const Vector& b, Vector& r) {
            r.resize(Eigen::Index(g.x.size()));
            for (size_t i = 0; i < g.x.size(); ++i)
                r[Eigen::Index(i)] = g.y[i] - model(g.set, b, g.x[i]);
            // False when any residual is infinite or NaN, as when the exponential overflows in
            // both parts of a quotient.
            return r.allFinite();
        };
        const SolverResult result = solveLeastSquares(f, settings);
        const int runs = result.evaluations + (result.lastRunAtX ? 0 : 1);
        double se = 0.0, rel = 0.0, seRel = 0.0;
        // A result of the wrong size counts as not within, and the loop is then skipped so that it
        // cannot index past the end.
        bool ok = result.x.size() == n;
        for (Eigen::Index j = 0; ok && j < n; ++j) {
            const double d = std::abs(result.x[j] - g.value[j]);
            se = std::max(se, d / g.se[j]);
            rel = std::max(rel, d / std::abs(g.value[j]));
            // Shown in the table only; the standard errors do not decide whether a group is
            // within.
            seRel = std::max(seRel, std::abs(result.standardErrors[j] - g.se[j]) / g.se[j]);
            // With R's value 200 and standard error 7 the limits are 0.007 and 0.02, so a distance
            // of 0.01 passes by the second.
            ok = ok && (d <= 1e-3 * g.se[j] || d <= 1e-4 * std::abs(g.value[j]));
        }
        within += ok ? 1 : 0;
        runsInAll += runs;
        worstSe = std::max(worstSe, se);
        std::printf("| %s | %s | %zu | %s | %d | %.2g | %.2g | %.2g | %s |\n", g.set.c_str(), g.name.c_str(),
                    g.x.size(), g.tolerance.c_str(), runs, se, rel, seRel, ok ? "yes" : "**no**");
    }
    std::printf("\nKR=0.0001, NX=100: %d of %zu groups within 0.001 SE or 1e-4 relative of R's values; worst distance "
                "%.3g SE; model runs in all: %d.\n",
                within, groups.size(), worstSe, runsInAll);
    // Status 1 when some group is not within, so a calling script can tell without reading the
    // table.
    return within == int(groups.size()) ? 0 : 1;
}
