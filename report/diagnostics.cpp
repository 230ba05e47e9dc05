/*
 * Turns the estimates and correlations stored with each step into HTML fragments and hand-written
 * SVG, which the caller places in the report. Three functions work on one step: table cells, and a
 * section with flags, correlation grid, sensitivity bars and condition number. Two others walk all
 * steps, for the list of findings and for one interval chart per parameter. Nothing is kept
 * between calls, and a function with nothing to show returns empty text. NaN or infinity means "no
 * value" throughout: it is printed as a dash or left undrawn.
 */
#include "report/diagnostics.h"

#include "common/diagnostics.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace report::diagnostics {

namespace {

// Also escapes double quotes, so the result fits inside the double-quoted attributes below as well
// as in text. Apply it once, to raw text; a second pass would show the entities themselves.
QString esc(const QString& text)
{
    return text.toHtmlEscaped();
}

// Six significant digits for reading. The data- attributes carry 17 instead, enough to restore the
// exact double.
QString shown(double v)
{
    return std::isfinite(v) ? QString::number(v, 'g', 6) : QStringLiteral("–");
}

// Fixed notation with one decimal for SVG positions. There is no check for NaN here, so callers
// test their values first.
QString coordinate(double v)
{
    return QString::number(v, 'f', 1);
}

// Free parameters of the step, in the order of its estimates.
QStringList judgedParameters(const Step& step)
{
    // Collects the names found in the correlations, then walks the estimates, so the result
    // follows their order. An estimate with a finite sensitivity counts even when no correlation
    // names it; a correlated name without an estimate is dropped.
    QStringList names;
    for (const Correlation& c : step.correlations)
        for (const QString& n : {c.first, c.second})
            if (!names.contains(n))
                names << n;
    QStringList ordered;
    for (const Estimate& e : step.estimates)
        if (names.contains(e.parameter) || std::isfinite(e.sensitivity))
            ordered << e.parameter;
    return ordered;
}

double correlation(const Step& step, const QString& a, const QString& b)
{
    // A pair may be stored in either order, so both are tried. A pair not found gives NaN, which
    // the grid shows as a dash on grey.
    for (const Correlation& c : step.correlations)
        if ((c.first == a && c.second == b) || (c.first == b && c.second == a))
            return c.r;
    return qQNaN();
}

// Red for positive, blue for negative, the stronger the deeper.
QString colourOf(double r)
{
    if (!std::isfinite(r))
        return QStringLiteral("#eeeeee");
    // Lightness falls from 97 at r = 0 to 62 at r = ±1. For r = -0.4 it is 97 - 14 = 83 with hue
    // 220, a pale blue. The cap at 1 keeps a value slightly beyond ±1 from going darker.
    const int hue = r >= 0.0 ? 0 : 220;
    const int lightness = int(std::lround(97.0 - 35.0 * std::min(1.0, std::abs(r))));
    return QStringLiteral("hsl(%1,70%,%2%)").arg(hue).arg(lightness);
}

QString correlationGrid(const Step& step, const QStringList& names)
{
    QString html = QStringLiteral(
        "<table class=\"correlations\"><caption>Correlations of the estimates</caption><thead><tr><th></th>");
    for (const QString& n : names)
        html += QStringLiteral("<th>%1</th>").arg(esc(n));
    html += QStringLiteral("</tr></thead><tbody>");
    for (const QString& a : names) {
        html += QStringLiteral("<tr><th>%1</th>").arg(esc(a));
        for (const QString& b : names) {
            const Estimate* e = step.estimate(a);
            // The diagonal is not looked up: it is 1 when the estimate has a finite standard error
            // and a dash otherwise.
            const double r = a == b ? (e && std::isfinite(e->stdError) ? 1.0 : qQNaN()) : correlation(step, a, b);
            // The diagonal is left out, or its 1 would be marked as a strong correlation in every
            // row.
            const bool strong = std::isfinite(r) && a != b && std::abs(r) >= common::correlatedFrom;
            html += QStringLiteral("<td class=\"r%1\" style=\"background:%2\"%3>%4</td>")
                        .arg(strong ? QStringLiteral(" strong") : QString(),
                             a == b ? QStringLiteral("#f1f3f6") : colourOf(r),
                             std::isfinite(r) ? QStringLiteral(" data-value=\"%1\"").arg(r, 0, 'g', 17) : QString(),
                             std::isfinite(r) ? common::formatCorrelation(r) : QStringLiteral("–"));
        }
        html += QStringLiteral("</tr>");
    }
    return html + QStringLiteral("</tbody></table>");
}

QString sensitivityBars(const Step& step)
{
    // The pointers refer into step.estimates, which stays unchanged while the drawing is built.
    std::vector<const Estimate*> rows;
    double largest = 0.0;
    for (const Estimate& e : step.estimates)
        if (std::isfinite(e.sensitivity)) {
            rows.push_back(&e);
            // The longest bar sets the scale, so this pass must finish before any bar is drawn.
            largest = std::max(largest, e.sensitivity);
        }
    if (rows.empty())
        return QString();
    constexpr double label = 140.0, bar = 360.0, height = 20.0;
    // Each row takes 20 units, with 3 spare above and below: three rows make a drawing 66 high.
    const double total = height * double(rows.size()) + 6.0;
    QString svg = QStringLiteral(
                      "<svg class=\"sensitivities\" xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%2\" viewBox=\"0 0 %1 %2\" "
                      "font-family=\"sans-serif\" font-size=\"12\">")
                      .arg(coordinate(label + bar + 90.0), coordinate(total));
    for (size_t i = 0; i < rows.size(); ++i) {
        const Estimate& e = *rows[i];
        const double y = 3.0 + height * double(i);
        // With a largest sensitivity of 2, a value of 0.5 gets 360 * 0.5 / 2 = 90 units. When all
        // are zero the division is skipped, and the minimum of 0.5 below still leaves a visible
        // sliver.
        const double width = largest > 0.0 ? bar * e.sensitivity / largest : 0.0;
        const bool weak = e.flags.contains(common::flagInsensitive);
        svg += QStringLiteral("<g data-parameter=\"%1\" data-value=\"%2\"><title>%1: %3</title>"
                              "<text x=\"%4\" y=\"%5\" text-anchor=\"end\">%1</text>"
                              "<rect x=\"%6\" y=\"%7\" width=\"%8\" height=\"%9\" fill=\"%10\"/>")
                   .arg(esc(e.parameter), QString::number(e.sensitivity, 'g', 17), shown(e.sensitivity),
                        coordinate(label - 6.0), coordinate(y + 14.0), coordinate(label), coordinate(y + 2.0),
                        coordinate(std::max(width, 0.5)), coordinate(height - 6.0),
                        weak ? QStringLiteral("#c47d00") : QStringLiteral("#3a6ea5"));
        // The figure follows the end of the bar as drawn, hence the same minimum width. The 90
        // units added to the drawing's width leave room for it beside the longest bar.
        svg += QStringLiteral("<text x=\"%1\" y=\"%2\">%3</text></g>")
                   .arg(coordinate(label + std::max(width, 0.5) + 4.0), coordinate(y + 14.0), shown(e.sensitivity));
    }
    return svg + QStringLiteral("</svg>");
}

// "k and lag correlated, r = 0.997; m at bound"
QString stepFindings(const Step& step)
{
    // Returns plain text; flaggedSteps escapes the joined line once.
    QStringList findings;
    for (const Correlation& c : step.correlations)
        if (std::isfinite(c.r) && std::abs(c.r) >= common::correlatedFrom)
            findings
                << QStringLiteral("%1 and %2 correlated, r = %3").arg(c.first, c.second, common::formatCorrelation(c.r));
    // Flags about correlation are skipped because the loop above reports correlation by pair, with
    // its r.
    for (const Estimate& e : step.estimates)
        for (const QString& flag : e.flags)
            if (!common::isCorrelatedFlag(flag))
                findings << e.parameter + QLatin1Char(' ') + flag;
    return findings.join(common::flagSeparator);
}

} // namespace

