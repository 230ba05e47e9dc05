/*
 * Carries a least-squares fit between the modeller's parameter rows and the shorter vector that
 * the solver moves. The constructor checks the rows and settles the index tables, ratios and
 * priors that the methods read from then on. During a search the wrapped residual functions expand
 * a point to full values, run the model on them and append the prior rows. The solver's result is
 * then spread back over the rows, and the diagnostics made from it are corrected last.
 * searchSettings has to come before that way back, because it stores the steps that stand in for a
 * coordinate of size zero.
 */
#include "optimizer/parametermap.h"

#include "optimizer/stephistory.h"

#include "common/diagnostics.h"
#include "common/error.h"
#include "project/parametercolumns.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace optimizer {

namespace {

// The parent's range that keeps a child tied at ratio r inside its own bounds.
void narrowForChild(const Parameter& child, double r, double& lower, double& upper)
{
    // The child's value is r times the parent's, so its bounds are divided by r, and a negative r
    // swaps them: child bounds 2 and 10 at r = -2 keep the parent between -5 and -1. At r = 0 the
    // child stays at 0 wherever the parent goes, so nothing is narrowed.
    if (r > 0.0) {
        lower = std::max(lower, child.lower / r);
        upper = std::min(upper, child.upper / r);
    } else if (r < 0.0) {
        lower = std::max(lower, child.upper / r);
        upper = std::min(upper, child.lower / r);
    }
}

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
const double ln10 = std::log(10.0);

QString shown(double value)
{
    return QString::number(value, 'g', 17);
}

} // namespace

