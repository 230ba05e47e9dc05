#include "optimizer/lmsolver.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

namespace optimizer {

namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();
const double nan = std::numeric_limits<double>::quiet_NaN();

// Forward differences carry a relative error of about sqrt(eps); a column whose
// standard error this inflates by more than this factor gets central differences.
constexpr double poorlyDetermined = 100.0;
// A last step that moves no parameter by more than this fraction leaves the
// Jacobian as it was for the standard errors.
constexpr double negligibleMove = 1e-5;
// A search that crawls (this many damped steps in a row, each gaining less than
// crawlGain of the objective) switches its trust region to Moré's scaling by
// Jacobian column norms.
constexpr int crawlSteps = 10;
constexpr double crawlGain = 0.01;
// Gain ratio above which the linear model counts as good (and the region grows).
constexpr double goodRatio = 0.75;
// A step is bent by the curvature measured along the last one only while the
// two point the same way (cosine in scaled parameters), and only while the bend
// stays small against the step (Transtrum's geodesic acceleration criterion).
constexpr double valleyAlignment = 0.9;
constexpr double maxBend = 0.75;
// The search stops once the Gauss-Newton step moves no value by more than this
// many tolerances (KR=) of its standard error: 0.001 errors at KR=0.0001.
constexpr double errorsPerTolerance = 10.0;
// Relative increment of the forward differences.
const double resolution = std::sqrt(eps);

std::string format(const char* fmt, double a, double b = 0.0, double c = 0.0)
{
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, fmt, a, b, c);
    return buffer;
}

// What is not finite in a residual vector, "" when all is: a residual, or
// their sum of squares (finite residuals whose squares are not).
std::string notFiniteIn(const Vector& r)
{
    for (Eigen::Index i = 0; i < r.size(); ++i)
        if (!std::isfinite(r[i]))
            return format("weighted residual %.0f of %.0f is ", double(i + 1), double(r.size()))
                + (std::isnan(r[i]) ? "NaN" : "infinite");
    if (!std::isfinite(r.squaredNorm()))
        return format("the sum of squares of %.0f weighted residuals exceeds %g (the largest residual is %g)",
                      double(r.size()), std::numeric_limits<double>::max(), r.cwiseAbs().maxCoeff());
    return {};
}

// Counts model runs and turns a bad answer (wrong length, inf, nan, a sum of
// squares beyond the largest number) into a failure.
class Model {
public:
    Model(const ResidualFunction& f, const ResidualSetFunction& set)
        : m_f(f),
          m_set(set)
    {
    }

    bool operator()(const Vector& x, Vector& r)
    {
        const bool ok = accept(m_f(x, r), r);
        last = x;
        lastOk = ok;
        return ok;
    }

    // The points in order: elsewhere and at once when a set function is given,
    // else here, one after another.
    std::vector<bool> evaluateSet(const std::vector<Vector>& points, std::vector<Vector>& results)
    {
        results.assign(points.size(), Vector());
        std::vector<bool> ok(points.size(), false);
        if (points.empty())
            return ok;
        if (!m_set) {
            for (size_t i = 0; i < points.size(); ++i)
                ok[i] = (*this)(points[i], results[i]);
            return ok;
        }
        m_set(points, results, ok);
        for (size_t i = 0; i < points.size(); ++i)
            ok[i] = accept(ok[i], results[i]);
        return ok;
    }

    // Residuals the model gave at the start before the search began: taken
    // as an answer, but not counted as a run of the search's own.
    bool adopt(const Vector& r)
    {
        if (r.size() == 0 || (m_size >= 0 && r.size() != m_size) || !notFiniteIn(r).empty())
            return false;
        m_size = r.size();
        return true;
    }

    int evaluations = 0;
    int failed = 0;
    Vector last; // where the model ran last in place
    bool lastOk = false;
    std::string notFinite; // of the last answer taken one at a time; "" when finite or failed

private:
    bool accept(bool ok, const Vector& r)
    {
        ++evaluations;
        notFinite.clear();
        if (ok && m_size >= 0 && r.size() != m_size)
            ok = false;
        if (ok && r.size() == 0)
            ok = false;
        if (ok)
            notFinite = notFiniteIn(r);
        if (!notFinite.empty())
            ok = false;
        if (ok && m_size < 0)
            m_size = r.size();
        if (!ok)
            ++failed;
        return ok;
    }

    const ResidualFunction& m_f;
    const ResidualSetFunction& m_set;
    Eigen::Index m_size = -1;
};

// The linearised problem at the current point, in scaled parameters, for the
// free parameters not held at a bound: its SVD gives the step for any damping.
struct ScaledSystem {
    std::vector<Eigen::Index> cols; // indices into the free parameters
    Vector dc;                      // their scales
    Matrix js;                      // Jacobian columns divided by the scales
    Eigen::JacobiSVD<Matrix> svd;
    Vector sigma;
    Vector u; // U^T r
    double cutoff = 0.0;
    double predictedGN = 0.0; // what a full Gauss-Newton step would gain