// The colours --ink and --muted are used but not defined here, so the style sheet that takes in
// these rules has to define them.
QString styleSheet()
{
    return QStringLiteral(
        "table.parameters{display:block;overflow-x:auto;max-width:100%;font-size:.85em}"
        "td.interval,td.sensitivity{text-align:right;white-space:nowrap}"
        "table.correlations td{text-align:right;min-width:3.5em;color:var(--ink)}table.correlations td.strong{font-weight:700}"
        "table.correlations caption{text-align:left;white-space:nowrap;color:var(--muted)}");
}

// Three header cells, matching in number and order the cells of parameterCells; change both
// together or the columns shift.
QString parameterHeader()
{
    return QStringLiteral("<th>95 % interval</th><th>sensitivity</th><th>flags</th>");
}

QString parameterCells(const Step& step, const Parameter& parameter)
{
    const Estimate* e = step.estimate(parameter.label);
    // A parameter without an estimate still gets its three cells, so its row stays as long as the
    // others.
    if (!e)
        return QStringLiteral(
            "<td class=\"interval none\">–</td><td class=\"sensitivity none\">–</td><td class=\"flags\"></td>");
    // Both ends must be finite: a half-known interval is shown as a dash and gets no data-low or
    // data-high.
    const bool interval = std::isfinite(e->ciLow) && std::isfinite(e->ciHigh);
    return QStringLiteral("<td class=\"interval\"%1>%2</td><td class=\"sensitivity\">%3</td><td class=\"flags\">%4</td>")
        .arg(interval
                 ? QStringLiteral(" data-low=\"%1\" data-high=\"%2\"").arg(e->ciLow, 0, 'g', 17).arg(e->ciHigh, 0, 'g', 17)
                 : QString(),
             interval ? QStringLiteral("%1 … %2").arg(shown(e->ciLow), shown(e->ciHigh)) : QStringLiteral("–"),
             shown(e->sensitivity),
             e->flags.isEmpty()
                 ? QString()
                 : QStringLiteral("<span class=\"flag\">%1</span>").arg(esc(e->flags.join(common::flagSeparator))));
}

