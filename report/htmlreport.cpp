/*
 * Turns a ProjectData into one HTML page and puts it in place of the output file. makeReport()
 * reads the project, writeReport() opens the replacing file, and writeHtml() streams the sections
 * through Html in page order: summary, one collapsible block per step, parameters across steps,
 * intervals. A step's position in data.steps, counted from 1, ties the parts together, because the
 * summary links to anchors that writeStep() creates. Project text goes through esc() before it
 * enters markup here, while figure() expects ready markup. Html has to be flushed before the file
 * is committed.
 */
#include "report/htmlreport.h"

#include "report/browsercharts.h"
#include "report/charts.h"
#include "report/descents.h"
#include "report/diagnostics.h"
#include "report/reportprogram.h"

#include "common/safefile.h"
#include "project/runtables.h"

#include <QFileInfo>

#include <cmath>
#include <map>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace report {

namespace {

QString esc(const QString& text)
{
    return text.toHtmlEscaped();
}

// Shown with six significant digits; the exact value rides along for hover and parsing.
QString numberCell(const char* cls, double v)
{
    // NaN stands for a missing value and becomes a dash without data-value, so a script reading
    // that attribute finds nothing to parse.
    if (std::isnan(v))
        return QStringLiteral("<td class=\"%1 none\">–</td>").arg(QLatin1String(cls));
    // Seventeen significant digits are enough to get the same double back. For 2/3 the attribute
    // holds 0.66666666666666663 and the cell shows 0.666667.
    return QStringLiteral("<td class=\"%1\" data-value=\"%2\" title=\"%2\">%3</td>")
        .arg(QLatin1String(cls), QString::number(v, 'g', 17), QString::number(v, 'g', 6));
}

QString shortNumber(double v)
{
    return std::isnan(v) ? QStringLiteral("–") : QString::number(v, 'g', 6);
}

QString when(const QDateTime& t)
{
    // An invalid time, such as a missing end, becomes a dash. Valid ones are converted to UTC
    // first, so the fixed 'UTC' suffix is true whatever zone the value carried.
    return t.isValid() ? t.toUTC().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss 'UTC'")) : QStringLiteral("–");
}

QString status(const Step& s)
{
    // The order of the tests matters: a saved record counts as saved even without an end time, and
    // an unsaved one is "failed" only if it has an end. Without a record, skipped() decides
    // between the last two words.
    if (s.record.present) {
        if (s.record.saved)
            return QStringLiteral("saved");
        return s.record.ended.isValid() ? QStringLiteral("failed") : QStringLiteral("did not end");
    }
    return s.skipped() ? QStringLiteral("skipped") : QStringLiteral("no record");
}

QString statusClass(const Step& s)
{
    // Spaces would split the class attribute into several classes, so "did not end" becomes
    // "did-not-end", the name the style sheet colours. The words come from status() alone, which
    // is why callers insert the result without esc().
    QString st = status(s);
    return st.replace(QLatin1Char(' '), QLatin1Char('-'));
}

// The cell classes named here are the ones writeSummary() and writeParameters() give to their
// cells, so a renamed class has to change in both places. content-visibility lets the browser put
// off laying out step bodies that are out of view, with 900px as a first guess at their height;
// the print rules switch that off so that whole bodies are laid out.
const char* const styleSheet = R"(
:root{--ink:#1d2330;--muted:#5b6475;--line:#d5d9e0;--bad:#a8201a;--ok:#1f6f3a;--warn:#8a5a00;--bg:#fff}
*{box-sizing:border-box}
body{font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;color:var(--ink);background:var(--bg);margin:0 auto;max-width:1000px;padding:1.2em}
h1{font-size:1.6em;margin:.2em 0}h2{font-size:1.3em;border-bottom:2px solid var(--line);padding-bottom:.2em;margin-top:1.6em}h3{font-size:1.05em;margin:1.2em 0 .4em}
code{font-family:ui-monospace,"DejaVu Sans Mono",Consolas,monospace;font-size:.92em}
.meta{color:var(--muted)}
table{border-collapse:collapse;margin:.5em 0;font-variant-numeric:tabular-nums}
th,td{border:1px solid var(--line);padding:.2em .5em;text-align:left;vertical-align:top}
th{background:#f1f3f6}
td.value,td.error,td.minimum,td.maximum,td.start,td.objective,td.runs,td.iterations,td.workers,td.seconds{text-align:right}
.counts{display:flex;flex-wrap:wrap;gap:.5em 1.5em;padding:0;list-style:none}
.counts li{border:1px solid var(--line);border-radius:4px;padding:.3em .7em}
.counts b{font-size:1.2em}
.saved{color:var(--ok)}.failed,.did-not-end,.problem{color:var(--bad)}.skipped{color:var(--muted)}
.flag{color:var(--warn);font-weight:600}
td.warn{color:var(--warn);font-weight:600}
details.step{border:1px solid var(--line);border-radius:4px;margin:.4em 0;padding:0 .8em}
details.step>summary{cursor:pointer;padding:.45em 0;font-weight:600}
details.step>summary .info{font-weight:400;color:var(--muted)}
details.step[open]>summary{border-bottom:1px solid var(--line);margin-bottom:.5em}
.step-body{content-visibility:auto;contain-intrinsic-size:auto 900px}
figure{margin:.6em 0}
figure svg{max-width:100%;height:auto;display:block}
figcaption{color:var(--muted);font-size:.9em}
.notes{color:var(--warn);margin:.3em 0}
.controls{margin:.5em 0}
@media print{
 body{max-width:none;padding:0;font-size:11pt}
 .controls,nav{display:none}
 details.step{border:none;padding:0;break-before:page}
 details.step>summary{list-style:none}
 figure,table{break-inside:avoid}
 .step-body{content-visibility:visible}
}
)";

// Closed sections are opened for printing and closed again after it.
const char* const script = R"(
(function(){var opened=[];
addEventListener('beforeprint',function(){document.querySelectorAll('details:not([open])').forEach(function(d){d.open=true;opened.push(d);});});
addEventListener('afterprint',function(){opened.forEach(function(d){d.open=false;});opened=[];});
document.querySelectorAll('button[data-open]').forEach(function(b){b.addEventListener('click',function(){var o=b.dataset.open==='1';document.querySelectorAll('details.step').forEach(function(d){d.open=o;});});});
})();
)";

// Collects text and hands it to the file as UTF-8 in large pieces. It keeps a reference, so the
// file must outlive it, and it has no destructor that writes: whatever is still buffered at the
// end needs an explicit flush().
class Html {
public:
    explicit Html(common::ReplacingFile& file)
        : m_file(file)
    {
    }
    Html& operator<<(const QString& s)
    {
        m_buffer += s;
        // The shift binds tighter than the comparison, so the limit is 65536 UTF-16 units. The
        // test follows a complete append, so the buffer may exceed the limit by one piece, and a
        // string is never divided between two writes.
        if (m_buffer.size() > 1 << 16)
            flush();
        return *this;
    }
    // The literals in this code hold characters such as – and ±, so they are decoded as UTF-8 and
    // not as Latin-1.
    Html& operator<<(const char* s) { return *this << QString::fromUtf8(s); }
    void flush()
    {
        m_file.write(m_buffer.toUtf8());
        m_buffer.clear();
    }

private:
    common::ReplacingFile& m_file;
    QString m_buffer;
};

void writeSummary(Html& out, const ProjectData& data)
{
    // Each list below goes through data.steps by index rather than by iterator, because i + 1 is
    // the number in the "step-N" anchor that the entry links to.
    out << "<section id=\"summary\"><h2>Summary</h2>";
    const RunSummary& run = data.lastRun;
    if (run.present) {
        // All five texts go into one arg() call, which replaces the markers in a single pass. With
        // chained calls, a run id containing "%2" would itself be taken for a marker. Each
        // optional part brings its own leading comma, so an empty outcome or host leaves no stray
        // punctuation.
        out << QStringLiteral("<p>Last run <code>%1</code>: started %2, ended %3%4%5.</p>")
                   .arg(esc(run.runId), when(run.started),
                        run.ended.isValid() ? when(run.ended)
                                            : QStringLiteral("– (still running, or stopped without a record)"),
                        run.outcome.isEmpty()
                            ? QString()
                            : QStringLiteral(", <span class=\"outcome\">%1</span>").arg(esc(run.outcome)),
                        run.host.isEmpty() ? QString() : QStringLiteral(", on %1").arg(esc(run.host)));
    } else {
        out << "<p class=\"meta\">The project holds no step records (its steps were run before they were kept, "
               "for example in a converted Access project): the fits and parameters below are what the project holds now.</p>";
    }
    out << "<ul class=\"counts\">";
    out << QStringLiteral("<li>steps <b data-count=\"steps\">%1</b></li>").arg(data.steps.size());
    // The counts of the run cover every step it recorded, while the step count covers the steps in
    // this report. With the report narrowed to one step, it can read "steps 1" beside "run in the
    // last run 12".
    if (run.present) {
        out << QStringLiteral("<li>run in the last run <b data-count=\"run\">%1</b></li>").arg(run.run);
        out << QStringLiteral("<li class=\"saved\">saved <b data-count=\"saved\">%1</b></li>").arg(run.saved);
        out << QStringLiteral("<li class=\"failed\">failed <b data-count=\"failed\">%1</b></li>").arg(run.failed);
    }
    out << QStringLiteral("<li class=\"skipped\">skipped <b data-count=\"skipped\">%1</b></li>").arg(data.skipped());
    out << "</ul>";

    // Set at the first match, so the heading and the opening tag are written once, and not at all
    // when nothing matches. The two lists that follow work the same way.
    bool anyFailed = false;
    for (size_t i = 0; i < data.steps.size(); ++i) {
        const Step& s = data.steps[i];
        // Looks at each step's own latest record, which may belong to an earlier run than the one
        // counted above, so this list can be longer than the failed count. Steps that did not end
        // are listed too.
        if (!s.record.present || s.record.saved)
            continue;
        if (!anyFailed)
            out << "<h3>Failed steps</h3><ul class=\"failed-steps\">";
        anyFailed = true;
        // A record without a reason shows its status word instead, so the entry reads "failed" or
        // "did not end" and not an empty text.
        out << QStringLiteral("<li data-step=\"%1\"><a href=\"#step-%2\">%1</a>: <span class=\"reason\">%3</span></li>")
                   .arg(esc(s.id), QString::number(i + 1), esc(s.record.reason.isEmpty() ? status(s) : s.record.reason));
    }
    if (anyFailed)
        out << "</ul>";
    // Saved as fits, but the search did not reach its end.
    bool anyAtLimit = false;
    for (size_t i = 0; i < data.steps.size(); ++i) {
        const Step& s = data.steps[i];
        // Unsaved steps are passed over even if they stopped at the limit, since the list of
        // failed steps already holds them.
        if (!s.record.present || !s.record.saved || s.record.stopReason != project::stopIterationLimit)
            continue;
        if (!anyAtLimit)
            out << "<h3>Steps stopped at the iteration limit</h3><ul class=\"iteration-limit-steps\">";
        anyAtLimit = true;
        out << QStringLiteral("<li data-step=\"%1\"><a href=\"#step-%2\">%1</a>: saved, but the search stopped at the "
                              "iteration limit (NX=) before it converged</li>")
                   .arg(esc(s.id), QString::number(i + 1));
    }
    if (anyAtLimit)
        out << "</ul>";
    out << diagnostics::flaggedSteps(data);

    bool anyProblem = false;
    for (size_t i = 0; i < data.steps.size(); ++i) {
        const Step& s = data.steps[i];
        // dataProblem is independent of the record: a step can be saved and still have no rows to
        // plot, so it may appear here as well as in a list above.
        if (s.dataProblem.isEmpty())
            continue;
        if (!anyProblem)
            out << "<h3>Steps whose fit cannot be shown</h3><ul class=\"problem-steps\">";
        anyProblem = true;
        out << QStringLiteral("<li data-step=\"%1\"><a href=\"#step-%2\">%1</a>: <span class=\"reason\">%3</span></li>")
                   .arg(esc(s.id), QString::number(i + 1), esc(s.dataProblem));
    }
    if (anyProblem)
        out << "</ul>";
    if (!data.parameterProblem.isEmpty())
        out << QStringLiteral("<p class=\"problem\">No parameters: %1.</p>").arg(esc(data.parameterProblem));

    out << "<h3>Steps</h3><table class=\"steps\"><thead><tr><th>#</th><th>step</th><th>treatment</th><th>status</th>"
           "<th>objective</th><th>model runs</th><th>iterations</th><th>workers</th><th>time (s)</th><th>failed runs</th>"
           "<th>retried runs</th><th>stopped</th><th>reason</th></tr></thead><tbody>";
    for (size_t i = 0; i < data.steps.size(); ++i) {
        const Step& s = data.steps[i];
        const StepRecord& r = s.record;
        // The position is used twice, as the visible number and in the link, so the row leads to
        // the matching block in the step section.
        out << QStringLiteral(
                   "<tr data-step=\"%1\"><td>%2</td><td><a href=\"#step-%2\">%1</a></td><td>%3</td><td class=\"%4\">%5</td>")
                   .arg(esc(s.id), QString::number(i + 1), esc(s.treatment), statusClass(s), esc(status(s)));
        // Counts use -1 for "not recorded" and NaN does the same for the objective and the time.
        // Zero is a real value and is printed: failedRuns of 0 shows 0, and -1 shows a dash. The
        // cells have to follow the order of the header cells above.
        out << numberCell("objective", r.objective)
            << QStringLiteral("<td class=\"runs\">%1</td><td class=\"iterations\">%2</td><td class=\"workers\">%3</td>")
                   .arg(r.modelRuns >= 0 ? QString::number(r.modelRuns) : QStringLiteral("–"),
                        r.iterations >= 0 ? QString::number(r.iterations) : QStringLiteral("–"),
                        r.workers >= 0 ? QString::number(r.workers) : QStringLiteral("–"))
            << QStringLiteral("<td class=\"seconds\">%1</td>")
                   .arg(std::isnan(r.seconds()) ? QStringLiteral("–") : QString::number(r.seconds(), 'f', 1))
            << QStringLiteral("<td class=\"runs\">%1</td><td class=\"runs\">%2</td><td class=\"stop%3\">%4</td>")
                   .arg(r.failedRuns >= 0 ? QString::number(r.failedRuns) : QStringLiteral("–"),
                        r.retriedRuns >= 0 ? QString::number(r.retriedRuns) : QStringLiteral("–"),
                        r.stopReason == project::stopIterationLimit ? QStringLiteral(" warn") : QString(),
                        r.stopReason.isEmpty() ? QStringLiteral("–") : esc(r.stopReason))
            << QStringLiteral("<td class=\"reason\">%1</td></tr>").arg(esc(r.present && !r.saved ? r.reason : QString()));
    }
    out << "</tbody></table></section>";
}

void writeParameters(Html& out, const Step& s)
{
    if (s.parameters.empty()) {
        out << "<p class=\"meta\">No parameters in master_int for this step.</p>";
        return;
    }
    // Nine columns are written here and diagnostics adds its own after them. The header and the
    // rows below have to change together, and parameterHeader() has to match parameterCells().
    out << "<table class=\"parameters\"><thead><tr><th>parameter</th><th>alias</th><th>value</th><th>±</th>"
           "<th>standard error</th><th>minimum</th><th>maximum</th><th>start</th><th>note</th>"
        << diagnostics::parameterHeader() << "</tr></thead><tbody>";
    for (const Parameter& p : s.parameters) {
        // The note is markup and goes into the cell unescaped, so it is built from fixed words and
        // formatted numbers alone. The first part is one of four states, tested in order, and a
        // prior is added after it, giving for example "held fixed; prior 2 ± 0.5".
        QString note;
        if (p.fixed())
            note = QStringLiteral("held fixed");
        else if (p.atBound() < 0)
            note = QStringLiteral("<span class=\"flag at-bound\">at the lower bound</span>");
        else if (p.atBound() > 0)
            note = QStringLiteral("<span class=\"flag at-bound\">at the upper bound</span>");
        else if (std::isnan(p.value))
            note = QStringLiteral("no value");
        // What was known beforehand, beside what the fit made of it.
        if (std::isfinite(p.prior) && std::isfinite(p.priorSd))
            note += (note.isEmpty() ? QString() : QStringLiteral("; "))
                + QStringLiteral("<span class=\"prior\">prior %1 ± %2%3</span>")
                      .arg(shortNumber(p.prior), shortNumber(p.priorSd),
                           p.logScale ? QStringLiteral(" (sd in log10)") : QString());
        // The label is written both as data-parameter and as the visible text, so a script can
        // find a row without reading its cells.
        out << QStringLiteral("<tr data-parameter=\"%1\"><td>%1</td><td>%2</td>").arg(esc(p.label), esc(p.alias))
            << numberCell("value", p.value) << "<td>±</td>" << numberCell("error", p.error)
            << numberCell("minimum", p.minimum) << numberCell("maximum", p.maximum) << numberCell("start", p.start)
            << QStringLiteral("<td>%1</td>").arg(note) << diagnostics::parameterCells(s, p) << "</tr>";
    }
    out << "</tbody></table>";
}

QString figure(const QString& cls, const QString& svg, const QString& caption)
{
    // Inserts all three arguments as they are, so callers escape names in the caption beforehand.
    // The single arg() call also keeps percent signs within the SVG or the caption from being
    // taken for markers.
    return QStringLiteral("<figure class=\"chart %1\">%2<figcaption>%3</figcaption></figure>").arg(cls, svg, caption);
}

// `inBrowser`: the charts are drawn by the browser (a large project).
void writeStep(Html& out, ChartRenderer& charts, const Step& s, size_t position, bool inBrowser)
{
    // Added to the captions of the charts further down. It is empty when the charts are embedded
    // as SVG, so the captions can append it without a test.
    const QString drawnNote = inBrowser ? browser::note() : QString();
    // Built from escaped pieces, with the treatment put in front: a step with treatment N1 and
    // objective 12.345678 reads "N1 · saved · objective 12.3457". It is inserted below without
    // another esc(), which would turn the span for a missing fit into visible text.
    QString info = esc(status(s));
    if (!s.treatment.isEmpty())
        info = esc(s.treatment) + QStringLiteral(" · ") + info;
    if (std::isfinite(s.record.objective))
        info += QStringLiteral(" · objective %1").arg(shortNumber(s.record.objective));
    if (!s.dataProblem.isEmpty())
        info += QStringLiteral(" · <span class=\"problem\">no fit to show</span>");
    // The id has to stay "step-" plus the one-based position, because the summary links to it. The
    // details and div elements opened here are closed by the last statement of the function, so a
    // return in between would leave the page nested wrongly.
    out << QStringLiteral(
               "<details class=\"step %1\" id=\"step-%2\" data-step=\"%3\"><summary>%3 <span class=\"info\">%4</span></summary><div class=\"step-body\">")
               .arg(statusClass(s), QString::number(position), esc(s.id), info);

    // Gathered first and joined afterwards, so the separators are right whichever facts are
    // missing, and no empty paragraph appears when all are.
    QStringList facts;
    if (!s.resultTable.isEmpty())
        facts << QStringLiteral("result table <code>%1</code>").arg(esc(s.resultTable));
    if (!s.condition.trimmed().isEmpty())
        facts << QStringLiteral("condition <code>%1</code>").arg(esc(s.condition));
    if (!s.errorFunction.isEmpty())
        facts << QStringLiteral("error function %1").arg(esc(s.errorFunction));
    if (!facts.isEmpty())
        out << QStringLiteral("<p class=\"meta\">%1</p>").arg(facts.join(QStringLiteral("; ")));
    if (s.record.present && !s.record.saved)
        out << QStringLiteral("<p class=\"problem\">Not saved in run <code>%1</code>: %2.</p>")
                   .arg(esc(s.record.runId), esc(s.record.reason));

    // Decides only about the fit and residual charts. Convergence, parameters and diagnostics
    // follow in either case, since they do not depend on the rows of the result table.
    if (!s.dataProblem.isEmpty()) {
        out << QStringLiteral("<p class=\"problem data-problem\">No fit to show: %1.</p>").arg(esc(s.dataProblem));
    } else {
        for (const QString& n : s.dataNotes)
            out << QStringLiteral("<p class=\"notes\">Note: %1.</p>").arg(esc(n));
        // Without an index field the points are numbered by row, and the axis is called "row" in
        // both captions. It is escaped here once, so the captions use it directly.
        const QString x = esc(s.indexField.isEmpty() ? QStringLiteral("row") : s.indexField);
        out << figure(
            QStringLiteral("fit"), inBrowser ? browser::fit(s) : charts.fit(s),
            QStringLiteral("Observed %1 (points%2) and simulated %3 (line) against %4.")
                    .arg(esc(s.observedField),
                         s.varianceField.isEmpty() ? QString() : QStringLiteral(", bars ± √") + esc(s.varianceField),
                         esc(s.modelledField), x)
                + drawnNote);
        // A missing observed or simulated value is NaN and makes the difference NaN, so one test
        // covers both. A row without a place on the x axis cannot be drawn and does not count
        // either.
        const bool anyResidual = std::any_of(s.observations.begin(), s.observations.end(), [](const Observation& o) {
            return std::isfinite(o.observed - o.simulated) && !std::isnan(o.x);
        });
        if (anyResidual)
            out << figure(QStringLiteral("residuals"), inBrowser ? browser::residuals(s) : charts.residuals(s),
                          QStringLiteral("Residuals (observed − simulated) against %1.").arg(x) + drawnNote);
        else
            out << "<p class=\"notes\">No residuals: no row holds both an observed and a simulated value.</p>";
    }
    // An empty result means there is nothing to draw, and the figure is left out together with its
    // caption.
    const QString conv = inBrowser ? browser::convergence(s) : charts.convergence(s);
    if (!conv.isEmpty())
        out << figure(QStringLiteral("convergence"), conv,
                      QStringLiteral("Objective per iteration in run <code>%1</code>.").arg(esc(s.record.runId))
                          + drawnNote);
    writeParameters(out, s);
    out << diagnostics::stepSection(s) << descentsTable(s) << "</div></details>\n";
}

// A value the last run saved; without step records every value counts as current.
bool fromLastRun(const ProjectData& data, const Step& s)
{
    // Decides which points are drawn as older ones. If the last run is B and a step's latest
    // record is a saved one from run A, its value counts as older; the same goes for a step that
    // run B tried but did not save.
    return !data.lastRun.present || (s.record.present && s.record.saved && s.record.runId == data.lastRun.runId);
}

void writeAcrossSteps(Html& out, ChartRenderer& charts, const ProjectData& data)
{
    out << "<section id=\"across\"><h2>Across steps</h2>";
    // Parameters in the order they first appear; held fixed everywhere: only listed.
    std::vector<QString> order;
    // Both maps sort by label, so the order of first appearance is kept in the vector above.
    // fitted also marks which labels have been met, and values gets an entry for each finite value
    // of a free parameter.
    std::map<QString, std::vector<StepValue>> values;
    std::map<QString, bool> fitted;
    QStringList ids;
    for (size_t i = 0; i < data.steps.size(); ++i) {
        ids << data.steps[i].id;
        for (const Parameter& p : data.steps[i].parameters) {
            if (!fitted.count(p.label)) {
                order.push_back(p.label);
                fitted[p.label] = false;
            }
            // One step that leaves the parameter free is enough. Fixed in step 1 and free in step
            // 3, it counts as fitted, but the next test lets only the value from step 3 into the
            // chart.
            fitted[p.label] = fitted[p.label] || !p.fixed();
            // The position counts from 1, as in the anchors, while ids collects the step names in
            // the same order for the chart.
            if (!p.fixed() && std::isfinite(p.value))
                values[p.label].push_back({int(i + 1), p.value, p.error, fromLastRun(data, data.steps[i])});
        }
    }
    QStringList fixed;
    bool any = false;
    for (const QString& label : order) {
        // Fixed in each step that has it, so there is nothing to plot; the name is kept for the
        // sentence at the end of the section.
        if (!fitted[label]) {
            fixed << esc(label);
            continue;
        }
        // For a fitted parameter without a finite value in any step, this lookup creates an empty
        // vector, which the next test reports. References into a std::map stay valid when other
        // entries are added.
        const auto& v = values[label];
        if (v.empty()) {
            out << QStringLiteral("<p class=\"meta\">%1: no step holds a value.</p>").arg(esc(label));
            continue;
        }
        any = true;
        // The sentence about grey points joins the caption only if the chart has such points.
        const bool anyOlder = std::any_of(v.begin(), v.end(), [](const StepValue& sv) { return !sv.fromLastRun; });
        // These charts come from the ChartRenderer even when the browser draws those of the steps.
        out << QStringLiteral("<h3>%1</h3>").arg(esc(label))
            << figure(QStringLiteral("across"), charts.acrossSteps(label, v, ids),
                      QStringLiteral("%1 per step: fitted value ± standard error.%2")
                          .arg(esc(label),
                               anyOlder ? QStringLiteral(" <span class=\"older\">Grey: values not from the last run"
                                                         " (the step was skipped, failed or not reached; its earlier"
                                                         " values are shown).</span>")
                                        : QString()));
    }
    if (!any && fixed.isEmpty())
        out << "<p class=\"meta\">No fitted parameters.</p>";
    if (!fixed.isEmpty())
        out << QStringLiteral("<p class=\"meta\">Held fixed in every step: %1.</p>").arg(fixed.join(QStringLiteral(", ")));
    out << "</section>\n";
}

void writeHtml(common::ReplacingFile& file, const ProjectData& data)
{
    Html out(file);
    ChartRenderer charts;
    const QString project = QFileInfo(data.databasePath).fileName();
    // Asked once for the whole project, because the style, the charts of every step and the script
    // at the end have to agree on who draws.
    const bool inBrowser = browser::drawsStepCharts(data);
    // The charset comes first in the head, since browsers look for it only near the start of a
    // file and the text holds characters beyond ASCII. The style sheet is streamed and not passed
    // to arg(), so its percent signs stay as they are.
    out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">" << reportMark
        << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        << QStringLiteral("<title>Calibration report: %1</title>").arg(esc(project)) << "<style>" << styleSheet
        << diagnostics::styleSheet() << (inBrowser ? browser::style() : QString()) << "</style></head><body>\n"
        << "<header><h1>Calibration report</h1>"
        << QStringLiteral(
               "<p class=\"meta\">Project <code>%1</code>, master table <code>%2</code>, control field <code>%3</code>. Made %4.</p>")
               .arg(esc(QFileInfo(data.databasePath).absoluteFilePath()), esc(data.masterTable), esc(data.controlField),
                    when(data.readAt))
        << "</header><nav><a href=\"#summary\">Summary</a> · <a href=\"#steps\">Steps</a> · <a href=\"#across\">Across steps</a> · <a href=\"#intervals\">Intervals</a></nav>\n";
    writeSummary(out, data);
    out << "<section id=\"steps\"><h2>Steps</h2><p class=\"controls\"><button type=\"button\" data-open=\"1\">Open all</button> "
           "<button type=\"button\" data-open=\"0\">Close all</button></p>\n";
    for (size_t i = 0; i < data.steps.size(); ++i)
        writeStep(out, charts, data.steps[i], i + 1, inBrowser);
    out << "</section>\n";
    writeAcrossSteps(out, charts, data);
    out << diagnostics::intervalsAcrossSteps(data);
    // Stands after the sections because it attaches its click handlers to the buttons that exist
    // when it runs. In the head it would find none.
    out << "<script>" << script << "</script>";
    if (inBrowser)
        out << "<script>" << browser::script() << "</script>";
    out << "</body></html>\n";
    // Writes what is left below the buffer limit. Without it the end of the page would be missing
    // from the file that writeReport() commits.
    out.flush();
}

} // namespace