    ScaledSystem(const Matrix& jac, const Vector& r, const Vector& d, std::vector<Eigen::Index> columns)
        : cols(std::move(columns))
    {
        const Eigen::Index p = Eigen::Index(cols.size());
        js.resize(r.size(), p);
        dc.resize(p);
        for (Eigen::Index c = 0; c < p; ++c) {
            dc[c] = d[cols[c]];
            js.col(c) = jac.col(cols[c]) / dc[c];
        }
        svd.compute(js, Eigen::ComputeThinU | Eigen::ComputeThinV);
        sigma = svd.singularValues();
        u = svd.matrixU().transpose() * r;
        cutoff = sigma[0] * eps * double(std::max<Eigen::Index>(r.size(), p));
        // Fewer observations than columns give fewer singular values than columns.
        for (Eigen::Index i = 0; i < sigma.size(); ++i)
            if (sigma[i] > cutoff)
                predictedGN += u[i] * u[i];
    }
    Eigen::Index size() const { return Eigen::Index(cols.size()); }

    // Whether the Gauss-Newton step, the linear model's way to the minimum,
    // moves no parameter by more than `inErrors` of its standard error (at
    // `sse` over `observations`) or, where that is looser, by more than
    // `relative` of its value `x` (by free parameter).
    bool gaussNewtonWithin(double inErrors, double relative, const Vector& x, const std::vector<Eigen::Index>& free,
                           double sse, Eigen::Index observations) const
    {
        const Vector ps = stepFor(0.0);
        const Eigen::Index dof = observations - size();
        const double s2 = dof > 0 ? sse / double(dof) : std::numeric_limits<double>::infinity();
        const Matrix& v = svd.matrixV();
        for (Eigen::Index c = 0; c < size(); ++c) {
            const double move = std::abs(ps[c] / dc[c]);
            if (move <= relative * std::abs(x[free[size_t(cols[c])]]))
                continue;
            double variance = 0.0;
            for (Eigen::Index i = 0; i < sigma.size(); ++i)
                if (sigma[i] > cutoff)
                    variance += v(c, i) * v(c, i) / (sigma[i] * sigma[i]);
            if (!(move <= inErrors * std::sqrt(s2 * variance) / dc[c]))
                return false;
        }
        return true;
    }
    // Step of the scaled problem for a damping lambda.
    Vector stepFor(double lambda) const { return dampedSolution(lambda, u); }
    // The damped least-squares solution for another residual vector: the
    // correction a second-order term of the residuals asks of the step.
    Vector solveFor(double lambda, const Vector& rhs) const
    {
        return dampedSolution(lambda, svd.matrixU().transpose() * rhs);
    }
    // -(Js^T Js + lambda)^-1 Js^T b, given U^T b.
    Vector dampedSolution(double lambda, const Vector& ub) const
    {
        Vector ps = Vector::Zero(size());
        for (Eigen::Index i = 0; i < sigma.size(); ++i) {
            if (sigma[i] <= cutoff)
                continue;
            ps -= (sigma[i] * ub[i] / (sigma[i] * sigma[i] + lambda)) * svd.matrixV().col(i);
        }
        return ps;
    }
    double normFor(double lambda, double* derivative) const
    {
        double s = 0.0, ds = 0.0;
        for (Eigen::Index i = 0; i < sigma.size(); ++i) {
            if (sigma[i] <= cutoff)
                continue;
            const double t = sigma[i] * u[i] / (sigma[i] * sigma[i] + lambda);
            s += t * t;
            ds += t * t / (sigma[i] * sigma[i] + lambda);
        }
        const double norm = std::sqrt(s);
        if (derivative)
            *derivative = norm > 0.0 ? -ds / norm : 0.0;
        return norm;
    }
    // The damping whose step is about delta long (0 when the Gauss-Newton step fits):
    // Moré's iteration on 1/||p(lambda)|| = 1/delta, kept inside a bracket.
    double dampingFor(double delta, const Vector& r) const
    {
        double norm = normFor(0.0, nullptr);
        if (norm <= delta)
            return 0.0;
        double lo = 0.0;
        double hi = (js.transpose() * r).stableNorm() / delta;
        double lambda = 0.0;
        for (int it = 0; it < 50; ++it) {
            double dnorm = 0.0;
            norm = normFor(lambda, &dnorm);
            if (std::abs(norm - delta) <= 0.1 * delta)
                break;
            if (norm > delta)
                lo = std::max(lo, lambda);
            else
                hi = std::min(hi, lambda);
            double next = lambda;
            if (dnorm < 0.0)
                next = lambda - (norm - delta) / delta * norm / dnorm;
            if (!(next > lo && next < hi))
                next = lo > 0.0 ? std::sqrt(lo * hi) : 1e-3 * hi;
            lambda = next;
        }
        return lambda;
    }
};

class Solver {
public:
    Solver(const ResidualFunction& f, const ResidualSetFunction& set, const SolverSettings& s,
           const std::function<void(const std::string&)>& log, const IterationObserver& onIteration)
        : m_model(f, set),
          m_s(s),
          m_log(log),
          m_onIteration(onIteration)
    {
        const Eigen::Index n = s.start.size();
        m_step = s.step.cwiseAbs();
        for (Eigen::Index j = 0; j < n; ++j) {
            if (m_step[j] > 0.0 && s.lower[j] < s.upper[j])
                m_free.push_back(j);
            // No move can be longer than the box: a wider STEP would make the
            // first region and the difference increments leave it, and the
            // parameter would stay where it started, its effect never measured.
            const double range = s.upper[j] - s.lower[j];
            if (std::isfinite(range) && m_step[j] > range) {
                say("STEP of parameter " + nameOf(j)
                    + format(" (%g) is wider than its bounds; its range %g is taken", m_step[j], range));
                m_step[j] = range;
            }
        }
        // Difference increments follow each parameter's size; this floor only
        // matters where a parameter passes through zero.
        m_floor = Vector::Zero(n);
        for (Eigen::Index j = 0; j < n; ++j) {
            const double typical = std::max(std::abs(s.start[j]), m_step[j]);
            m_floor[j] = typical > 0.0 ? 1e-6 * typical : 1e-6;
            if (s.typical.size() == n && s.typical[j] > m_floor[j])
                m_floor[j] = s.typical[j];
        }
        m_errors = Vector::Constant(n, nan);
        m_correlations = Matrix::Constant(n, n, nan);
        m_sensitivities = Vector::Constant(n, nan);
        m_held.assign(size_t(n), false);
        m_notIdentifiable.assign(size_t(n), false);
        m_determinedWith.assign(size_t(n), {});
    }