QString stepSection(const Step& step)
{
    if (step.estimates.empty())
        return QString();
    QString html = QStringLiteral("<div class=\"diagnostics\">");
    // The flags again where the table's last column may be out of sight.
    QString flagged;
    for (const Estimate& e : step.estimates)
        if (!e.flags.isEmpty())
            flagged += QStringLiteral("<li data-parameter=\"%1\">%1: <span class=\"flag\">%2</span></li>")
                           .arg(esc(e.parameter), esc(e.flags.join(common::flagSeparator)));
    if (!flagged.isEmpty())
        html += QStringLiteral("<ul class=\"step-flags\">%1</ul>").arg(flagged);
    const QStringList names = judgedParameters(step);
    // A grid needs at least two parameters; with one it would hold only its own diagonal.
    if (names.size() > 1)
        html += correlationGrid(step, names);
    const QString bars = sensitivityBars(step);
    if (!bars.isEmpty())
        html += QStringLiteral("<figure class=\"chart sensitivity\">%1<figcaption>Composite scaled sensitivities "
                               "(below 1 % of the largest: insensitive).</figcaption></figure>")
                    .arg(bars);
    // Written whenever the step has estimates, even if grid and bars are both left out. A
    // condition number that is not finite is reported as singular.
    html += QStringLiteral("<p class=\"meta condition\">Condition number of the scaled normal matrix: %1. "
                           "Intervals are value ± t(0.975, n − p) × standard error (linear approximation).</p>")
                .arg(std::isfinite(step.conditionNumber) ? shown(step.conditionNumber) : QStringLiteral("– (singular)"));
    return html + QStringLiteral("</div>");
}

QString flaggedSteps(const ProjectData& data)
{
    QString items;
    for (size_t i = 0; i < data.steps.size(); ++i) {
        const QString findings = stepFindings(data.steps[i]);
        // Links count steps from 1, so the step at index 0 points to #step-1. The step headings
        // must use the same numbering, not the step's id.
        if (!findings.isEmpty())
            items += QStringLiteral(
                         "<li data-step=\"%1\"><a href=\"#step-%2\">%1</a>: <span class=\"findings\">%3</span></li>")
                         .arg(esc(data.steps[i].id), QString::number(i + 1), esc(findings));
    }
    if (items.isEmpty())
        return QString();
    return QStringLiteral("<h3>Steps with flagged parameters</h3><ul class=\"flagged-steps\">%1</ul>").arg(items);
}