// Works in passes because each needs the one before it complete: rows checked alone, ties resolved
// to row indexes, chains and ratios checked, search positions given out, and the narrowed ranges
// tested. A constructed map therefore has ties one level deep, with a free parent whose IVAL is
// not 0.
ParameterMap::ParameterMap(const std::vector<Parameter>& parameters)
    : m_parameters(parameters),
      m_labels(parameterLabels(parameters))
{
    const size_t n = parameters.size();
    m_log.assign(n, false);
    m_searchLog.assign(n, false);
    m_parent.assign(n, -1);
    m_ratio.assign(n, 1.0);
    m_searchIndex.assign(n, -1);
    const auto refuse = [&](size_t i, const QString& column, const QString& what) {
        throw common::Error(QStringLiteral("parameter %1, column %2: %3").arg(m_labels[qsizetype(i)], column, what));
    };

    for (size_t i = 0; i < n; ++i) {
        const Parameter& p = parameters[i];
        const QString transform = p.transform.toLower();
        if (!transform.isEmpty() && transform != project::transformNone && transform != project::transformLog)
            refuse(i, project::transformColumn,
                   QStringLiteral("unknown transform \"%1\" (none or log)").arg(p.transform));
        // Set for fixed and tied rows too, since their priors are still compared in log10;
        // m_searchLog covers just the rows searched that way.
        m_log[i] = p.logScale();
        if (m_log[i]) {
            if (!std::isfinite(p.lower))
                refuse(i, project::transformColumn, QStringLiteral("log needs a MINIMUM; the lower bound is open"));
            if (p.lower <= 0.0)
                refuse(i, project::transformColumn,
                       QStringLiteral("log needs bounds above zero (MINIMUM is %1)").arg(shown(p.lower)));
            if (p.upper <= 0.0)
                refuse(i, project::transformColumn,
                       QStringLiteral("log needs bounds above zero (MAXIMUM is %1)").arg(shown(p.upper)));
            // readParameters leaves this test to the map for log rows. With a lower bound above
            // zero it also makes IVAL positive, which the log10 of the start and the division by
            // it in searchSettings need.
            if (p.start < p.lower || p.start > p.upper)
                refuse(i, project::transformColumn,
                       QStringLiteral("IVAL %1 lies outside MINIMUM and MAXIMUM").arg(shown(p.start)));
        }
        if (p.prior.given && !p.prior.ok)
            refuse(i, project::priorColumn, QStringLiteral("\"%1\" is no number").arg(p.prior.text));
        if (p.priorSd.given && !(p.priorSd.ok && p.priorSd.value > 0.0))
            refuse(i, project::priorSdColumn, QStringLiteral("\"%1\" is no positive number").arg(p.priorSd.text));
        if (p.prior.given && !p.priorSd.given)
            refuse(i, project::priorSdColumn, QStringLiteral("PRIOR is given without PRIOR_SD"));
        if (p.priorSd.given && !p.prior.given)
            refuse(i, project::priorColumn, QStringLiteral("PRIOR_SD is given without PRIOR"));
        if (p.prior.given && m_log[i] && p.prior.value <= 0.0)
            refuse(i, project::priorColumn,
                   QStringLiteral("a log parameter's PRIOR must lie above zero (it is %1)").arg(shown(p.prior.value)));
        if (p.prior.given)
            m_priors.push_back({i, p.prior.value, p.priorSd.value});
    }

    // Ties name their parent by its label, as quorvel_estimates writes it.
    for (size_t i = 0; i < n; ++i) {
        const Parameter& p = parameters[i];
        if (p.tied.isEmpty())
            continue;
        const qsizetype parent = m_labels.indexOf(p.tied);
        if (parent < 0)
            refuse(i, project::tiedColumn, QStringLiteral("%1 is no parameter of this step").arg(p.tied));
        if (size_t(parent) == i)
            refuse(i, project::tiedColumn, QStringLiteral("the ties form a cycle (%1 → %1)").arg(m_labels[qsizetype(i)]));
        if (p.fixed())
            refuse(i, project::tiedColumn,
                   QStringLiteral("a fixed parameter (STEP 0 or MINIMUM = MAXIMUM) keeps its IVAL and follows no tie"));
        // Links are only stored here; a parent may stand in a later row, so chains can be followed
        // once this loop has ended.
        m_parent[i] = int(parent);
    }
    for (size_t i = 0; i < n; ++i) {
        if (m_parent[i] < 0)
            continue;
        // Walking the ties from here comes back here only on a cycle.
        QStringList chain {m_labels[qsizetype(i)]};
        // The step limit ends a walk that runs into a cycle it is not part of. If row 0 is tied to
        // row 1, and rows 1 and 2 to each other, the walk from row 0 never meets row 0; the row is
        // then refused below because its parent is tied itself.
        for (int at = m_parent[i], steps = 0; at >= 0 && steps <= int(n); at = m_parent[size_t(at)], ++steps) {
            chain << m_labels[at];
            if (size_t(at) == i)
                refuse(i, project::tiedColumn,
                       QStringLiteral("the ties form a cycle (%1)").arg(chain.join(QStringLiteral(" → "))));
        }
        const size_t parent = size_t(m_parent[i]);
        const Parameter& q = parameters[parent];
        if (m_parent[parent] >= 0)
            refuse(i, project::tiedColumn,
                   QStringLiteral("%1 is tied itself (to %2)").arg(m_labels[qsizetype(parent)], q.tied));
        if (q.fixed())
            refuse(i, project::tiedColumn, QStringLiteral("%1 is fixed").arg(m_labels[qsizetype(parent)]));
        if (q.start == 0.0)
            refuse(i, project::tiedColumn,
                   QStringLiteral("the IVAL of %1 is 0, so no ratio can be formed").arg(m_labels[qsizetype(parent)]));
        // A child with IVAL 6 under a parent with IVAL 2 gets the ratio 3; when the search moves
        // the parent to 2.5 the child follows to 7.5.
        m_ratio[i] = parameters[i].start / q.start;
    }

    // Search positions follow row order with the tied rows left out: of three rows with the second
    // tied, m_searched is {0, 2} and m_searchIndex is {0, -1, 1}. Fixed rows keep a position.
    for (size_t i = 0; i < n; ++i) {
        if (m_parent[i] >= 0)
            continue;
        m_searchIndex[i] = int(m_searched.size());
        m_searched.push_back(i);
        // A fixed log row is passed in its own units, so its IVAL comes back exactly and not
        // through log10 and pow.
        m_searchLog[i] = m_log[i] && !parameters[i].fixed();
    }

    // Each tied child's bounds narrow its parent's range.
    for (size_t i = 0; i < n; ++i) {
        if (m_parent[i] < 0)
            continue;
        const Parameter& child = parameters[i];
        const Parameter& parent = parameters[size_t(m_parent[i])];
        double lower = parent.lower, upper = parent.upper;
        narrowForChild(child, m_ratio[i], lower, upper);
        if (!(lower <= upper))
            refuse(i, project::tiedColumn,
                   QStringLiteral("its bounds and those of %1 leave no common range at the ratio %2")
                       .arg(m_labels[m_parent[i]], shown(m_ratio[i])));
    }
}