    SolverResult run();

private:
    std::string nameOf(Eigen::Index j) const
    {
        if (size_t(j) < m_s.names.size() && !m_s.names[size_t(j)].empty())
            return m_s.names[size_t(j)];
        return format("%.0f", double(j + 1));
    }
    enum class StepOutcome {
        Accepted,
        NoProgress,
        ModelFailed
    };

    void say(const std::string& text)
    {
        if (m_log)
            m_log(text);
    }
    Eigen::Index nFree() const { return Eigen::Index(m_free.size()); }
    double scaleOf(const Vector& x, Eigen::Index k) const
    {
        const Eigen::Index j = m_free[k];
        return 1.0 / std::max({std::abs(x[j]), 0.01 * m_step[j], m_floor[j]});
    }
    Vector clamp(const Vector& x) const { return x.cwiseMax(m_s.lower).cwiseMin(m_s.upper); }
    void record()
    {
        if (m_onIteration)
            m_onIteration({m_iterations, m_f, m_model.evaluations, m_x});
    }

    SolverStatus search();
    void startTrustRegion();
    StepOutcome trustRegionStep(const ScaledSystem& system);
    SolverResult finish(SolverStatus status, const std::string& message) const;

    // The number of columns the model allowed to compute.
    int forwardJacobian(const Vector& x, const Vector& r, Matrix& jac);
    void centralColumns(const Vector& x, const Vector& r, const std::vector<Eigen::Index>& columns, Matrix& jac);
    void refineForErrors();
    void updateScales();
    bool bendAlongValley(const ScaledSystem& system, double lambda, Vector& ps, Vector& rvv) const;
    double relativeNorm(const Vector& moved) const;
    std::vector<bool> activeBounds(const Vector& x, const Matrix& jac, const Vector& r) const;
    void standardErrors(const Vector& x, const Vector& r, const Matrix& jac);

    Model m_model;
    const SolverSettings& m_s;
    std::function<void(const std::string&)> m_log;
    IterationObserver m_onIteration;
    std::vector<Eigen::Index> m_free;
    Vector m_step; // |STEP|, at most the parameter's range
    Vector m_floor;

    // The search's state: the best point, its residuals and objective, the
    // Jacobian there and the trust region.
    Vector m_x, m_r;
    double m_f = 0.0;
    Matrix m_jac;         // forward differences at m_x, or at the point before a negligible last step
    Vector m_d;           // scale of each free parameter
    double m_delta = 0.0; // trust radius in scaled parameters
    double m_lastImprovement = std::numeric_limits<double>::infinity();
    int m_iterations = 0;
    Vector m_moved; // the last accepted move, free parameters
    // Second derivative of the residuals along m_moved, (J now - J before) m_moved;
    // empty when the Jacobians cannot tell it.
    Vector m_curvature;
    bool m_inValley = false;     // the linear model fell short lately: steps get bent
    double m_lastMoveNorm = 0.0; // length of the last accepted move in the region's measure
    bool m_grew = false;         // the region grew after the last accepted move
    Vector m_errors;
    Matrix m_correlations;
    Vector m_sensitivities;
    double m_conditionNumber = nan;
    std::vector<bool> m_held, m_notIdentifiable;
    std::vector<std::vector<Eigen::Index>> m_determinedWith;
    std::string m_message;               // why the search ended, where the status alone does not say
    Eigen::Index m_notFiniteColumn = -1; // of the last Jacobian: a column left out for not being finite
    int m_counted = 0;                   // free parameters not held at a bound
    int m_crawl = 0;                     // damped steps in a row that gained little
    bool m_columnScaling = false;
};

