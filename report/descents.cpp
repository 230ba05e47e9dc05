/*
 * Writes one HTML table row per descent, with small helpers that turn numbers into cell text and
 * put a dash where there is no usable number.
 */
#include "report/descents.h"

#include <cmath>

namespace report {

namespace {

QString figure(double value)
{
    return std::isfinite(value) ? QString::number(value, 'g', 6) : QStringLiteral("–");
}

// Zero is a real count and prints as 0; a negative one becomes a dash.
QString count(qint64 value)
{
    return value >= 0 ? QString::number(value) : QStringLiteral("–");
}

// A descent that came to an earlier one's path stopped there, short of a minimum.
QString ended(const Descent& d)
{
    // With an end objective of 12.5 and follows at 2 the cell reads "12.5, stopped on start 2's
    // path".
    if (d.follows <= 0)
        return figure(d.objectiveEnd);
    return QStringLiteral("%1, stopped on start %2's path").arg(figure(d.objectiveEnd)).arg(d.follows);
}

} // namespace

QString descentsTable(const Step& step)
{
    if (step.descents.empty())
        return QString();
    QString html = QStringLiteral(
        "<table class=\"descents\"><caption>Descents of the fit</caption><thead><tr><th>start</th><th>from</th>"
        "<th>objective at start</th><th>objective at end</th><th>model runs</th><th>iterations</th><th>kept</th>"
        "</tr></thead><tbody>");
    // Only the origin is free text and needs escaping; the other cells are numbers or fixed words.
    for (const Descent& d : step.descents)
        html += QStringLiteral("<tr%1><td>%2</td><td>%3</td><td>%4</td><td>%5</td><td>%6</td><td>%7</td><td>%8</td></tr>")
                    .arg(d.chosen ? QStringLiteral(" class=\"chosen\"") : QString(), QString::number(d.start),
                         d.origin.toHtmlEscaped(), figure(d.objectiveStart), ended(d), count(d.modelRuns),
                         count(d.iterations), d.chosen ? QStringLiteral("yes") : QString());
    return html + QStringLiteral("</tbody></table>");
}

} // namespace report