Vector ParameterMap::toSearch(const Vector& x) const
{
    Vector u(Eigen::Index(m_searched.size()));
    for (Eigen::Index k = 0; k < u.size(); ++k) {
        const size_t i = m_searched[size_t(k)];
        u[k] = m_searchLog[i] ? std::log10(x[Eigen::Index(i)]) : x[Eigen::Index(i)];
    }
    return u;
}

SolverSettings ParameterMap::searchSettings(const SolverSettings& plain)
{
    const Eigen::Index m = Eigen::Index(m_searched.size());
    SolverSettings s = plain;
    s.start.resize(m);
    s.lower.resize(m);
    s.upper.resize(m);
    s.step.resize(m);
    s.typical = Vector::Zero(m);
    s.names.clear();
    for (Eigen::Index k = 0; k < m; ++k) {
        const size_t i = m_searched[size_t(k)];
        const Eigen::Index at = Eigen::Index(i);
        double lower = plain.lower[at], upper = plain.upper[at];
        // Each child of this parent narrows the range in turn, leaving what they share: a parent
        // in 0 to 10 with a child at ratio 2 and maximum 12 may go up to 6.
        for (size_t c = 0; c < m_parent.size(); ++c) {
            if (m_parent[c] != int(i))
                continue;
            narrowForChild(m_parameters[c], m_ratio[c], lower, upper);
        }
        // The quotients may round past the start that lies inside them.
        lower = std::min(lower, plain.start[at]);
        upper = std::max(upper, plain.start[at]);
        if (m_searchLog[i]) {
            const double start = plain.start[at];
            // IVAL 100 between 1 and 10000 with STEP 50 becomes a start of 2 between 0 and 4 with
            // a step of log10(1.5), about 0.176.
            s.start[k] = std::log10(start);
            // Stays finite: the constructor asks for a MINIMUM above zero, narrowing only raises
            // it, and the start it is held under is positive.
            s.lower[k] = std::log10(lower);
            s.upper[k] = std::isfinite(upper) ? std::log10(upper) : upper;
            // STEP is the first move in the parameter's own units, up from IVAL.
            s.step[k] = std::log10(1.0 + plain.step[at] / start);
            // A move of one unit of log10 is a factor 10 whatever the value, and
            // log10 of a value near 1 is near 0: its moves and increments are
            // measured as the value's own relative ones would be.
            s.typical[k] = 1.0 / ln10;
        } else {
            s.start[k] = plain.start[at];
            s.lower[k] = lower;
            s.upper[k] = upper;
            s.step[k] = plain.step[at];
        }
        if (size_t(at) < plain.names.size())
            s.names.push_back(plain.names[size_t(at)]);
    }
    // Kept for toParameters and adjust, which use the step as a coordinate's size where the
    // coordinate is 0.
    m_searchStep = s.step;
    return s;
}

Vector ParameterMap::toParameters(const Vector& u) const
{
    Vector x(Eigen::Index(m_parameters.size()));
    for (size_t k = 0; k < m_searched.size(); ++k) {
        const size_t i = m_searched[k];
        x[Eigen::Index(i)] = m_searchLog[i] ? std::pow(10.0, u[Eigen::Index(k)]) : u[Eigen::Index(k)];
    }
    for (size_t i = 0; i < m_parameters.size(); ++i)
        if (m_parent[i] >= 0)
            x[Eigen::Index(i)] = m_ratio[i] * x[m_parent[i]];
    return x;
}