QString intervalsAcrossSteps(const ProjectData& data)
{
    // The map sorts by name, so this list keeps the order in which parameters first appear, and
    // the charts follow it.
    std::vector<QString> order;
    std::map<QString, std::vector<std::pair<size_t, const Estimate*>>> byParameter;
    for (size_t i = 0; i < data.steps.size(); ++i)
        for (const Estimate& e : data.steps[i].estimates) {
            if (!std::isfinite(e.sensitivity) || !std::isfinite(e.value))
                continue; // held fixed
            if (!byParameter.count(e.parameter))
                order.push_back(e.parameter);
            // Keeps the step's index with each estimate, since a parameter may be absent from some
            // steps. The pointer refers into data, which must outlive the map.
            byParameter[e.parameter].emplace_back(i, &e);
        }
    if (order.empty())
        return QString();
    QString html = QStringLiteral(
        "<section id=\"intervals\"><h2>Intervals across steps</h2>"
        "<p class=\"meta\">Each saved step's value with its 95 % interval; flagged steps in orange.</p>");
    constexpr double width = 640.0, height = 200.0, left = 70.0, right = 10.0, top = 10.0, bottom = 30.0;
    const double steps = double(std::max<size_t>(data.steps.size(), 1));
    for (const QString& name : order) {
        const auto& points = byParameter[name];
        // Every estimate kept above has a finite value, so both limits become finite even when no
        // interval is known.
        double lo = qInf(), hi = -qInf();
        for (const auto& [i, e] : points)
            for (const double v : {e->value, e->ciLow, e->ciHigh})
                if (std::isfinite(v)) {
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
        // A margin keeps the outermost dots and bar ends off the frame.
        const double pad = hi > lo ? 0.05 * (hi - lo) : std::max(1e-12, std::abs(lo) * 0.1);
        // Values from 2 to 4 give a margin of 0.1 and an axis from 1.9 to 4.1; a lone 5 gives 4.5
        // to 5.5. The margin is never zero, because yOf divides by hi - lo.
        lo -= pad;
        hi += pad;
        // SVG's y grows downwards, so hi maps to 10 at the top of the frame and lo to 170 at its
        // bottom.
        const auto yOf = [&](double v) { return top + (hi - v) / (hi - lo) * (height - top - bottom); };
        // Centres a point in its step's slot. With four steps a slot is 140 wide and the first
        // point lies at x = 140. Slots count all steps, so a step has the same x in every chart
        // and a missing one leaves a gap.
        const auto xOf = [&](size_t i) { return left + (double(i) + 0.5) / steps * (width - left - right); };
        QString svg
            = QStringLiteral(
                  "<svg class=\"intervals\" data-parameter=\"%1\" xmlns=\"http://www.w3.org/2000/svg\" width=\"%2\" height=\"%3\" "
                  "viewBox=\"0 0 %2 %3\" font-family=\"sans-serif\" font-size=\"11\">"
                  "<rect x=\"%4\" y=\"%5\" width=\"%6\" height=\"%7\" fill=\"none\" stroke=\"#d5d9e0\"/>"
                  "<text x=\"%8\" y=\"%9\" text-anchor=\"end\">%10</text><text x=\"%8\" y=\"%11\" text-anchor=\"end\">%12</text>")
                  .arg(esc(name), coordinate(width), coordinate(height), coordinate(left), coordinate(top),
                       coordinate(width - left - right), coordinate(height - top - bottom), coordinate(left - 4.0),
                       coordinate(top + 10.0), shown(hi), coordinate(height - bottom), shown(lo));
        for (const auto& [i, e] : points) {
            const Step& s = data.steps[i];
            const bool flagged = !e->flags.isEmpty();
            const QString colour = flagged ? QStringLiteral("#c47d00") : QStringLiteral("#3a6ea5");
            const double x = xOf(i);
            svg += QStringLiteral("<g class=\"point%1\" data-step=\"%2\"><title>%2: %3%4%5</title>")
                       .arg(flagged ? QStringLiteral(" flagged") : QString(), esc(s.id), shown(e->value),
                            std::isfinite(e->ciLow) ? QStringLiteral(" [%1, %2]").arg(shown(e->ciLow), shown(e->ciHigh))
                                                    : QString(),
                            flagged ? QStringLiteral(" — ") + esc(e->flags.join(common::flagSeparator)) : QString());
            // Without both ends only the dot is drawn, as yOf cannot place a value that is not
            // finite.
            if (std::isfinite(e->ciLow) && std::isfinite(e->ciHigh))
                svg += QStringLiteral("<line x1=\"%1\" x2=\"%1\" y1=\"%2\" y2=\"%3\" stroke=\"%4\"/>")
                           .arg(coordinate(x), coordinate(yOf(e->ciLow)), coordinate(yOf(e->ciHigh)), colour);
            svg += QStringLiteral("<circle cx=\"%1\" cy=\"%2\" r=\"3\" fill=\"%3\"/>")
                       .arg(coordinate(x), coordinate(yOf(e->value)), colour);
            if (flagged)
                svg += QStringLiteral("<circle cx=\"%1\" cy=\"%2\" r=\"6\" fill=\"none\" stroke=\"%3\"/>")
                           .arg(coordinate(x), coordinate(yOf(e->value)), colour);
            // The frame is 560 wide, under 19 units per step beyond 30 steps, so ids are then left
            // to the hover titles.
            if (data.steps.size() <= 30)
                svg += QStringLiteral("<text x=\"%1\" y=\"%2\" text-anchor=\"middle\">%3</text>")
                           .arg(coordinate(x), coordinate(height - bottom + 14.0), esc(s.id));
            svg += QStringLiteral("</g>");
        }
        svg += QStringLiteral("</svg>");
        // Name and drawing go in through one arg call, which does not search inserted text again;
        // in chained calls a name holding "%2" would be taken for a placeholder.
        html += QStringLiteral(
                    "<h3>%1</h3><figure class=\"chart intervals\">%2<figcaption>%1 per saved step: value and 95 % interval."
                    "</figcaption></figure>")
                    .arg(esc(name), svg);
    }
    return html + QStringLiteral("</section>\n");
}

} // namespace report::diagnostics