// One column per free parameter; a column whose model runs fail on both sides
// stays zero, as does one not finite on both (m_notFiniteColumn names it). The
// forward side of every column is run as one set, then the backward side of
// those it did not give.
int Solver::forwardJacobian(const Vector& x, const Vector& r, Matrix& jac)
{
    jac.setZero(r.size(), nFree());
    std::vector<bool> done(size_t(nFree()), false), notFinite(size_t(nFree()), false);
    for (const double sign : {1.0, -1.0}) {
        std::vector<Vector> points;
        std::vector<Eigen::Index> columns;
        std::vector<double> steps;
        for (Eigen::Index k = 0; k < nFree(); ++k) {
            if (done[size_t(k)])
                continue;
            const Eigen::Index j = m_free[k];
            // In a range narrower than the increment, the wider side still holds a difference.
            const double h = std::min(resolution * std::max(std::abs(x[j]), m_floor[j]),
                                      std::max(m_s.upper[j] - x[j], x[j] - m_s.lower[j]));
            Vector xp = x;
            xp[j] = x[j] + sign * h;
            if (xp[j] > m_s.upper[j] || xp[j] < m_s.lower[j])
                continue;
            const double dh = xp[j] - x[j];
            if (dh == 0.0)
                continue;
            points.push_back(std::move(xp));
            columns.push_back(k);
            steps.push_back(dh);
        }
        std::vector<Vector> results;
        const std::vector<bool> ok = m_model.evaluateSet(points, results);
        for (size_t i = 0; i < points.size(); ++i) {
            if (!ok[i])
                continue;
            const Eigen::Index k = columns[i];
            const Vector column = (results[i] - r) / steps[i];
            // Measured against the parameter's size, as the search's steps and the sensitivities measure it.
            if (!column.allFinite() || !std::isfinite(column.stableNorm() / scaleOf(x, k))) {
                notFinite[size_t(k)] = true;
                continue;
            }
            jac.col(k) = column;
            done[size_t(k)] = true;
            notFinite[size_t(k)] = false;
        }
    }
    m_notFiniteColumn = -1;
    for (Eigen::Index k = 0; k < nFree() && m_notFiniteColumn < 0; ++k)
        if (notFinite[size_t(k)] && !done[size_t(k)])
            m_notFiniteColumn = k;
    return int(std::count(done.begin(), done.end(), true));
}

// Columns by second-order differences, as one set: central inside the box,
// three-point one-sided at a bound (forward first). A column the model allows
// neither way keeps its forward difference.
void Solver::centralColumns(const Vector& x, const Vector& r, const std::vector<Eigen::Index>& columns, Matrix& jac)
{
    std::vector<double> h(columns.size());
    std::vector<bool> done(columns.size(), false);
    for (size_t c = 0; c < columns.size(); ++c) {
        const Eigen::Index j = m_free[columns[c]];
        h[c] = std::cbrt(eps) * std::max(std::abs(x[j]), m_floor[j]);
    }
    // Stage 0 central, 1 and 2 one-sided upwards and downwards: two runs a column.
    for (int stage = 0; stage < 3; ++stage) {
        std::vector<Vector> points;
        std::vector<size_t> owner;
        for (size_t c = 0; c < columns.size(); ++c) {
            if (done[c])
                continue;
            const Eigen::Index j = m_free[columns[c]];
            Vector x1 = x, x2 = x;
            if (stage == 0) {
                x1[j] = x[j] + h[c];
                x2[j] = x[j] - h[c];
                if (x1[j] > m_s.upper[j] || x2[j] < m_s.lower[j])
                    continue;
            } else {
                const double sign = stage == 1 ? 1.0 : -1.0;
                x1[j] = x[j] + sign * h[c];
                x2[j] = x[j] + 2.0 * sign * h[c];
                if (x2[j] > m_s.upper[j] || x2[j] < m_s.lower[j])
                    continue;
            }
            points.push_back(std::move(x1));
            points.push_back(std::move(x2));
            owner.push_back(c);
        }
        std::vector<Vector> results;
        const std::vector<bool> ok = m_model.evaluateSet(points, results);
        for (size_t i = 0; i < owner.size(); ++i) {
            if (!ok[2 * i] || !ok[2 * i + 1])
                continue;
            const size_t c = owner[i];
            const Eigen::Index j = m_free[columns[c]];
            const Vector& r1 = results[2 * i];
            const Vector& r2 = results[2 * i + 1];
            const Vector column = stage == 0 ? Vector((r1 - r2) / (points[2 * i][j] - points[2 * i + 1][j]))
                                             : Vector((4.0 * r1 - 3.0 * r - r2) / (2.0 * (points[2 * i][j] - x[j])));
            if (!column.allFinite() || !std::isfinite(column.stableNorm()))
                continue;
            jac.col(columns[c]) = column;
            done[c] = true;
        }
    }
}

// A free parameter sitting on a bound that the descent direction pushes against.
std::vector<bool> Solver::activeBounds(const Vector& x, const Matrix& jac, const Vector& r) const
{
    const Vector g = jac.transpose() * r; // half the gradient of the objective
    std::vector<bool> active(m_free.size(), false);
    for (Eigen::Index k = 0; k < nFree(); ++k) {
        const Eigen::Index j = m_free[k];
        if ((x[j] <= m_s.lower[j] && g[k] > 0.0) || (x[j] >= m_s.upper[j] && g[k] < 0.0))
            active[k] = true;
    }
    return active;
}

namespace {

// For each column of unit-length js: false where a singular value below the
// cutoff leaves it undetermined.
std::vector<bool> estimableColumns(const Vector& sigma, const Matrix& v, double cutoff)
{
    std::vector<bool> estimable(size_t(v.rows()), true);
    for (Eigen::Index c = 0; c < v.rows(); ++c)
        for (Eigen::Index i = 0; i < v.cols(); ++i)
            if (sigma[i] <= cutoff && std::abs(v(c, i)) > 1e-8)
                estimable[size_t(c)] = false;
    return estimable;
}

double cutoffFor(const Vector& sigma, Eigen::Index rows, Eigen::Index cols)
{
    return sigma[0] * eps * double(std::max(rows, cols)) * 10.0;
}

} // namespace