void writeReport(const ProjectData& data, const QString& outputPath)
{
#ifdef __GLIBC__
    // The SVG writer makes and frees many large buffers; without this, glibc
    // hands memory back to the system after each and the charts draw 3x slower.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    // The two values are 256 MiB of free memory kept before trimming and 64 MiB added each time
    // the heap grows. They apply to the whole process and stay in force after the report is
    // written.
    mallopt(M_TOP_PAD, 64 << 20);
#endif
    try {
        // A fresh file renamed over OUT=: never written through a link, never half written.
        common::ReplacingFile file(outputPath);
        // The order is fixed: writeHtml() flushes its last text before it returns, and commit()
        // then puts the new file in place. An exception in between skips the commit.
        writeHtml(file, data);
        file.commit();
    } catch (const common::Error& e) {
        // Errors that are not about writing the file go on unchanged. The others are thrown again
        // with the path the user gave, in front of the bare reason.
        if (!e.fileNotWritten())
            throw;
        throw common::Error(QStringLiteral("cannot write %1: %2").arg(outputPath, e.reason()));
    }
}

void makeReport(const ReadOptions& options, const QString& outputPath)
{
    // A slip of the keys must not write HTML over the project.
    const QFileInfo out(outputPath), project(options.databasePath);
    // Canonical paths resolve links and ".." parts, so another spelling of the same file is
    // caught. For a file that does not exist the canonical path is empty, hence the two exists()
    // tests: without them, two missing files would compare as equal.
    if (out.exists() && project.exists() && out.canonicalFilePath() == project.canonicalFilePath())
        throw common::Error(QStringLiteral("OUT=%1 names the project database").arg(outputPath));
    // The project is read completely before writeReport() opens the output, so a failed read
    // leaves an earlier report as it was.
    writeReport(readProject(options), outputPath);
}

} // namespace report
