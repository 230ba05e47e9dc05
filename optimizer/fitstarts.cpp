// The fit from several starts or a warm start: optimizer.exe's side of it.
#include "optimizer/fitprogram.h"

#include "optimizer/objective.h"

#include "common/diagnostics.h"

#include <cmath>
#include <limits>

namespace optimizer {

// Decides whether the fit runs as several descents, runs them, and reports on them afterwards.
// solveFromStarts builds the settings, optionally adds a warm start from saved values, and keeps
// the outcome in m_starts, which recordStarts and flagOtherMinimum read later; both do nothing
// while it is unset. Values cross between parm_int's terms and the search's through m_map, and
// sums of squares become objective figures only against m_reference. So the solve comes first, and
// the flags need the history's estimates in place.
bool FitProgram::fromStarts() const
{
    return m_args.fit.starts > 1 || m_args.fit.warm;
}

SolverResult FitProgram::solveFromStarts(const ResidualSetFunction& residualSet,
                                         const std::function<void(const std::string&)>& log)
{
    // Two sets of bounds and start values: `plain` is in parm_int's terms, in which saved values
    // are matched and clamped, `settings` in the search's.
    const SolverSettings plain = solverSettings();
    const SolverSettings settings = m_map->searchSettings(plain);
    MultiStartSettings options;
    options.starts = m_args.fit.starts;
    if (m_args.fit.warm && m_history.wanted()) {
        double ended = std::numeric_limits<double>::quiet_NaN(); // the neighbour's objective
        const auto saved = m_project->lastSavedValues(m_history.runId, m_history.stepId, &ended);
        const QStringList labels = parameterLabels(m_parameters);
        // Starting from IVAL's vector means a parameter with no saved match, or a fixed one, keeps
        // its initial value.
        Vector warm = plain.start;
        int matched = 0;
        for (qsizetype i = 0; i < labels.size(); ++i)
            for (const auto& [label, value] : saved)
                if (label == labels[i] && !m_parameters[size_t(i)].fixed()) {
                    warm[Eigen::Index(i)] = value;
                    ++matched;
                    break;
                }
        // Clamping comes before the mapping: a saved 12 under an upper bound of 10 enters the
        // search as 10.
        if (matched > 0)
            options.warm = m_map->toSearch(warm.cwiseMax(plain.lower).cwiseMin(plain.upper)); // log10 needs its bounds
        // Its objective in this step's measure: the sum of squares that gives the
        // same figure over this step's observations, known once the model has run.
        if (matched > 0 && std::isfinite(ended))
            options.warmObjective = [this, ended, at = *options.warm] {
                // The prior's share is added because the search's sum of squares includes it;
                // recordStarts takes it off again. NaN stands for "not known yet" until a
                // reference exists.
                return m_haveReference
                    ? sumOfSquaresFor(m_args.errorFunction, ended, m_reference) + m_map->priorObjective(at)
                    : std::numeric_limits<double>::quiet_NaN();
            };
        log(matched > 0 ? "warm start: " + std::to_string(matched) + " values of the run's last saved step"
                        : std::string("warm start: no saved step of this run matches; the fit starts from IVAL"));
    } else if (m_args.fit.warm) {
        log("warm start: no run id; the fit starts from IVAL");
    }
    m_starts = optimizer::solveFromStarts(m_map->residuals([this](const Vector& x, Vector& r) { return residuals(x, r); }),
                                          settings, options, log, residualSet);
    // The step's history follows the chosen descent, its runs counted from the fit's first.
    const Descent& chosen = m_starts->descents[m_starts->chosen];
    if (m_history.wanted())
        for (IterationRecord record : chosen.iterations) {
            // A descent counts its own runs from zero: with 40 runs before it, its record at 5
            // evaluations is stored as 45.
            record.evaluations += chosen.runsBefore;
            m_progress.push_back(record);
        }
    return m_starts->best();
}

QStringList FitProgram::recordStarts()
{
    QStringList lines;
    if (!m_starts)
        return lines;
    // Clearing first keeps a repeated call from doubling the rows.
    m_history.starts.clear();
    for (size_t k = 0; k < m_starts->descents.size(); ++k) {
        const Descent& d = m_starts->descents[k];
        StepHistory::Start row;
        row.start = int(k) + 1;
        row.origin = QString::fromLatin1(originText(d.origin));
        if (m_haveReference) {
            // The data's part alone, as the step's objective.
            row.objectiveStart = std::isfinite(d.sseStart)
                ? objectiveFigure(m_args.errorFunction, d.sseStart - m_map->priorObjective(d.start), m_reference)
                : std::numeric_limits<double>::quiet_NaN();
            // An unusable descent has no end figure, so NaN is recorded instead of a misleading
            // number.
            row.objectiveEnd = d.usable()
                ? objectiveFigure(m_args.errorFunction, d.result.sse - m_map->priorObjective(d.result.x), m_reference)
                : std::numeric_limits<double>::quiet_NaN();
        }
        row.modelRuns = d.modelRuns;
        row.iterations = d.result.iterations;
        // A descent that left no end point is shown with its start values.
        row.parameters = parametersJson(m_parameters, m_map->toParameters(d.result.x.size() ? d.result.x : d.start));
        // `chosen` is an index from 0 while row.start counts from 1; if the chosen descent is
        // unusable, no row is marked.
        row.chosen = k == m_starts->chosen && d.usable();
        row.follows = int(d.joined);
        lines << QStringLiteral("descent %1 from %2: objective %3 -> %4, %5 model runs, %6 iterations, %7%8")
                     .arg(row.start)
                     .arg(row.origin)
                     .arg(row.objectiveStart, 0, 'g', 10)
                     .arg(row.objectiveEnd, 0, 'g', 10)
                     .arg(row.modelRuns)
                     .arg(row.iterations)
                     .arg(d.joined ? QStringLiteral("stopped on descent %1's path").arg(d.joined)
                                   : QString::fromLatin1(statusText(d.result.status)))
                     .arg(row.chosen ? QStringLiteral(" (chosen)") : QString());
        m_history.starts.push_back(row);
    }
    // The total is the program's own run counter, not the sum of the rows.
    lines << QStringLiteral("starts: %1 descents, %2 model runs in all").arg(m_starts->descents.size()).arg(m_modelRuns);
    return lines;
}

void FitProgram::flagOtherMinimum()
{
    if (!m_starts)
        return;
    const std::optional<OtherMinimum> other = otherMinimum(*m_starts);
    if (!other)
        return;
    const QString flag = common::otherMinimumFlag(other->percent);
    for (const Eigen::Index k : other->parameters) {
        const size_t i = m_map->parameterOf(k); // the search's index to parm_int's
        // An index beyond the estimates is skipped, so an empty list gets no flags.
        if (i < m_history.fit.estimates.size())
            m_history.fit.estimates[i].flags << flag;
    }
}

} // namespace optimizer