void Solver::standardErrors(const Vector& x, const Vector& r, const Matrix& jac)
{
    const Eigen::Index n = x.size();
    m_errors = Vector::Constant(n, nan);
    m_correlations = Matrix::Constant(n, n, nan);
    m_sensitivities = Vector::Constant(n, nan);
    m_conditionNumber = nan;
    m_held.assign(size_t(n), false);
    m_notIdentifiable.assign(size_t(n), false);
    m_determinedWith.assign(size_t(n), {});
    const Eigen::Index m = r.size();
    // Norms without overflow: a Jacobian can be finite while its squares are not.
    Vector norms(nFree());
    for (Eigen::Index k = 0; k < nFree(); ++k) {
        const Eigen::Index j = m_free[k];
        norms[k] = jac.col(k).stableNorm();
        const double size = x[j] != 0.0 ? std::abs(x[j]) : std::abs(m_s.step[j]);
        m_sensitivities[j] = size * norms[k] / std::sqrt(double(m));
    }
    const std::vector<bool> active = activeBounds(x, jac, r);
    std::vector<Eigen::Index> cols;
    for (Eigen::Index k = 0; k < nFree(); ++k) {
        if (active[k])
            m_held[size_t(m_free[k])] = true;
        else if (norms[k] > 0.0)
            cols.push_back(k);
        else
            m_notIdentifiable[size_t(m_free[k])] = true;
    }
    // Parameters held at a bound count as fixed.
    int counted = 0;
    for (Eigen::Index k = 0; k < nFree(); ++k)
        counted += active[k] ? 0 : 1;
    m_counted = counted;
    if (cols.empty()) {
        // Parameters to estimate, none with an effect: nothing can be inverted.
        if (counted > 0)
            m_conditionNumber = std::numeric_limits<double>::infinity();
        return;
    }
    const auto unitColumns = [&](const std::vector<Eigen::Index>& which, Vector& scale) {
        Matrix js(m, Eigen::Index(which.size()));
        scale.resize(js.cols());
        for (Eigen::Index c = 0; c < js.cols(); ++c) {
            scale[c] = norms[which[size_t(c)]];
            js.col(c) = jac.col(which[size_t(c)]) / scale[c];
        }
        return js;
    };
    Vector scale;
    Matrix js = unitColumns(cols, scale);
    Eigen::JacobiSVD<Matrix> svd(js, Eigen::ComputeThinV);
    double cutoff = cutoffFor(svd.singularValues(), m, js.cols());
    // Fewer observations than columns leave some combination undetermined.
    const auto fullRank = [&](const Vector& sigma, Eigen::Index columns, double limit) {
        return columns <= m && sigma.size() > 0 && sigma[sigma.size() - 1] > limit;
    };
    {
        const Vector& sigma = svd.singularValues();
        m_conditionNumber = fullRank(sigma, js.cols(), cutoff) ? std::pow(sigma[0] / sigma[sigma.size() - 1], 2)
                                                               : std::numeric_limits<double>::infinity();
    }
    const std::vector<bool> estimable = estimableColumns(svd.singularValues(), svd.matrixV(), cutoff);
    if (js.cols() > m || std::find(estimable.begin(), estimable.end(), false) != estimable.end()) {
        // Columns the data cannot tell apart: in parm_int's order, a column that
        // adds no rank to those kept before it is held.
        std::vector<Eigen::Index> kept, dependent;
        for (const Eigen::Index k : cols) {
            std::vector<Eigen::Index> trial = kept;
            trial.push_back(k);
            Vector trialScale;
            const Eigen::JacobiSVD<Matrix> t(unitColumns(trial, trialScale));
            const Vector& sigma = t.singularValues();
            if (fullRank(sigma, Eigen::Index(trial.size()), cutoffFor(sigma, m, Eigen::Index(trial.size())))) {
                kept = std::move(trial);
            } else {
                m_notIdentifiable[size_t(m_free[k])] = true;
                dependent.push_back(k);
            }
        }
        if (kept.empty())
            return;
        cols = std::move(kept);
        js = unitColumns(cols, scale);
        // A held column is a combination of kept ones: those take part in it,
        // and their errors hold only while the held one is taken as known.
        const Eigen::ColPivHouseholderQR<Matrix> qr(js);
        for (const Eigen::Index k : dependent) {
            Vector unused;
            const Vector coefficients = qr.solve(Vector(unitColumns({k}, unused).col(0)));
            for (Eigen::Index c = 0; c < coefficients.size(); ++c)
                if (std::abs(coefficients[c]) > 1e-4)
                    m_determinedWith[size_t(m_free[cols[size_t(c)]])].push_back(m_free[k]);
        }
        svd.compute(js, Eigen::ComputeThinV);
        cutoff = cutoffFor(svd.singularValues(), m, js.cols());
    }
    const Eigen::Index p = Eigen::Index(cols.size());
    const Vector sigma = svd.singularValues();
    const Matrix& v = svd.matrixV();
    // Covariance of the unit columns; the scales cancel in the correlations.
    Matrix covariance = Matrix::Zero(p, p);
    for (Eigen::Index i = 0; i < sigma.size(); ++i)
        if (sigma[i] > cutoff)
            covariance += v.col(i) * v.col(i).transpose() / (sigma[i] * sigma[i]);
    for (Eigen::Index a = 0; a < p; ++a)
        for (Eigen::Index b = 0; b < p; ++b)
            m_correlations(m_free[cols[size_t(a)]], m_free[cols[size_t(b)]]) = a == b
                ? 1.0
                : covariance(a, b) / std::sqrt(covariance(a, a) * covariance(b, b));
    if (m - counted <= 0)
        return;
    const double s2 = r.squaredNorm() / double(m - counted);
    for (Eigen::Index c = 0; c < p; ++c) {
        double variance = 0.0;
        for (Eigen::Index i = 0; i < sigma.size(); ++i)
            if (sigma[i] > cutoff)
                variance += v(c, i) * v(c, i) / (sigma[i] * sigma[i]);
        m_errors[m_free[cols[size_t(c)]]] = std::sqrt(s2 * variance) / scale[c];
    }
}

