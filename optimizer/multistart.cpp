/*
 * Looks for the lowest sum of squares by running solveLeastSquares from several starts. Candidate
 * points are run by evaluate(), sorted by their objective and passed one at a time to descend(),
 * which appends each finished descent to fit.descents. That list is the shared state: it decides
 * whether a later descent halts early, whether a candidate is skipped, when the search ends and
 * which descent is chosen. A failed model run counts as an infinite objective, so it loses each
 * comparison with a finite one. otherMinimum() works on the finished result and runs no model.
 */
#include "optimizer/multistart.h"

#include <boost/random/sobol.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>

namespace optimizer {

namespace {

constexpr int screenPointsPerParameter = 16;
// Bounds further apart than this many STEPs are no guide to where to look.
constexpr double widestScreenedRange = 1e6;
constexpr double unboundedSpread = 100.0; // STEPs either side of IVAL
constexpr double logSpreadFrom = 100.0;   // the ratio of the bounds' magnitudes
constexpr double sameObjective = 1e-6;
// A warm descent ending above this multiple of the neighbour's objective is checked from IVAL.
constexpr double warmEndsWithin = 1.5;
constexpr double otherMinimumWithin = 0.05;
constexpr double otherMinimumErrors = 2.0;
// The scramble's seed: fixed, so a fit is repeatable.
constexpr std::uint32_t scrambleSeed = 20261218u;

const double infinity = std::numeric_limits<double>::infinity();

bool isFree(const SolverSettings& s, Eigen::Index i)
{
    // A parameter is fixed by a STEP of 0 or by bounds that leave no room between them.
    return s.step[i] != 0.0 && s.lower[i] < s.upper[i];
}

std::string nameOf(const SolverSettings& s, Eigen::Index i)
{
    // The list of names may be short or hold empty entries; the parameter's number, counted from
    // 1, then stands in.
    return size_t(i) < s.names.size() && !s.names[size_t(i)].empty() ? s.names[size_t(i)] : std::to_string(i + 1);
}

std::string text(double value)
{
    std::ostringstream out;
    out.precision(10);
    out << value;
    return out.str();
}

// Failure, overflow and NaN all become infinity. The sorts below rely on this, because a NaN has
// no place in their order.
double sumOfSquares(bool ok, const Vector& r)
{
    if (!ok)
        return infinity;
    const double sse = r.squaredNorm();
    return std::isfinite(sse) ? sse : infinity;
}

// The points' sums of squares, through the set function where there is one,
// and the residuals of the `keep` best of them (a descent from one of those
// need not run its start again; the rest are let go as they come, so a large
// screen of a large model does not hold them all).
struct Evaluated {
    // Both lists follow the order of the points, so one index serves the point, its sum and its
    // residuals.
    std::vector<double> sse;
    std::vector<Vector> residuals; // empty where not kept
};

Evaluated evaluate(const std::vector<Vector>& points, int setSize, size_t keep, const ResidualFunction& residuals,
                   const ResidualSetFunction& residualSet)
{
    Evaluated e;
    e.sse.reserve(points.size());
    e.residuals.reserve(points.size());
    // Empties all but the `keep` lowest of the residuals still held; the sums stay. With keep = 4
    // and six held, the two worst are let go. As it runs after each set, at most `keep` plus one
    // set are held at a time.
    const auto trim = [&]() {
        std::vector<size_t> held;
        for (size_t i = 0; i < e.residuals.size(); ++i)
            if (e.residuals[i].size() > 0)
                held.push_back(i);
        if (held.size() <= keep)
            return;
        std::stable_sort(held.begin(), held.end(), [&](size_t a, size_t b) { return e.sse[a] < e.sse[b]; });
        for (size_t k = keep; k < held.size(); ++k)
            e.residuals[held[k]] = Vector();
    };
    const auto take = [&](bool ok, Vector&& r) {
        // The sum goes in first, because the next line reads it back to decide whether the
        // residuals are worth holding.
        e.sse.push_back(sumOfSquares(ok, r));
        e.residuals.push_back(std::isfinite(e.sse.back()) ? std::move(r) : Vector());
    };
    if (!residualSet) {
        for (const Vector& x : points) {
            Vector r;
            const bool ok = residuals(x, r);
            take(ok, std::move(r));
            trim();
        }
        return e;
    }
    // The last set may be smaller: 50 points in sets of 20 run as 20, 20 and 10. A setSize of 0
    // would never advance, so the caller passes at least 1.
    for (size_t first = 0; first < points.size(); first += size_t(setSize)) {
        const std::vector<Vector> set(points.begin() + std::ptrdiff_t(first),
                                      points.begin() + std::ptrdiff_t(std::min(points.size(), first + size_t(setSize))));
        std::vector<Vector> r(set.size());
        // Starts as false, so a point that the set function does not mark counts as failed.
        std::vector<bool> ok(set.size(), false);
        residualSet(set, r, ok);
        for (size_t i = 0; i < set.size(); ++i)
            take(ok[i], std::move(r[i]));
        trim();
    }
    return e;
}

struct Candidate {
    // An infinite sse means that the point has not been run or that the model failed there.
    Vector x;
    double sse = infinity;
    StartOrigin origin = StartOrigin::Screen;
    Vector residuals; // at x, where known
};

bool sameEnd(double a, double b)
{
    // Relative to the larger of the two: 100 and 100.00005 differ by 0.00005, within 0.0001, and
    // count as the same end. Two zeros do too, thanks to <=.
    return std::abs(a - b) <= sameObjective * std::max(std::abs(a), std::abs(b));
}

} // namespace

const char* originText(StartOrigin origin)
{
    switch (origin) {
    case StartOrigin::Ival:
        return "IVAL";
    case StartOrigin::Screen:
        return "screen";
    case StartOrigin::Warm:
        return "warm";
    }
    return "IVAL";
}

bool Descent::usable() const
{
    switch (result.status) {
    case SolverStatus::StartFailed:
    case SolverStatus::NotFinite:
    case SolverStatus::NoEffect:
        return false;
    default:
        // Other statuses count as a result as long as the objective reached is finite.
        return std::isfinite(result.sse);
    }
}

std::vector<Vector> screenPoints(const SolverSettings& settings, const std::function<void(const std::string&)>& log)
{
    const Eigen::Index n = settings.start.size();
    std::vector<Eigen::Index> free;
    for (Eigen::Index i = 0; i < n; ++i)
        if (isFree(settings, i))
            free.push_back(i);
    if (free.empty())
        return {};

    struct Range {
        double low, high;
        bool logScale;
    };
    std::vector<Range> ranges;
    for (const Eigen::Index i : free) {
        double low = settings.lower[i], high = settings.upper[i];
        const double step = std::abs(settings.step[i]);
        // The infinite cases are tested first. A bound nearer than 100 STEP still holds: with IVAL
        // 5, STEP 0.1 and a lower bound of 0, -5 to 15 becomes 0 to 15.
        if (!std::isfinite(low) || !std::isfinite(high) || high - low > widestScreenedRange * step) {
            low = std::max(low, settings.start[i] - unboundedSpread * step);
            high = std::min(high, settings.start[i] + unboundedSpread * step);
            if (log)
                log("screen: " + nameOf(settings, i) + " has no usable bounds; screened over IVAL +- 100 STEP ("
                    + text(low) + " to " + text(high) + ")");
        }
        // The larger magnitude is `high` for a positive range and `low` for a negative one, so the
        // quotient turns round. 0.01 to 10 has ratio 1000 and goes on a log scale; a range that
        // touches or crosses zero has no logarithm there and stays linear.
        const bool logScale = (low > 0.0 && high / low >= logSpreadFrom) || (high < 0.0 && low / high >= logSpreadFrom);
        ranges.push_back({low, high, logScale});
    }

    const std::size_t dimensions = free.size();
    // The engine hands out one coordinate per call, so the loop below must call it exactly once
    // per dimension, in order, for each point. A skipped call would shift all later coordinates.
    boost::random::sobol_engine<std::uint32_t, 32, boost::random::default_sobol_table> sobol(dimensions);
    std::mt19937 scramble(scrambleSeed);
    // One random word per dimension, the same for all points: XOR with a fixed word reorders the
    // cells of the sequence but keeps its even spread.
    std::vector<std::uint32_t> shift(dimensions);
    for (std::uint32_t& s : shift)
        s = std::uint32_t(scramble());

    // Three free parameters give 48 points.
    const int count = screenPointsPerParameter * int(dimensions);
    std::vector<Vector> points;
    points.reserve(size_t(count));
    for (int k = 0; k < count; ++k) {
        // Begins as IVAL, so the fixed parameters keep their value and only the free ones are
        // overwritten.
        Vector x = settings.start;
        for (size_t d = 0; d < dimensions; ++d) {
            // Dividing by 2^32 after adding a half keeps u strictly between 0 and 1: the word 0
            // gives about 1.2e-10, the largest word just under 1.
            const double u = (double(sobol() ^ shift[d]) + 0.5) / 4294967296.0;
            const Range& r = ranges[d];
            double value;
            if (r.logScale) {
                // Interpolates the logarithms of the magnitudes and puts the sign back. For -100
                // to -1, u = 0.5 gives -10, where the linear scale would give -50.5.
                const double a = std::log(std::abs(r.low)), b = std::log(std::abs(r.high));
                value = std::copysign(std::exp(a + u * (b - a)), r.low);
            } else {
                value = r.low + u * (r.high - r.low);
            }
            // Rounding in exp and log can put a value just outside its range, so it is held
            // inside.
            x[free[d]] = std::clamp(value, std::min(r.low, r.high), std::max(r.low, r.high));
        }
        points.push_back(std::move(x));
    }
    return points;
}

MultiStartResult solveFromStarts(const ResidualFunction& residuals, const SolverSettings& settings,
                                 const MultiStartSettings& options, const std::function<void(const std::string&)>& log,
                                 const ResidualSetFunction& residualSet)
{
    MultiStartResult fit;
    int& runs = fit.modelRuns;
    // The model is run only through this wrapper and countedSet, so `runs`, which is fit.modelRuns
    // itself, covers candidates, screen and descents alike.
    const ResidualFunction counted = [&](const Vector& x, Vector& r) {
        ++runs;
        return residuals(x, r);
    };
    // Left empty when there is no set function, because evaluate() tests for that to choose
    // between single runs and sets.
    ResidualSetFunction countedSet;
    if (residualSet)
        countedSet = [&](const std::vector<Vector>& points, std::vector<Vector>& r, std::vector<bool>& ok) {
            runs += int(points.size());
            residualSet(points, r, ok);
        };
    const auto say = [&](const std::string& line) {
        if (log)
            log(line);
    };

    int freeCount = 0;
    for (Eigen::Index i = 0; i < settings.start.size(); ++i)
        freeCount += isFree(settings, i) ? 1 : 0;
    const int setSize = std::max(1, largestPointSet(freeCount));

    // Within one STEP in every free parameter: a start there, or a descent
    // passing there, leads where the other went.
    const auto within = [&](const Vector& x, const Vector& y) {
        if (x.size() != y.size())
            return false;
        // Only free parameters are compared; one STEP exactly still counts as within.
        for (Eigen::Index i = 0; i < x.size(); ++i)
            if (isFree(settings, i) && std::abs(x[i] - y[i]) > std::abs(settings.step[i]))
                return false;
        return true;
    };
    // The earlier descent that ended within one STEP of x, or with `path`
    // that passed there.
    const auto endNear = [&](const Vector& x, bool path) -> std::optional<size_t> {
        for (size_t k = 0; k < fit.descents.size(); ++k) {
            const Descent& d = fit.descents[k];
            // A joined descent stopped on the way and has no end of its own. Passing over it makes
            // the index returned name a descent that ended by itself, so joins do not form chains.
            if (d.joined || !d.usable())
                continue;
            if (within(x, d.result.x))
                return k;
            if (path)
                for (const IterationRecord& r : d.iterations)
                    if (within(x, r.x))
                        return k;
        }
        return std::nullopt;
    };

    // Runs one descent and appends it. The callbacks given to the solver hold a reference to d, so
    // d is moved into the list only after the solver has returned.
    const auto descend = [&](const Candidate& from) {
        Descent d;
        d.origin = from.origin;
        d.start = from.x;
        d.sseStart = std::isfinite(from.sse) ? from.sse : std::numeric_limits<double>::quiet_NaN();
        d.runsBefore = runs;
        SolverSettings s = settings;
        s.start = from.x;
        // Empty when the start has not been run or its residuals were let go.
        s.startResiduals = from.residuals;
        if (!fit.descents.empty()) {
            // A later descent that comes within one STEP of where an earlier
            // one passed follows it to its end: it stops there, unless it is
            // already below that end.
            s.haltWhen = [&](const Vector& x, double sse) {
                const std::optional<size_t> end = endNear(x, true);
                // With an earlier end at 100, the descent halts near that path unless it is
                // already below 99.9999; below that it may be heading for a better end and goes
                // on.
                if (!end || sse < fit.descents[*end].result.sse * (1.0 - sameObjective))
                    return false;
                d.joined = *end + 1;
                return true;
            };
        }
        d.result = solveLeastSquares(
            counted, s, log, [&d](const IterationRecord& record) { d.iterations.push_back(record); }, countedSet);
        d.modelRuns = runs - d.runsBefore;
        // A start whose objective was not known beforehand takes it from the solver's first
        // record. It stays NaN when there is none.
        if (!d.iterations.empty() && !std::isfinite(d.sseStart))
            d.sseStart = d.iterations.front().sse;
        if (d.joined)
            say("descent " + std::to_string(fit.descents.size() + 1) + " has come within one STEP of descent "
                + std::to_string(d.joined) + "'s path: it leads to its end, and stops");
        fit.descents.push_back(std::move(d));
    };

    // The first descent: IVAL, or the warm point where that is better.
    std::vector<Candidate> pending;
    Candidate first {settings.start, infinity, StartOrigin::Ival};
    std::optional<Candidate> ival; // IVAL, where the warm point was taken before it
    if (options.warm) {
        // The bounds of this fit may exclude the saved values, so they are moved to the nearest
        // bound.
        Vector warm = options.warm->cwiseMax(settings.lower).cwiseMin(settings.upper);
        Evaluated e = evaluate({settings.start, warm}, setSize, 2, counted, countedSet);
        first.sse = e.sse[0];
        first.residuals = std::move(e.residuals[0]);
        Candidate other {warm, e.sse[1], StartOrigin::Warm, std::move(e.residuals[1])};
        // Strictly lower, so IVAL wins a tie and also starts the descent when both runs failed.
        if (other.sse < first.sse)
            std::swap(first, other);
        say(std::string("start: IVAL's objective ") + text(first.origin == StartOrigin::Ival ? first.sse : other.sse)
            + ", the last saved step's " + text(first.origin == StartOrigin::Warm ? first.sse : other.sse)
            + "; the first descent starts from " + (first.origin == StartOrigin::Warm ? "the last saved step" : "IVAL"));
        // With several starts the loser competes with the screen's points. With one start, only a
        // losing IVAL is kept, for the check after the warm descent. A loser where the model
        // failed is dropped.
        if (options.starts > 1 && std::isfinite(other.sse))
            pending.push_back(other);
        else if (other.origin == StartOrigin::Ival && std::isfinite(other.sse))
            ival = other;
    }
    if (options.starts > 1) {
        const std::vector<Vector> points = screenPoints(settings, log);
        // Descents skip candidates near earlier ends, so keep a few more than they can use.
        Evaluated e = evaluate(points, setSize, 4 * size_t(options.starts), counted, countedSet);
        // Points where the model failed are dropped here, so each pending start has a finite
        // objective.
        for (size_t k = 0; k < points.size(); ++k)
            if (std::isfinite(e.sse[k]))
                pending.push_back({points[k], e.sse[k], StartOrigin::Screen, std::move(e.residuals[k])});
        // Stable, so on a tie the loser of the warm comparison, added first, stays ahead of the
        // screen's points.
        std::stable_sort(pending.begin(), pending.end(),
                         [](const Candidate& a, const Candidate& b) { return a.sse < b.sse; });
        say("screen: " + std::to_string(points.size()) + " points, " + std::to_string(pending.size())
            + " candidate starts with an objective");
    }

    // Runs even when its start has no finite objective, so fit.descents is not empty below and
    // back() has something to return.
    descend(first);
    // A neighbour's minimum can lie in another basin of this step's objective:
    // a warm descent ending far above the objective the neighbour ended at is
    // checked by a descent from IVAL, as without the key.
    const double neighbour = ival && options.warmObjective ? options.warmObjective() : NAN;
    // With a neighbour that ended at 10, a warm descent that ends at 16 is above 15 and is
    // checked. `ival` is set only with one start, so this descent comes on top of that limit.
    if (ival && fit.descents.back().usable() && std::isfinite(neighbour)
        && fit.descents.back().result.sse > warmEndsWithin * neighbour) {
        say("the descent from the last saved step ended at " + text(fit.descents.back().result.sse)
            + ", above that step's own " + text(neighbour) + "; descent 2 from IVAL");
        descend(*ival);
    }
    const auto agreed = [&]() {
        // Comparing only the last descent is enough, as the test is repeated before each new one.
        // A joined descent counts as agreement, since it was following an earlier one to its end.
        const Descent& last = fit.descents.back();
        if (last.joined)
            return true;
        if (!last.usable())
            return false;
        for (size_t k = 0; k + 1 < fit.descents.size(); ++k)
            if (fit.descents[k].usable() && sameEnd(fit.descents[k].result.sse, last.result.sse))
                return true;
        return false;
    };
    for (const Candidate& c : pending) {
        if (int(fit.descents.size()) >= options.starts || agreed())
            break;
        // Only ends are compared here, which costs no model run. A start near an earlier path is
        // allowed, and haltWhen can stop it soon after.
        if (endNear(c.x, false))
            continue;
        say("descent " + std::to_string(fit.descents.size() + 1) + " from " + originText(c.origin) + " (objective "
            + text(c.sse) + ")");
        descend(c);
    }

    const auto candidate = [](const Descent& d) { return d.usable() && !d.joined; };
    // fit.chosen begins at 0, which may be a failed descent; the first one with a result then
    // replaces it. When none has a result it stays 0, so best() returns the first descent's
    // failure.
    for (size_t k = 0; k < fit.descents.size(); ++k) {
        const Descent& d = fit.descents[k];
        if (candidate(d) && (!candidate(fit.descents[fit.chosen]) || d.result.sse < fit.descents[fit.chosen].result.sse))
            fit.chosen = k;
    }
    // Later descents ran the model elsewhere.
    if (fit.chosen + 1 != fit.descents.size())
        fit.descents[fit.chosen].result.lastRunAtX = false;
    return fit;
}

std::optional<OtherMinimum> otherMinimum(const MultiStartResult& fit)
{
    if (fit.descents.empty())
        return std::nullopt;
    const Descent& best = fit.descents[fit.chosen];
    // The excess is a fraction of the best objective, so that must be above zero.
    if (!best.usable() || !(best.result.sse > 0.0))
        return std::nullopt;
    std::optional<OtherMinimum> found;
    for (size_t k = 0; k < fit.descents.size(); ++k) {
        const Descent& d = fit.descents[k];
        if (k == fit.chosen || !d.usable() || d.joined)
            continue;
        // With a best of 100, an end at 103 gives 0.03 and is looked at; one at 106 is passed
        // over.
        const double excess = (d.result.sse - best.result.sse) / best.result.sse;
        if (excess > otherMinimumWithin)
            continue;
        OtherMinimum other {100.0 * excess, {}};
        for (Eigen::Index i = 0; i < best.result.x.size(); ++i) {
            // A parameter without a finite, positive standard error gives no scale to measure by
            // and is not listed. With an error of 0.5, the values must differ by more than 1.
            const double se = i < best.result.standardErrors.size() ? best.result.standardErrors[i] : NAN;
            if (std::isfinite(se) && se > 0.0 && std::abs(d.result.x[i] - best.result.x[i]) > otherMinimumErrors * se)
                other.parameters.push_back(i);
        }
        // An end that differs in no listed parameter is the same minimum for this purpose. Among
        // the others the smallest excess wins, the earlier on a tie.
        if (!other.parameters.empty() && (!found || other.percent < found->percent))
            found = other;
    }
    return found;
}

} // namespace optimizer
