/*
 * Turns the solver's result into confidence intervals, correlations and warning flags, and lays
 * these out as text for the log. judgeFit does the arithmetic and collects it in a FitDiagnostics;
 * diagnosticsLines formats that struct and computes no statistics of its own. NaN stands for a
 * figure that does not exist and is printed as null. Fixed parameters keep their place among the
 * estimates, so an index means the same parameter in both functions, while correlations and
 * printed rows cover the free ones alone.
 */
#include "optimizer/fitdiagnostics.h"

#include "common/diagnostics.h"
#include "optimizer/project.h"
#include "optimizer/stephistory.h"

#include <boost/math/distributions/students_t.hpp>

#include <algorithm>
#include <cmath>

namespace optimizer {

namespace {

// Infinity becomes null just as NaN does, so a caller that must tell them apart tests for infinity
// first, as the condition number's line does.
QString figure(double value)
{
    return std::isfinite(value) ? QString::number(value, 'g', 6) : QStringLiteral("null");
}

// An index past the end counts as not set, so a flag vector the solver left empty can be read
// without a size check.
bool flagged(const std::vector<bool>& flags, size_t i)
{
    return i < flags.size() && flags[i];
}

} // namespace

double tQuantile975(int degreesOfFreedom)
{
    // Student's t needs a positive number of degrees of freedom, and Boost by default throws for
    // any other. The NaN makes judgeFit leave the interval limits at NaN.
    if (degreesOfFreedom <= 0)
        return std::numeric_limits<double>::quiet_NaN();
    // 0.975 leaves 2.5 % in each tail. With 10 degrees of freedom this gives about 2.228, wider
    // than the normal distribution's 1.96.
    return boost::math::quantile(boost::math::students_t(double(degreesOfFreedom)), 0.975);
}

FitDiagnostics judgeFit(const std::vector<Parameter>& parameters, const SolverResult& result, Eigen::Index observations)
{
    FitDiagnostics d;
    const QStringList labels = parameterLabels(parameters);
    const Eigen::Index n = Eigen::Index(parameters.size());
    // False when the solver gave no sensitivities or correlations that match the parameters. The
    // matrices are then not indexed, no flags are set and the correlations stay NaN.
    const bool judged = result.sensitivities.size() == n && result.correlations.rows() == n;
    d.conditionNumber = result.conditionNumber;
    d.degreesOfFreedom = int(observations) - result.freeParameters;
    d.tQuantile = tQuantile975(d.degreesOfFreedom);

    // The largest finite sensitivity among the free parameters is the yardstick for the
    // insensitive flag. An infinite one would make every finite one look insensitive, so it is
    // passed over.
    double largest = 0.0;
    for (Eigen::Index i = 0; judged && i < n; ++i)
        if (!parameters[size_t(i)].fixed() && std::isfinite(result.sensitivities[i]))
            largest = std::max(largest, result.sensitivities[i]);
    for (Eigen::Index i = 0; i < n; ++i) {
        const Parameter& p = parameters[size_t(i)];
        Estimate e;
        e.parameter = labels[qsizetype(i)];
        e.free = !p.fixed();
        e.value = result.x.size() == n ? result.x[i] : std::numeric_limits<double>::quiet_NaN();
        e.stdError = result.standardErrors.size() == n ? result.standardErrors[i]
                                                       : std::numeric_limits<double>::quiet_NaN();
        // With value 2, standard error 0.5 and t = 2.228 the interval runs from 0.886 to 3.114. If
        // either figure is missing both limits stay NaN.
        if (std::isfinite(e.stdError) && std::isfinite(d.tQuantile)) {
            e.ciLow = e.value - d.tQuantile * e.stdError;
            e.ciHigh = e.value + d.tQuantile * e.stdError;
        }
        if (judged && e.free) {
            e.sensitivity = result.sensitivities[i];
            // A finite diagonal element marks a parameter with a variance; diagnosticsLines uses
            // this to choose between 1 and null on the matrix diagonal.
            e.covariance = std::isfinite(result.correlations(i, i));
            for (Eigen::Index k = 0; k < n; ++k) {
                const double r = result.correlations(i, k);
                // The magnitude is compared, so strong negative correlations are flagged too. The
                // parameter's correlation with itself is skipped, as it would pass any such test.
                if (k != i && std::isfinite(r) && std::abs(r) >= common::correlatedFrom)
                    e.flags << common::correlatedFlag(labels[qsizetype(k)], r);
            }
            if (flagged(result.heldAtBound, size_t(i)) || common::boundSide(e.value, p.lower, p.upper) != 0)
                e.flags << common::flagAtBound;
            // The second test is needed when no parameter has any effect: the threshold is then 0,
            // and 0 < 0 would flag nothing.
            if (std::isfinite(e.sensitivity) && (e.sensitivity < common::insensitiveBelow * largest || largest == 0.0))
                e.flags << common::flagInsensitive;
            if (size_t(i) < result.determinedWith.size() && !result.determinedWith[size_t(i)].empty()) {
                QStringList held;
                for (const Eigen::Index k : result.determinedWith[size_t(i)])
                    held << labels[qsizetype(k)];
                e.flags << common::determinedOnlyWithFlag(held);
            }
            if (flagged(result.notIdentifiable, size_t(i)))
                e.flags << common::flagNotIdentifiable;
        }
        d.estimates.push_back(e);
    }
    // Starting b after a gives each pair once: three free parameters make three entries. The
    // indexes are stored beside the labels because diagnosticsLines looks pairs up by index.
    for (Eigen::Index a = 0; a < n; ++a)
        for (Eigen::Index b = a + 1; b < n; ++b)
            if (!parameters[size_t(a)].fixed() && !parameters[size_t(b)].fixed())
                d.correlations.push_back({labels[qsizetype(a)], labels[qsizetype(b)], size_t(a), size_t(b),
                                          judged ? result.correlations(a, b) : std::numeric_limits<double>::quiet_NaN()});
    return d;
}

QStringList diagnosticsLines(const FitDiagnostics& d)
{
    QStringList lines;
    lines << QStringLiteral("95 % confidence intervals (linear approximation, t = %1 with %2 degrees of freedom), "
                            "composite scaled sensitivities and flags:")
                 .arg(figure(d.tQuantile))
                 .arg(d.degreesOfFreedom);
    lines << QStringLiteral("%1 %2 %3 %4 %5")
                 .arg(QStringLiteral("parameter"), -16)
                 .arg(QStringLiteral("ci_low"), -14)
                 .arg(QStringLiteral("ci_high"), -14)
                 .arg(QStringLiteral("sensitivity"), -14)
                 .arg(QStringLiteral("flags"));
    std::vector<size_t> free;
    for (size_t i = 0; i < d.estimates.size(); ++i) {
        const Estimate& e = d.estimates[i];
        if (!e.free)
            continue;
        free.push_back(i);
        // One substitution: a name holding "%2" must not take the next value's place.
        lines << QStringLiteral("%1 %2 %3 %4 %5")
                     .arg(e.parameter.leftJustified(16), figure(e.ciLow).leftJustified(14),
                          figure(e.ciHigh).leftJustified(14), figure(e.sensitivity).leftJustified(14),
                          e.flags.join(common::flagSeparator));
    }
    lines << QStringLiteral("condition number of the scaled normal matrix: %1")
                 .arg(std::isinf(d.conditionNumber) ? QStringLiteral("singular") : figure(d.conditionNumber));
    // With fewer than two free parameters there is no pair to show, so the lines end here.
    if (free.size() < 2)
        return lines;
    lines << QStringLiteral("correlation matrix:");
    // Columns as wide as the longest label: a cut label could be another's.
    qsizetype width = 8;
    for (const size_t i : free)
        width = std::max(width, d.estimates[i].parameter.size());
    QString head = QStringLiteral("%1").arg(QString(), -16);
    for (const size_t i : free)
        head += QStringLiteral(" %1").arg(d.estimates[i].parameter, int(width));
    lines << head;
    for (const size_t a : free) {
        QString row = QStringLiteral("%1").arg(d.estimates[a].parameter, -16);
        for (const size_t b : free) {
            // The diagonal is not among the stored pairs and is filled in here. Other cells stay
            // NaN until the search below finds their pair, which is stored in one order and so
            // must be matched in both.
            double r = a == b && d.estimates[a].covariance ? 1.0 : std::numeric_limits<double>::quiet_NaN();
            for (const Correlation& c : d.correlations)
                if ((c.firstIndex == a && c.secondIndex == b) || (c.firstIndex == b && c.secondIndex == a))
                    r = c.r;
            row += QStringLiteral(" %1").arg(std::isfinite(r) ? common::formatCorrelation(r) : QStringLiteral("null"),
                                             int(width));
        }
        lines << row;
    }
    return lines;
}

} // namespace optimizer