SolverResult Solver::run()
{
    m_x = clamp(m_s.start);
    if (m_x == m_s.start && m_model.adopt(m_s.startResiduals)) {
        m_r = m_s.startResiduals;
    } else if (!m_model(m_x, m_r)) {
        if (!m_model.notFinite.empty())
            return finish(SolverStatus::NotFinite,
                          "the objective is not finite at the start point: " + m_model.notFinite);
        return finish(SolverStatus::StartFailed, "the model failed at the start point");
    }
    m_f = m_r.squaredNorm();
    say(format("start: objective %.10g", m_f));
    record();
    if (nFree() == 0)
        return finish(SolverStatus::Converged, "no free parameter");

    const SolverStatus status = search();
    if (status == SolverStatus::NoProgress)
        say("no step lowers the objective any further");
    if (status == SolverStatus::Converged || status == SolverStatus::IterationLimit
        || status == SolverStatus::NoProgress) {
        refineForErrors();
        standardErrors(m_x, m_r, m_jac);
    }
    return finish(status, m_message.empty() ? statusText(status) : m_message);
}

// Iterates from the start point until the objective settles; the state holds the best point.
SolverStatus Solver::search()
{
    const int measured = forwardJacobian(m_x, m_r, m_jac);
    if (m_notFiniteColumn >= 0) {
        m_message = "the Jacobian is not finite at the start point: the model values' change with "
            + nameOf(m_free[m_notFiniteColumn]) + " is beyond the largest number";
        return SolverStatus::NotFinite;
    }
    if (measured == 0)
        return SolverStatus::ModelFailed;
    if (m_jac.cwiseAbs().maxCoeff() == 0.0)
        return SolverStatus::NoEffect;
    startTrustRegion();
    for (;;) {
        if (m_f == 0.0)
            return SolverStatus::Converged;
        const std::vector<bool> active = activeBounds(m_x, m_jac, m_r);
        std::vector<Eigen::Index> cols;
        for (Eigen::Index k = 0; k < nFree(); ++k)
            if (!active[k])
                cols.push_back(k);
        if (cols.empty())
            return SolverStatus::Converged;
        const ScaledSystem system(m_jac, m_r, m_d, std::move(cols));

        // Converged: Gauss-Newton sees no worthwhile gain, the last step gained
        // too little, and the Gauss-Newton step would move no value by more
        // than 10 tolerances of its standard error (or one tolerance relative).
        // The gain alone stops short in a flat valley, where values still move
        // by a good part of their errors.
        // Below the difference increments' resolution the step is noise.
        const bool gainLeft = system.predictedGN > m_s.tolerance * m_f;
        const double stepTolerance = std::max(m_s.tolerance, resolution);
        const bool precise = !gainLeft
            && system.gaussNewtonWithin(errorsPerTolerance * stepTolerance, stepTolerance, m_x, m_free, m_f, m_r.size());
        const bool settled = precise && m_lastImprovement <= m_s.tolerance;
        const bool nothingLeft = system.predictedGN <= eps * m_f;
        if (settled || nothingLeft)
            return SolverStatus::Converged;
        if (m_iterations >= m_s.maxIterations)
            return SolverStatus::IterationLimit;
        ++m_iterations;

        const StepOutcome outcome = trustRegionStep(system);
        if (outcome == StepOutcome::NoProgress)
            return SolverStatus::NoProgress;
        if (outcome == StepOutcome::ModelFailed)
            return SolverStatus::ModelFailed;
        say(format("iteration %.0f: objective %.10g, relative improvement %.3g", m_iterations, m_f, m_lastImprovement)
            + format(", trust radius %.3g", m_delta));
        record();
        if (m_s.haltWhen && m_s.haltWhen(m_x, m_f))
            return SolverStatus::Halted;
        // Gauss-Newton promised nothing worthwhile and got it with a move too small
        // to change the Jacobian: stop here, and the model's last run was at the
        // solution. This saves a Jacobian, and optimizer.exe's closing run.
        if (precise && m_lastImprovement <= m_s.tolerance && relativeNorm(m_moved) <= negligibleMove)
            return SolverStatus::Converged;
        const Matrix before = std::move(m_jac); // forwardJacobian sizes m_jac afresh
        const int complete = forwardJacobian(m_x, m_r, m_jac);
        if (complete == 0)
            return SolverStatus::ModelFailed;
        // A column the model did not allow, or a move within reach of the
        // difference increment, leaves the change of the Jacobian meaningless.
        m_curvature.resize(0);
        if (complete == nFree() && before.cwiseAbs().colwise().sum().minCoeff() > 0.0
            && relativeNorm(m_moved) >= 100.0 * resolution)
            m_curvature = (m_jac - before) * m_moved;
        updateScales();
    }
}