double ParameterMap::priorResidual(const Prior& p, const Vector& x) const
{
    const double value = x[Eigen::Index(p.parameter)];
    // Goes by m_log, not m_searchLog, so a tied or fixed log row is still judged in log10, with
    // PRIOR_SD in units of log10: PRIOR 100 with PRIOR_SD 0.5 at a value of 1000 gives (3 - 2) /
    // 0.5 = 2.
    if (m_log[p.parameter])
        return (std::log10(value) - std::log10(p.value)) / p.sd;
    return (value - p.value) / p.sd;
}

void ParameterMap::appendPriors(const Vector& x, Vector& r) const
{
    if (m_priors.empty())
        return;
    const Eigen::Index data = r.size();
    r.conservativeResize(data + Eigen::Index(m_priors.size()));
    for (size_t j = 0; j < m_priors.size(); ++j)
        r[data + Eigen::Index(j)] = priorResidual(m_priors[j], x);
}

ResidualFunction ParameterMap::residuals(ResidualFunction data) const
{
    // The returned function holds a pointer to this map, which must outlive it. `data` has to size
    // r to its own rows on each call, because the prior rows go after whatever it leaves; when it
    // fails, its r is passed on without them.
    return [this, data = std::move(data)](const Vector& u, Vector& r) {
        const Vector x = toParameters(u);
        if (!data(x, r))
            return false;
        appendPriors(x, r);
        return true;
    };
}

ResidualSetFunction ParameterMap::residualSet(ResidualSetFunction data) const
{
    // An empty function stays empty, so a caller can still test whether there is one.
    if (!data)
        return data;
    return [this, data = std::move(data)](const std::vector<Vector>& points, std::vector<Vector>& r,
                                          std::vector<bool>& ok) {
        std::vector<Vector> xs;
        xs.reserve(points.size());
        for (const Vector& u : points)
            xs.push_back(toParameters(u));
        data(xs, r, ok);
        for (size_t i = 0; i < points.size(); ++i)
            if (ok[i])
                appendPriors(xs[i], r[i]);
    };
}

int ParameterMap::freeCount() const
{
    // Fixed rows hold a search position but are not estimated, so the size of m_searched would
    // count too many.
    return int(std::count_if(m_searched.begin(), m_searched.end(), [&](size_t i) { return !m_parameters[i].fixed(); }));
}

double ParameterMap::priorObjective(const Vector& u) const
{
    if (m_priors.empty())
        return 0.0;
    const Vector x = toParameters(u);
    double sum = 0.0;
    for (const Prior& p : m_priors)
        sum += std::pow(priorResidual(p, x), 2);
    return sum;
}

