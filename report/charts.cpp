/*
 * Draws charts of a step, and of a parameter across steps, as SVG text by way of Qt Charts. A
 * chart method gathers points and their Range, builds series and axes, joins them in attach and
 * ends in render, which lays the chart out in a shared scene, adds error bars, paints it and
 * deletes it. Series and axes belong to the chart by then, so none of them may be used after
 * render. Layout needs Qt's event processing, hence a running QApplication.
 */
#include "report/charts.h"

#include "report/svgcompact.h"

#include <QApplication>
#include <QBuffer>
#include <QCategoryAxis>
#include <QChart>
#include <QDateTimeAxis>
#include <QGraphicsPathItem>
#include <QGraphicsScene>
#include <QLineSeries>
#include <QLogValueAxis>
#include <QPainter>
#include <QSet>
#include <QSvgGenerator>
#include <QValueAxis>

#include <algorithm>
#include <cmath>

namespace report {

namespace {

// The script in browsercharts.cpp has the same three colours, so a change here alone would make
// the two kinds of chart differ.
const QColor observedColour(0x1f, 0x4e, 0x99);
const QColor simulatedColour(0xd9, 0x5f, 0x02);
const QColor neutralColour(0x70, 0x70, 0x70);

// Least and greatest finite value seen.
struct Range {
    // Starting with the ends the wrong way round marks the range as empty and lets the first
    // finite value set both.
    double low = qInf(), high = -qInf();
    void add(double v)
    {
        if (std::isfinite(v)) {
            low = std::min(low, v);
            high = std::max(high, v);
        }
    }
    bool empty() const { return low > high; }
    // As seen; only a single value is widened, so that the axis has a span.
    std::pair<double, double> exact() const
    {
        if (empty() || low == high)
            return padded();
        return {low, high};
    }
    // Widened a little, and never of zero width, so points sit inside the frame.
    std::pair<double, double> padded() const
    {
        if (empty())
            return {0.0, 1.0};
        if (low == high) {
            // A single 50 becomes 45 to 55. A tenth of 0 would give no width, so 0 becomes -1 to
            // 1.
            const double d = low == 0.0 ? 1.0 : std::abs(low) * 0.1;
            return {low - d, high + d};
        }
        // Four percent of the span goes on either side: 10 to 20 becomes 9.6 to 20.4.
        const double d = (high - low) * 0.04;
        return {low - d, high + d};
    }
};

// Qt Charts lays out titles, labels and series names as rich text: every text
// given to it goes escaped, so that a name from the project shows as written.
QString asText(const QString& text)
{
    return text.toHtmlEscaped();
}

QChart* newChart()
{
    auto* chart = new QChart;
    // render paints after one round of events, so an animation could be caught unfinished.
    chart->setAnimationOptions(QChart::NoAnimation);
    chart->setBackgroundRoundness(0);
    chart->setBackgroundBrush(Qt::white);
    chart->setBackgroundPen(Qt::NoPen);
    chart->setDropShadowEnabled(false);
    chart->setMargins(QMargins(2, 2, 6, 2));
    chart->legend()->setVisible(false);
    return chart;
}

// Points as markers only: a line series without its line draws all its
// markers in one go, which renders far faster than a scatter series.
QLineSeries* pointSeries(const QString& name, const QColor& colour)
{
    auto* s = new QLineSeries;
    s->setName(asText(name));
    s->setPen(Qt::NoPen);
    // The colour is set after the pen, as setPen would replace it. Though no line is drawn, the
    // colour still serves the markers, and render reads it for the error bars.
    s->setColor(colour);
    s->setPointsVisible(true);
    s->setMarkerSize(3.0);
    return s;
}

QLineSeries* lineSeries(const QString& name, const QColor& colour, qreal width = 1.6)
{
    auto* s = new QLineSeries;
    s->setName(asText(name));
    QPen pen(colour);
    pen.setWidthF(width);
    s->setPen(pen);
    return s;
}

QFont chartFont(int pixels, bool bold = false)
{
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

void styleAxis(QAbstractAxis* axis)
{
    axis->setLabelsFont(chartFont(11));
    axis->setTitleFont(chartFont(11, true));
}

QValueAxis* valueAxis(const QString& title, std::pair<double, double> range)
{
    auto* axis = new QValueAxis;
    styleAxis(axis);
    axis->setTitleText(asText(title));
    axis->setRange(range.first, range.second);
    // This moves the ends outward to round tick values, so the range must be set first, and
    // whoever needs the final ends has to read them from the axis.
    axis->applyNiceNumbers();
    axis->setLabelFormat(QStringLiteral("%.4g"));
    return axis;
}

void attach(QChart* chart, QAbstractAxis* x, QAbstractAxis* y, const std::vector<QXYSeries*>& series)
{
    styleAxis(x);
    styleAxis(y);
    chart->addAxis(x, Qt::AlignBottom);
    chart->addAxis(y, Qt::AlignLeft);
    // A series can be attached to an axis only once both belong to the chart. Unattached, it would
    // not follow the axis's range.
    for (QXYSeries* s : series) {
        chart->addSeries(s);
        s->attachAxis(x);
        s->attachAxis(y);
    }
}

// The x axis of a step's data: numbers, dates, or row numbers.
QAbstractAxis* indexAxis(const Step& step, const Range& xs)
{
    const QString title = step.indexField.isEmpty() ? QStringLiteral("row") : step.indexField;
    // The exact range is enough here, as valueAxis rounds it outward. Row numbers are titled "row"
    // even if the step names an index field.
    if (step.indexKind != IndexKind::Date)
        return valueAxis(step.indexKind == IndexKind::RowNumber ? QStringLiteral("row") : title, xs.exact());
    auto* axis = new QDateTimeAxis;
    axis->setTitleText(asText(title));
    // A date axis is not rounded to nice numbers, so the padding is what keeps the points off the
    // frame.
    const auto [low, high] = xs.padded();
    axis->setRange(QDateTime::fromMSecsSinceEpoch(qint64(low), Qt::UTC),
                   QDateTime::fromMSecsSinceEpoch(qint64(high), Qt::UTC));
    // Dates are milliseconds since 1970 in UTC, and a day has 86400000 of them, so a remainder of
    // 0 means midnight. A single value at 06:00, with remainder 21600000, brings the time of day
    // into the labels of the whole axis.
    const bool wholeDays = std::all_of(step.observations.begin(), step.observations.end(), [](const Observation& o) {
        return std::isnan(o.x) || std::fmod(o.x, 86400000.0) == 0.0;
    });
    axis->setFormat(wholeDays ? QStringLiteral("yyyy-MM-dd") : QStringLiteral("yyyy-MM-dd hh:mm"));
    axis->setTickCount(5);
    return axis;
}

} // namespace

// The error bars of one series in data coordinates. The series is borrowed: it gives render the
// mapping and the colour, and must belong to the chart being drawn.
struct ChartRenderer::Bars {
    QXYSeries* series = nullptr;
    std::vector<std::array<double, 3>> points; // x, low, high
};

struct ChartRenderer::Scene {
    QGraphicsScene scene;
};

ChartRenderer::ChartRenderer()
    : m_scene(std::make_unique<Scene>())
{
}
// Defined here, where Scene is a complete type, because destroying m_scene needs its full
// definition.
ChartRenderer::~ChartRenderer() = default;

// Takes over the chart and deletes it, so the caller must not touch it, its series or its axes
// afterwards. The size serves both as pixels and as the units of the view box.
QString ChartRenderer::render(QChart* chart, int width, int height, const QString& label, const std::vector<Bars>& bars)
{
    QGraphicsScene& scene = m_scene->scene;
    scene.addItem(chart);
    chart->setGeometry(QRectF(0, 0, width, height));
    // The chart lays itself out on posted events.
    QApplication::processEvents();

    // Error bars: Qt Charts has none, so they are drawn in the chart's own
    // coordinates over its plot area, cut at its edges.
    const QRectF area = chart->plotArea();
    for (const Bars& b : bars) {
        QPainterPath path;
        for (const auto& [x, low, high] : b.points) {
            // The positions follow from the layout, so they can be asked for only after the events
            // above were processed.
            QPointF top = chart->mapToPosition(QPointF(x, high), b.series);
            QPointF bottom = chart->mapToPosition(QPointF(x, low), b.series);
            // Half a pixel of tolerance keeps a bar on the very edge from being lost to rounding.
            if (top.x() < area.left() - 0.5 || top.x() > area.right() + 0.5)
                continue;
            top.setY(std::clamp(top.y(), area.top(), area.bottom()));
            bottom.setY(std::clamp(bottom.y(), area.top(), area.bottom()));
            path.moveTo(top);
            path.lineTo(bottom);
        }
        // As a child of the chart, the item is painted and deleted along with it.
        auto* item = new QGraphicsPathItem(path, chart);
        QPen pen(b.series->color());
        pen.setWidthF(1.0);
        item->setPen(pen);
    }

    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    {
        // The painter and then the generator end with this block, which completes the SVG in the
        // buffer; it must not be read before that.
        QSvgGenerator generator;
        generator.setOutputDevice(&buffer);
        generator.setSize(QSize(width, height));
        generator.setViewBox(QRect(0, 0, width, height));
        QPainter painter(&generator);
        scene.render(&painter, QRectF(0, 0, width, height), QRectF(0, 0, width, height));
    }
    // The scene owns an added item. Removing the chart hands it back, so that it can be deleted
    // here and the scene is empty for the next one.
    scene.removeItem(chart);
    delete chart;
    // The counter rises before it is used: the first chart gets the prefix c1-, the second c2-,
    // and charts of one renderer do not share one.
    return compactSvg(buffer.data(), QStringLiteral("c%1-").arg(++m_count), label);
}

QString ChartRenderer::fit(const Step& step)
{
    QChart* chart = newChart();
    auto* observed = pointSeries(QStringLiteral("observed"), observedColour);
    auto* simulated = lineSeries(QStringLiteral("simulated"), simulatedColour);
    Range xs, ys;
    Bars bars {observed, {}};
    QList<QPointF> obs, sim;
    for (const Observation& o : step.observations) {
        // A row without an x has no place on the axis and is skipped. One that lacks just the
        // observed or the simulated value still gives the other.
        if (std::isnan(o.x))
            continue;
        xs.add(o.x);
        if (std::isfinite(o.observed)) {
            obs << QPointF(o.x, o.observed);
            ys.add(o.observed);
            if (std::isfinite(o.variance)) {
                // An observed 10 with a variance of 4 gives a bar from 8 to 12.
                const double sd = std::sqrt(o.variance);
                bars.points.push_back({o.x, o.observed - sd, o.observed + sd});
            }
        }
        if (std::isfinite(o.simulated)) {
            sim << QPointF(o.x, o.simulated);
            ys.add(o.simulated);
        }
    }
    // Error bars widen the frame, but no more than half the data's spread,
    // so one huge variance cannot flatten the rest.
    const double spread = ys.empty() ? 0.0 : ys.high - ys.low;
    for (const auto& [x, low, high] : bars.points) {
        ys.add(std::max(low, ys.low - 0.5 * spread));
        ys.add(std::min(high, ys.high + 0.5 * spread));
    }
    observed->replace(obs);
    simulated->replace(sim);
    // The legend speaks of the variance only if there is a bar to explain.
    if (!bars.points.empty())
        observed->setName(asText(QStringLiteral("observed ± √variance")));
    attach(chart, indexAxis(step, xs), valueAxis(step.observedField, ys.padded()), {simulated, observed});
    chart->legend()->setVisible(true);
    chart->legend()->setAlignment(Qt::AlignTop);
    chart->legend()->setFont(chartFont(12));
    std::vector<Bars> all;
    if (!bars.points.empty())
        all.push_back(std::move(bars));
    return render(chart, 640, 300, QStringLiteral("observed and simulated values of step %1").arg(step.id), all);
}

QString ChartRenderer::residuals(const Step& step)
{
    QChart* chart = newChart();
    auto* points = pointSeries(QStringLiteral("residual"), observedColour);
    auto* zero = lineSeries(QStringLiteral("zero"), neutralColour, 1.0);
    Range xs, ys;
    QList<QPointF> res;
    // Zero is counted in first so that the zero line lies within the frame even if the residuals
    // are all on one side: 3 to 5 gives -0.2 to 5.2 before rounding.
    ys.add(0.0);
    for (const Observation& o : step.observations) {
        if (std::isnan(o.x))
            continue;
        // The x counts even where the residual is missing, as in fit, so the two charts of a step
        // cover the same x range.
        xs.add(o.x);
        const double r = o.observed - o.simulated;
        // If either value is missing, the difference is not finite and gives no point.
        if (std::isfinite(r)) {
            res << QPointF(o.x, r);
            ys.add(r);
        }
    }
    QAbstractAxis* x = indexAxis(step, xs);
    double low = xs.padded().first, high = xs.padded().second;
    // The zero line should cross the whole plot, but the axis may have rounded its ends beyond the
    // data, so they are read back from it.
    if (auto* v = qobject_cast<QValueAxis*>(x)) {
        low = v->min();
        high = v->max();
    } else if (auto* d = qobject_cast<QDateTimeAxis*>(x)) {
        low = double(d->min().toMSecsSinceEpoch());
        high = double(d->max().toMSecsSinceEpoch());
    }
    zero->replace(QList<QPointF> {{low, 0.0}, {high, 0.0}});
    points->replace(res);
    attach(chart, x, valueAxis(QStringLiteral("residual"), ys.padded()), {zero, points});
    return render(chart, 640, 190, QStringLiteral("residuals of step %1").arg(step.id));
}

QString ChartRenderer::convergence(const Step& step)
{
    if (step.iterations.empty())
        return {};
    QChart* chart = newChart();
    auto* line = lineSeries(QStringLiteral("objective"), observedColour, 1.2);
    line->setPointsVisible(true);
    line->setMarkerSize(2.5);
    Range xs, ys;
    QList<QPointF> pts;
    bool positive = true;
    for (const IterationPoint& p : step.iterations) {
        if (!std::isfinite(p.objective))
            continue;
        pts << QPointF(p.iteration, p.objective);
        xs.add(p.iteration);
        ys.add(p.objective);
        // One objective at or below zero rules out the log scale, which has no place for it.
        positive = positive && p.objective > 0.0;
    }
    if (pts.isEmpty()) {
        // The line joins the chart in attach, which is not reached here, so both have to be
        // deleted separately.
        delete line;
        delete chart;
        return {};
    }
    line->replace(pts);
    QAbstractAxis* y = nullptr;
    // An objective that falls by orders of magnitude reads best on a log scale.
    if (positive && ys.high > 100.0 * ys.low) {
        auto* log = new QLogValueAxis;
        log->setBase(10.0);
        // A factor gives an even margin on a log axis where a sum would not: 0.5 to 60 becomes
        // about 0.33 to 90.
        log->setRange(ys.low / 1.5, ys.high * 1.5);
        log->setLabelFormat(QStringLiteral("%.3g"));
        log->setTitleText(asText(QStringLiteral("objective (log scale)")));
        y = log;
    } else {
        // An objective never below zero (a sum of squares, an RMSE) keeps its axis there too.
        auto range = ys.padded();
        // For 1 to 50 the padding alone would start the axis at -0.96; it is raised to 0.
        if (ys.low >= 0.0)
            range.first = std::max(range.first, 0.0);
        y = valueAxis(QStringLiteral("objective"), range);
    }
    auto* x = valueAxis(QStringLiteral("iteration"), xs.exact());
    x->setLabelFormat(QStringLiteral("%d"));
    attach(chart, x, y, {line});
    return render(chart, 480, 230, QStringLiteral("objective per iteration of step %1").arg(step.id));
}

// Draws one parameter's values by the place of their step, which counts from 1. Values from the
// last run and older ones go into separate series with their own bars, so that they differ in
// colour.
QString ChartRenderer::acrossSteps(const QString& parameter, const std::vector<StepValue>& values,
                                   const QStringList& stepIds)
{
    QChart* chart = newChart();
    auto* points = pointSeries(parameter, observedColour);
    auto* older = pointSeries(parameter + QStringLiteral(" (not from the last run)"), neutralColour);
    points->setMarkerSize(3.5);
    older->setMarkerSize(3.5);
    Range ys;
    Bars bars {points, {}}, olderBars {older, {}};
    QList<QPointF> pts, olderPts;
    for (const StepValue& v : values) {
        (v.fromLastRun ? pts : olderPts) << QPointF(v.position, v.value);
        ys.add(v.value);
        // An error of zero would make a bar without length, so it gives none, just like a missing
        // one.
        if (std::isfinite(v.error) && v.error > 0.0)
            (v.fromLastRun ? bars : olderBars).points.push_back({double(v.position), v.value - v.error, v.value + v.error});
    }
    const double spread = ys.empty() ? 0.0 : ys.high - ys.low;
    for (const Bars* b : {&bars, &olderBars}) {
        for (const auto& [x, low, high] : b->points) {
            ys.add(std::max(low, ys.low - 0.5 * spread));
            ys.add(std::min(high, ys.high + 0.5 * spread));
        }
    }
    points->replace(pts);
    older->replace(olderPts);
    const int count = int(stepIds.size());
    QAbstractAxis* x = nullptr;
    if (count <= 40) {
        // Few steps: each is named under its dot.
        auto* axis = new QCategoryAxis;
        axis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
        // The labels sit on 1 to count, so half a unit is left at either end: three steps run from
        // 0.5 to 3.5.
        axis->setRange(0.5, count + 0.5);
        // The axis keys its labels by text: a repeated or empty ID gets blanks added.
        QSet<QString> used;
        for (int i = 0; i < count; ++i) {
            QString label = stepIds[i];
            while (label.trimmed().isEmpty() || used.contains(label))
                label += QLatin1Char(' ');
            used.insert(label);
            axis->append(asText(label), i + 1);
        }
        axis->setGridLineVisible(false);
        if (count > 8)
            axis->setLabelsAngle(-60);
        axis->setTitleText(asText(QStringLiteral("step")));
        x = axis;
    } else {
        // Beyond 40 steps names would no longer fit under the dots, so the axis shows places as
        // numbers.
        auto* axis = valueAxis(QStringLiteral("step (its place in the summary)"), {1.0, double(count)});
        axis->setLabelFormat(QStringLiteral("%d"));
        x = axis;
    }
    std::vector<QXYSeries*> series {points};
    // An unused series has no chart to own it and is deleted here. Its bars are empty too, as they
    // are filled together with its points, so render gets no pointer to it.
    if (!olderPts.isEmpty())
        series.push_back(older);
    else
        delete older;
    attach(chart, x, valueAxis(parameter, ys.padded()), series);
    std::vector<Bars> all;
    for (Bars* b : {&bars, &olderBars})
        if (!b->points.empty())
            all.push_back(std::move(*b));
    // From 9 to 40 steps the names stand slanted and take more room below, hence the greater
    // height.
    return render(chart, 900, count > 8 && count <= 40 ? 330 : 280, QStringLiteral("%1 per step").arg(parameter), all);
}

} // namespace report