// Relative scales suit most models, but where one parameter's effect changes far
// faster than its size (a narrow peak's position) they keep the region small for
// all parameters and the search crawls. Column norms then measure moves by their
// effect; as in MINPACK a scale only grows, and the radius carries over the last move.
void Solver::updateScales()
{
    if (!m_columnScaling && m_crawl >= crawlSteps) {
        m_columnScaling = true;
        for (Eigen::Index k = 0; k < nFree(); ++k)
            m_d[k] = m_jac.col(k).stableNorm() > 0.0 ? m_jac.col(k).stableNorm() : scaleOf(m_x, k);
        m_delta = 2.0 * m_d.cwiseProduct(m_moved).norm();
        m_grew = false;
        say("the search crawls: trust region now scaled by the Jacobian's column norms");
        return;
    }
    for (Eigen::Index k = 0; k < nFree(); ++k)
        m_d[k] = m_columnScaling ? std::max(m_d[k], m_jac.col(k).stableNorm()) : scaleOf(m_x, k);
}

double Solver::relativeNorm(const Vector& moved) const
{
    double sum = 0.0;
    for (Eigen::Index k = 0; k < nFree(); ++k)
        sum += std::pow(scaleOf(m_x, k) * moved[k], 2);
    return std::sqrt(sum);
}

// The Jacobian for the standard errors is the search's last one, from forward
// differences; a column the data determine poorly amplifies its error, so it is
// taken again with central differences.
void Solver::refineForErrors()
{
    const std::vector<bool> active = activeBounds(m_x, m_jac, m_r);
    std::vector<Eigen::Index> cols;
    for (Eigen::Index k = 0; k < nFree(); ++k)
        if (!active[k] && m_jac.col(k).stableNorm() > 0.0)
            cols.push_back(k);
    const Eigen::Index p = Eigen::Index(cols.size());
    if (p == 0)
        return;
    Matrix js(m_r.size(), p);
    for (Eigen::Index c = 0; c < p; ++c)
        js.col(c) = m_jac.col(cols[c]) / m_jac.col(cols[c]).stableNorm();
    Eigen::JacobiSVD<Matrix> svd(js, Eigen::ComputeThinV);
    const Vector sigma = svd.singularValues();
    const Matrix& v = svd.matrixV();
    std::vector<Eigen::Index> poor;
    for (Eigen::Index c = 0; c < p; ++c) {
        // sqrt of the diagonal of (Js^T Js)^-1 for unit columns: 1 when orthogonal to the others.
        // A column beyond the singular values (fewer rows than columns) is undetermined.
        double inflation = p > sigma.size() ? std::numeric_limits<double>::infinity() : 0.0;
        for (Eigen::Index i = 0; i < sigma.size(); ++i)
            inflation += sigma[i] > 0.0 ? v(c, i) * v(c, i) / (sigma[i] * sigma[i])
                                        : std::numeric_limits<double>::infinity();
        if (std::sqrt(inflation) > poorlyDetermined)
            poor.push_back(cols[c]);
    }
    centralColumns(m_x, m_r, poor, m_jac);
}

// The trust region measures each move relative to the parameter's size (or its
// STEP, near zero), so the search does not depend on units; STEP sets the first radius.
void Solver::startTrustRegion()
{
    m_d.resize(nFree());
    updateScales();
    m_delta = 0.0;
    for (Eigen::Index k = 0; k < nFree(); ++k)
        m_delta += std::pow(m_d[k] * m_step[m_free[k]], 2);
    m_delta = std::sqrt(m_delta);
}

// In a narrow curved valley the linear model holds for short steps only, and the
// region stays small for a long way. The change of the Jacobian over the last
// move gives the residuals' second derivative along it at no extra model run;
// a step pointing the same way is bent by it (geodesic acceleration, with the
// second derivative taken from the last move instead of one more model run).
// rvv is the second-order term the bent step's prediction includes.
bool Solver::bendAlongValley(const ScaledSystem& system, double lambda, Vector& ps, Vector& rvv) const
{
    if (!m_inValley || m_curvature.size() != m_r.size())
        return false;
    Vector last(system.size());
    for (Eigen::Index c = 0; c < system.size(); ++c)
        last[c] = m_moved[system.cols[c]] * system.dc[c];
    const double lastNorm2 = last.squaredNorm();
    if (lastNorm2 == 0.0 || ps.norm() == 0.0 || ps.dot(last) < valleyAlignment * ps.norm() * std::sqrt(lastNorm2))
        return false;
    const double t = ps.dot(last) / lastNorm2; // the step as a multiple of the last move
    const Vector second = t * t * m_curvature;
    const Vector bend = system.solveFor(lambda, second);
    if (2.0 * bend.norm() > maxBend * ps.norm())
        return false;
    ps += 0.5 * bend;
    rvv = second;
    return true;
}