SolverResult ParameterMap::toParameters(const SolverResult& searched) const
{
    const Eigen::Index n = Eigen::Index(m_parameters.size());
    const Eigen::Index m = Eigen::Index(m_searched.size());
    SolverResult r = searched;
    if (searched.x.size() != m)
        return r;
    r.x = toParameters(searched.x);
    const bool errors = searched.standardErrors.size() == m;
    r.standardErrors = Vector::Constant(n, nan);
    const bool judged = searched.sensitivities.size() == m && searched.correlations.rows() == m;
    if (judged) {
        r.sensitivities = Vector::Constant(n, nan);
        r.correlations = Matrix::Constant(n, n, nan);
    }
    r.heldAtBound.assign(size_t(n), false);
    r.notIdentifiable.assign(size_t(n), false);
    r.determinedWith.assign(size_t(n), {});
    for (Eigen::Index k = 0; k < m; ++k) {
        const size_t i = m_searched[size_t(k)];
        const Eigen::Index at = Eigen::Index(i);
        if (errors)
            // The delta method: d(10^u)/du = 10^u ln 10.
            r.standardErrors[at] = m_searchLog[i] ? r.x[at] * ln10 * searched.standardErrors[k]
                                                  : searched.standardErrors[k];
        if (judged) {
            double sensitivity = searched.sensitivities[k];
            if (m_searchLog[i]) {
                // Scaled by the value, not by its logarithm: |p| |dr/dp| = |dr/du| / ln 10.
                const double u = searched.x[k];
                // Taking out the size leaves |dr/du|. For u = 2 (a value of 100) a sensitivity of
                // 4.605 becomes 4.605 / 2 / 2.3026 = 1. At u = 0 (a value of 1) the step is the
                // size, so searchSettings must have run.
                const double size = u != 0.0 ? std::abs(u) : std::abs(m_searchStep[k]);
                sensitivity = sensitivity / size / ln10;
            }
            r.sensitivities[at] = sensitivity;
            for (Eigen::Index l = 0; l < m; ++l)
                r.correlations(at, Eigen::Index(m_searched[size_t(l)])) = searched.correlations(k, l);
        }
        if (size_t(k) < searched.heldAtBound.size())
            r.heldAtBound[i] = searched.heldAtBound[size_t(k)];
        if (size_t(k) < searched.notIdentifiable.size())
            r.notIdentifiable[i] = searched.notIdentifiable[size_t(k)];
        // These lists hold search positions and are turned into row indexes: with the second of
        // three rows tied, position 1 becomes row 2.
        if (size_t(k) < searched.determinedWith.size())
            for (const Eigen::Index l : searched.determinedWith[size_t(k)])
                r.determinedWith[i].push_back(Eigen::Index(m_searched[size_t(l)]));
    }
    for (size_t i = 0; i < m_parameters.size(); ++i)
        if (m_parent[i] >= 0)
            r.standardErrors[Eigen::Index(i)] = std::abs(m_ratio[i]) * r.standardErrors[m_parent[i]];
    return r;
}

// The order of the parts matters: a tied row copies its parent's interval, so the log intervals
// must be taken back before the tied rows are rewritten.
void ParameterMap::adjust(FitDiagnostics& d, const SolverResult& searched) const
{
    const Eigen::Index m = Eigen::Index(m_searched.size());
    if (searched.x.size() != m || d.estimates.size() != m_parameters.size())
        return;
    const bool errors = searched.standardErrors.size() == m;
    for (Eigen::Index k = 0; errors && k < m; ++k) {
        const size_t i = m_searched[size_t(k)];
        const double se = searched.standardErrors[k];
        // With u = 2, an error of 0.1 and a quantile of 2 the interval runs from 10^1.8 to 10^2.2,
        // about 63 to 158, around a value of 100.
        if (!m_searchLog[i] || !std::isfinite(se) || !std::isfinite(d.tQuantile))
            continue;
        // The interval of log10 p, taken back: asymmetric, and above zero.
        const double low = std::pow(10.0, searched.x[k] - d.tQuantile * se);
        const double high = std::pow(10.0, searched.x[k] + d.tQuantile * se);
        d.estimates[i].ciLow = std::isfinite(low) ? low : nan;
        d.estimates[i].ciHigh = std::isfinite(high) ? high : nan;
    }

    // The priors' share of the normal matrix's diagonal, in the search's
    // coordinates: the whole diagonal is the squared length of the Jacobian's
    // column, which the composite scaled sensitivity holds.
    if (!m_priors.empty() && searched.sensitivities.size() == m && searched.residuals.size() > 0) {
        Vector priorDiagonal = Vector::Zero(m);
        const Vector x = toParameters(searched.x);
        for (const Prior& p : m_priors) {
            // A prior on a tied row bears on the parent, the one the search moves.
            const size_t owner = m_parent[p.parameter] >= 0 ? size_t(m_parent[p.parameter]) : p.parameter;
            const int k = m_searchIndex[owner];
            if (k < 0 || m_parameters[owner].fixed())
                continue;
            // d residual / d value, then d value / d u.
            const double value = x[Eigen::Index(p.parameter)];
            // The chain rule in steps: the residual by the row's value, that value by its parent's
            // (the ratio), and the parent's by u. For an untied log row the first and last cancel
            // to 1 / sd, so a PRIOR_SD of 0.5 adds 4 to the diagonal.
            double slope = m_log[p.parameter] ? 1.0 / (value * ln10 * p.sd) : 1.0 / p.sd;
            slope *= m_parent[p.parameter] >= 0 ? m_ratio[p.parameter] : 1.0;
            if (m_searchLog[owner])
                slope *= x[Eigen::Index(owner)] * ln10;
            priorDiagonal[k] += slope * slope;
        }
        const double rows = double(searched.residuals.size());
        for (Eigen::Index k = 0; k < m; ++k) {
            const double u = searched.x[k];
            const double size = u != 0.0 ? std::abs(u) : std::abs(m_searchStep.size() == m ? m_searchStep[k] : 0.0);
            const double norm = searched.sensitivities[k] * std::sqrt(rows) / size;
            const double whole = norm * norm;
            // The flag means that the priors supply more than half of the column: 4 out of 6 sets
            // it, 3 out of 6 does not.
            if (priorDiagonal[k] > 0.0 && std::isfinite(whole) && whole > 0.0 && priorDiagonal[k] > 0.5 * whole)
                d.estimates[m_searched[size_t(k)]].flags << common::flagSetByPrior;
        }
    }

    for (size_t i = 0; i < m_parameters.size(); ++i) {
        if (m_parent[i] < 0)
            continue;
        Estimate& e = d.estimates[i];
        const Estimate& parent = d.estimates[size_t(m_parent[i])];
        // A negative ratio turns the interval round: a parent's 2 to 4 at ratio -3 gives -6 and
        // -12, stored as -12 to -6. One end that is not finite leaves both ends NaN.
        const double a = m_ratio[i] * parent.ciLow, b = m_ratio[i] * parent.ciHigh;
        e.ciLow = std::isfinite(a) && std::isfinite(b) ? std::min(a, b) : nan;
        e.ciHigh = std::isfinite(a) && std::isfinite(b) ? std::max(a, b) : nan;
        e.free = false;
        e.covariance = false;
        e.sensitivity = nan;
        // Read before the list is replaced, as this is the one flag of its own that a tied row
        // keeps.
        const bool atBound = e.flags.contains(common::flagAtBound);
        e.flags = QStringList {common::tiedToFlag(parent.parameter)};
        if (atBound)
            e.flags << common::flagAtBound;
    }
    d.correlations.erase(std::remove_if(d.correlations.begin(), d.correlations.end(),
                                        [&](const Correlation& c) {
                                            return m_parent[c.firstIndex] >= 0 || m_parent[c.secondIndex] >= 0;
                                        }),
                         d.correlations.end());
}

