/*
 * Writes a step's values as compact text into div elements and supplies the script that unpacks
 * them and draws with dygraphs. fitRows and convergence write the row format that the script's
 * rows function reads, so the two sides must change together. The residuals element carries no
 * rows: the script takes them from the fit chart in the same step-body element. The library and
 * its style sheet are read from the Qt resources.
 */
#include "report/browsercharts.h"

#include <QFile>

#include <cmath>

namespace report::browser {

namespace {

// Beyond this many observations in all, or this many steps, the steps' charts
// are drawn by the browser.
constexpr qsizetype maxSvgObservations = 20000;
constexpr size_t maxSvgSteps = 300;

// Four significant digits: finer than a chart's pixels.
QString drawn(double v)
{
    // A value of 1234.56 becomes 1235. A value that is not finite becomes an empty text, which the
    // script reads as null and leaves as a gap.
    return std::isfinite(v) ? QString::number(v, 'g', 4) : QString();
}

// Rows "x,observed,simulated,sd" joined by ';'. An empty x is the one before
// plus 1, an empty sd the one before; an empty observed or simulated value is
// missing, and "-" is no sd.
QString fitRows(const Step& step)
{
    QString rows;
    rows.reserve(qsizetype(step.observations.size()) * 16);
    // Not a number plus 1 equals nothing, so the first row has its x written out. With x 1, 2, 3,
    // observed 5, 6, 7, simulated 5.1, 6.2, 7.1 and a variance of 4 throughout, the result is
    // "1,5,5.1,2;,6,6.2,;,7,7.1,".
    double lastX = qQNaN();
    QString lastSd;
    for (const Observation& o : step.observations) {
        if (std::isnan(o.x))
            continue;
        if (!rows.isEmpty())
            rows += QLatin1Char(';');
        // Fifteen digits keep a date in milliseconds whole; the four used for the values could
        // move it by days.
        if (o.x != lastX + 1.0)
            rows += QString::number(o.x, 'g', 15);
        lastX = o.x;
        rows += QLatin1Char(',') + drawn(o.observed) + QLatin1Char(',') + drawn(o.simulated) + QLatin1Char(',');
        // A row without an observed value gets "-" as well, since there is no point to set a bar
        // on.
        const QString sd = std::isfinite(o.variance) && std::isfinite(o.observed) ? drawn(std::sqrt(o.variance))
                                                                                  : QStringLiteral("-");
        if (sd != lastSd)
            rows += sd;
        lastSd = sd;
    }
    return rows;
}

// `rows` empty: the rows of the step's fit chart.
QString element(const char* kind, const Step& step, const QString& rows, int width, int height)
{
    const QString x = step.indexField.isEmpty() || step.indexKind == IndexKind::RowNumber ? QStringLiteral("row")
                                                                                          : step.indexField;
    // The field names are escaped because they come from the project and end up inside quoted
    // attributes. One arg call fills the placeholders in a single pass, so a "%1" within a field
    // name stays as it is.
    return QStringLiteral(
               "<div class=\"drawn\" role=\"img\" data-chart=\"%1\" data-x=\"%2\" data-xlabel=\"%3\" data-ylabel=\"%4\""
               " style=\"width:%5px;height:%6px\"%7></div>")
        .arg(QLatin1String(kind), step.indexKind == IndexKind::Date ? QStringLiteral("date") : QStringLiteral("number"),
             x.toHtmlEscaped(), step.observedField.toHtmlEscaped(), QString::number(width), QString::number(height),
             rows.isEmpty() ? QString() : QStringLiteral(" data-rows=\"%1\"").arg(rows));
}

} // namespace

bool drawsStepCharts(const ProjectData& data)
{
    qsizetype observations = 0;
    for (const Step& s : data.steps)
        observations += qsizetype(s.observations.size());
    // The limits themselves still allow SVG: 300 steps with 20000 observations in all give false.
    return observations > maxSvgObservations || data.steps.size() > maxSvgSteps;
}

QString fit(const Step& step)
{
    return element("fit", step, fitRows(step), 640, 300);
}

QString residuals(const Step& step)
{
    return element("residuals", step, QString(), 640, 190);
}

QString convergence(const Step& step)
{
    // Rows hold two fields, iteration and objective. The iteration is written in full, so leaving
    // out one without a finite objective does not shift those after it.
    QString rows;
    for (const IterationPoint& p : step.iterations) {
        if (!std::isfinite(p.objective))
            continue;
        if (!rows.isEmpty())
            rows += QLatin1Char(';');
        rows += QString::number(p.iteration) + QLatin1Char(',') + drawn(p.objective);
    }
    if (rows.isEmpty())
        return {};
    return QStringLiteral(
               "<div class=\"drawn\" role=\"img\" data-chart=\"convergence\" data-x=\"number\" data-xlabel=\"iteration\""
               " data-ylabel=\"objective\" style=\"width:480px;height:230px\" data-rows=\"%1\"></div>")
        .arg(rows);
}

QString note()
{
    return QStringLiteral(
        " <span class=\"drawn-note\">Drawn by your browser from the values to four significant digits, as the"
        " project is too large for drawn-in charts; the tables hold the exact values.</span>");
}

QString style()
{
    QFile sheet(QStringLiteral(":/report/dygraph.min.css"));
    sheet.open(QIODevice::ReadOnly);
    // The added rule lets the elements, which have a fixed width in pixels, shrink on a narrow
    // page.
    return QString::fromUtf8(sheet.readAll()) + QStringLiteral(".drawn{max-width:100%;margin-bottom:.3em}");
}

// The code after the library runs at once and looks up the step elements then, so the script has
// to stand behind them in the page. A chart is drawn when its details element opens, and printing
// draws those still left. The mark in data-done keeps a chart from being drawn a second time.
QString script()
{
    QFile library(QStringLiteral(":/report/dygraph.min.js"));
    library.open(QIODevice::ReadOnly);
    // With customBars dygraphs takes low, middle and high for a point: an observed 5 with sd 2
    // goes in as 3, 5, 7, and a simulated value is given three times to have no bar. The objective
    // gets a log scale when its least value is above 0 and its greatest more than 100 times that,
    // so 0.5 to 60 does and 1 to 100 does not; ChartRenderer::convergence uses the same test.
    return QString::fromUtf8(library.readAll()) + QStringLiteral(R"(
(function(){
var blue='#1f4e99',orange='#d95f02',grey='#707070';
function num(t){return t===''?null:+t;}
function text(t){return String(t).replace(/&/g,'&amp;').replace(/</g,'&lt;').replace(/>/g,'&gt;');}
function rows(el){
  var out=[],x=null,sd=null,date=el.dataset.x==='date';
  var fit=el.closest('.step-body').querySelector('div.drawn[data-chart=fit]');
  var text=el.dataset.rows||(fit&&fit.dataset.rows)||'';
  if(text==='')return out;
  text.split(';').forEach(function(r){
    var f=r.split(',');
    x=f[0]===''?x+1:+f[0];
    if(f.length>3&&f[3]!=='')sd=f[3]==='-'?null:+f[3];
    out.push({x:date?new Date(x):x,o:num(f[1]),s:f.length>2?num(f[2]):null,sd:sd});
  });
  return out;
}
function draw(el){
  if(el.dataset.done)return;el.dataset.done='1';
  var kind=el.dataset.chart,r=rows(el),data,o={xlabel:el.dataset.xlabel,ylabel:el.dataset.ylabel,legend:'never',
    animatedZooms:false,axisLabelFontSize:11,drawPoints:true,pointSize:1.5};
  if(kind==='fit'){
    data=r.map(function(p){var e=p.sd||0;return [p.x,p.o===null?null:[p.o-e,p.o,p.o+e],p.s===null?null:[p.s,p.s,p.s]];});
    o.labels=['x','observed','simulated'];o.customBars=true;o.colors=[blue,orange];
    o.series={observed:{strokeWidth:0},simulated:{strokeWidth:1.6,drawPoints:false}};
  }else if(kind==='residuals'){
    data=r.filter(function(p){return p.o!==null&&p.s!==null;}).map(function(p){return [p.x,p.o-p.s,0];});
    o.labels=['x','residual','zero'];o.colors=[blue,grey];o.ylabel='residual';
    o.series={residual:{strokeWidth:0},zero:{strokeWidth:1,drawPoints:false}};
  }else{
    data=r.map(function(p){return [p.x,p.o];});
    var ys=data.map(function(p){return p[1];}),lo=Math.min.apply(null,ys),hi=Math.max.apply(null,ys);
    o.labels=['iteration','objective'];o.colors=[blue];o.strokeWidth=1.2;
    if(lo>0&&hi>100*lo){o.logscale=true;o.ylabel='objective (log scale)';}
    else if(lo>=0)o.valueRange=[0,null];
  }
  if(!data.length){el.textContent='no values to draw';return;}
  // The library puts its axis labels and title into innerHTML: names from the
  // project go as text. It escapes the series labels itself, in the legend.
  ['title','xlabel','ylabel','y2label'].forEach(function(k){if(k in o)o[k]=text(o[k]);});
  new Dygraph(el,data,o);
}
function drawIn(root){root.querySelectorAll('div.drawn').forEach(draw);}
document.querySelectorAll('details.step').forEach(function(d){
  d.addEventListener('toggle',function(){if(d.open)drawIn(d);});
  if(d.open)drawIn(d);
});
addEventListener('beforeprint',function(){drawIn(document);});
})();
)");
}

} // namespace report::browser