// Shrinks the trust region until a step inside it lowers the objective, and moves there.
Solver::StepOutcome Solver::trustRegionStep(const ScaledSystem& system)
{
    const Eigen::Index n = m_x.size();
    const int failedBefore = m_model.failed;
    bool anyRan = false;
    bool firstTrial = true;
    double worstRatio = 1.0;
    Vector rNew;
    for (;;) {
        const double lambda = system.dampingFor(m_delta, m_r);
        Vector ps = system.stepFor(lambda);
        Vector rvv;
        const bool bent = bendAlongValley(system, lambda, ps, rvv);
        Vector dx = Vector::Zero(n);
        for (Eigen::Index c = 0; c < system.size(); ++c)
            dx[m_free[system.cols[c]]] = ps[c] / system.dc[c];
        const Vector xNew = clamp(m_x + dx);
        Vector moved = Vector::Zero(nFree());
        for (Eigen::Index k = 0; k < nFree(); ++k)
            moved[k] = xNew[m_free[k]] - m_x[m_free[k]];
        const double movedNorm = m_d.cwiseProduct(moved).norm();
        // A region shrunk to nothing or a step that is not a number cannot move
        // the search: it ends here instead of trying the same step for ever.
        if (!std::isfinite(movedNorm) || !(m_delta > 0.0))
            return !anyRan && m_model.failed > failedBefore ? StepOutcome::ModelFailed : StepOutcome::NoProgress;
        Vector modelled = m_r + m_jac * moved;
        if (bent)
            modelled += 0.5 * rvv;
        const double predicted = m_f - modelled.squaredNorm();
        // Moves are measured relative to the parameters: below this they change
        // nothing. Once the model has run, a damped step shorter than the Jacobian's
        // difference increment leans on a linear model the increment cannot
        // resolve: no gain there is rounding noise, not a region still too large.
        if (movedNorm <= 10.0 * eps || (anyRan && lambda > 0.0 && relativeNorm(moved) <= resolution))
            return !anyRan && m_model.failed > failedBefore ? StepOutcome::ModelFailed : StepOutcome::NoProgress;
        const bool ran = predicted > 0.0 && m_model(xNew, rNew);
        anyRan = anyRan || ran;
        const double fNew = ran ? rNew.squaredNorm() : std::numeric_limits<double>::infinity();
        const double rho = ran ? (m_f - fNew) / predicted : -1.0;
        // A region that has just grown and fails goes back to the last move's
        // length, known to work; repeated failures quarter it.
        bool grew = false;
        if (rho < 0.25)
            m_delta = firstTrial && m_grew ? std::min(m_lastMoveNorm, 0.5 * movedNorm)
                                           : 0.25 * std::min(m_delta, movedNorm);
        else if (rho > goodRatio || lambda == 0.0) {
            grew = 2.0 * movedNorm > m_delta;
            m_delta = std::max(m_delta, 2.0 * movedNorm);
        }
        firstTrial = false;
        worstRatio = std::min(worstRatio, rho);
        if (ran && fNew < m_f) {
            m_crawl = lambda > 0.0 && m_f - fNew < crawlGain * m_f ? m_crawl + 1 : 0;
            // The valley holds while bent steps keep going; a linear model that
            // fell short in this iteration is the sign of one.
            m_inValley = bent || worstRatio < goodRatio;
            m_lastMoveNorm = movedNorm;
            m_grew = grew;
            m_moved = moved;
            m_lastImprovement = (m_f - fNew) / m_f;
            m_x = xNew;
            m_r = rNew;
            m_f = fNew;
            return StepOutcome::Accepted;
        }
    }
}

SolverResult Solver::finish(SolverStatus status, const std::string& message) const
{
    SolverResult result;
    result.status = status;
    result.message = message;
    result.x = m_x;
    // What overflowed in the arithmetic (an error from a tiny singular value,
    // a sensitivity of a huge column) is no figure: it reads as none.
    const auto finiteOrNaN = [](double v) { return std::isfinite(v) ? v : nan; };
    result.standardErrors = m_errors.unaryExpr(finiteOrNaN);
    // After a failed start there are no residuals to report.
    if (status != SolverStatus::StartFailed) {
        result.residuals = m_r;
        result.sse = m_f;
    }
    result.iterations = m_iterations;
    result.evaluations = m_model.evaluations;
    result.failedEvaluations = m_model.failed;
    result.lastRunAtX = m_model.lastOk && m_model.last.size() == m_x.size() && m_model.last == m_x;
    result.freeParameters = m_counted;
    result.correlations = m_correlations.unaryExpr(finiteOrNaN);
    result.sensitivities = m_sensitivities.unaryExpr(finiteOrNaN);
    result.conditionNumber = m_conditionNumber;
    result.heldAtBound = m_held;
    result.notIdentifiable = m_notIdentifiable;
    result.determinedWith = m_determinedWith;
    return result;
}

} // namespace

SolverResult solveLeastSquares(const ResidualFunction& residuals, const SolverSettings& settings,
                               const std::function<void(const std::string&)>& log, const IterationObserver& onIteration,
                               const ResidualSetFunction& residualSet)
{
    Solver solver(residuals, residualSet, settings, log, onIteration);
    return solver.run();
}

const char* statusText(SolverStatus status)
{
    switch (status) {
    case SolverStatus::Converged:
        return "converged";
    case SolverStatus::IterationLimit:
        return "iteration limit reached";
    case SolverStatus::NoProgress:
        return "no step lowers the objective any further";
    case SolverStatus::StartFailed:
        return "the model failed at the start point";
    case SolverStatus::ModelFailed:
        return "the model failed at every point tried around the best values";
    case SolverStatus::NotFinite:
        return "the objective or the Jacobian is not finite at the start point";
    case SolverStatus::NoEffect:
        return "the model's values did not change with any parameter";
    case SolverStatus::Halted:
        return "halted where the caller asked";
    }
    return "";
}

} // namespace optimizer