SolverSettings plainSettings(const std::vector<Parameter>& parameters, int maxIterations, double tolerance)
{
    const Eigen::Index n = Eigen::Index(parameters.size());
    SolverSettings settings;
    settings.start.resize(n);
    settings.lower.resize(n);
    settings.upper.resize(n);
    settings.step.resize(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const Parameter& p = parameters[size_t(i)];
        settings.start[i] = p.start;
        // STEP 0 fixes a row even where MINIMUM and MAXIMUM differ, so both bounds are put on
        // IVAL.
        settings.lower[i] = p.fixed() ? p.start : p.lower;
        settings.upper[i] = p.fixed() ? p.start : p.upper;
        settings.step[i] = p.fixed() ? 0.0 : p.step;
    }
    for (const QString& label : parameterLabels(parameters))
        settings.names.push_back(label.toStdString());
    settings.maxIterations = maxIterations;
    settings.tolerance = tolerance;
    return settings;
}

MappedFit fitParameters(const std::vector<Parameter>& parameters, const ResidualFunction& data,
                        Eigen::Index observations, int maxIterations, double tolerance)
{
    // The map outlives the solver call that uses its residual function, and searchSettings runs
    // before the results are mapped back.
    ParameterMap map(parameters);
    MappedFit fit;
    fit.searched = solveLeastSquares(map.residuals(data),
                                     map.searchSettings(plainSettings(parameters, maxIterations, tolerance)));
    fit.result = map.toParameters(fit.searched);
    fit.priorObjective = map.priorObjective(fit.searched.x);
    fit.diagnostics = judgeFit(parameters, fit.result, observations + map.priorCount());
    map.adjust(fit.diagnostics, fit.searched);
    return fit;
}

} // namespace optimizer
