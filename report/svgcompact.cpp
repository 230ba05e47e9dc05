/*
 * Rewrites an SVG drawing as a smaller one. compactSvg walks the XML once, keeps a stack of groups
 * with their inherited attributes, and hands each drawing it keeps to Writer together with its
 * group's style. Writer replaces the nesting by a flat run of groups, starting a new one only when
 * the style changes, and joins line segments that meet. Definitions are gathered apart and put in
 * front of the drawings. The attribute helpers run in a fixed order: defaults are dropped first,
 * then numbers are rounded, then plain shifts are shortened.
 */
#include "report/svgcompact.h"

#include <QHash>
#include <QSet>
#include <QXmlStreamReader>

#include <charconv>
#include <cctype>

#include <cmath>
#include <map>
#include <vector>

namespace report {

namespace {

using Attributes = std::map<QString, QString>;

// An element that is neither listed here nor handled by name in compactSvg is left out along with
// its children.
const QStringList drawingElements = {QStringLiteral("path"),   QStringLiteral("polyline"), QStringLiteral("polygon"),
                                     QStringLiteral("circle"), QStringLiteral("ellipse"),  QStringLiteral("rect"),
                                     QStringLiteral("line"),   QStringLiteral("text")};

// Attributes whose numbers are coordinates, rounded to a tenth of a pixel.
bool isGeometry(QStringView name)
{
    // stroke-width and the opacities are not in the set, so they keep their precision: a width of
    // 0.25 must not turn into 0.3.
    static const QSet<QString> names = {
        QStringLiteral("d"),  QStringLiteral("points"), QStringLiteral("x"),      QStringLiteral("y"),
        QStringLiteral("cx"), QStringLiteral("cy"),     QStringLiteral("r"),      QStringLiteral("rx"),
        QStringLiteral("ry"), QStringLiteral("width"),  QStringLiteral("height"), QStringLiteral("x1"),
        QStringLiteral("y1"), QStringLiteral("x2"),     QStringLiteral("y2"),     QStringLiteral("transform")};
    return names.contains(name.toString());
}

// Values the browser takes anyway.
bool isDefault(QStringView name, QStringView value)
{
    static const QHash<QString, QString> defaults = {{QStringLiteral("stroke-opacity"), QStringLiteral("1")},
                                                     {QStringLiteral("fill-opacity"), QStringLiteral("1")},
                                                     {QStringLiteral("vector-effect"), QStringLiteral("none")},
                                                     {QStringLiteral("font-weight"), QStringLiteral("400")},
                                                     {QStringLiteral("font-style"), QStringLiteral("normal")},
                                                     {QStringLiteral("transform"), QStringLiteral("matrix(1,0,0,1,0,0)")},
                                                     // set once on the svg element
                                                     {QStringLiteral("stroke-linecap"), QStringLiteral("square")},
                                                     {QStringLiteral("stroke-linejoin"), QStringLiteral("bevel")}};
    // The text must match exactly: an opacity written 1.0 stays in. The test sees the value before
    // rounding, so a shift of 0.01 is kept and ends up as translate(0,0).
    const auto it = defaults.constFind(name.toString());
    return it != defaults.constEnd() && *it == value;
}

// A tenth of a pixel is finer than any screen or printer shows.
void appendRounded(QString& out, double v)
{
    // The sign is taken after rounding, so -0.04 becomes 0 and not -0, while -0.26 gives -3 tenths
    // and is written -0.3.
    long long tenths = std::llround(v * 10.0);
    if (tenths < 0) {
        out += u'-';
        tenths = -tenths;
    }
    out += QString::number(tenths / 10);
    if (tenths % 10) {
        out += u'.';
        out += QChar(u'0' + int(tenths % 10));
    }
}

// Rewrites the numbers inside a value and copies all between them, so that path commands and
// separators survive: M10.04,20.06 becomes M10,20.1.
QString roundNumbers(QStringView value)
{
    QString out;
    out.reserve(value.size());
    // from_chars works on bytes and ignores the locale, so the decimal sign is a point everywhere.
    // The array must outlive p and end, which point into it.
    const QByteArray latin = value.toLatin1();
    const char* p = latin.constData();
    const char* end = p + latin.size();
    while (p < end) {
        // A sign or a point starts a number only when a digit or a point follows; a lone one is
        // copied as text.
        const bool startsNumber = std::isdigit(uchar(*p))
            || ((*p == '-' || *p == '.') && p + 1 < end && (std::isdigit(uchar(p[1])) || p[1] == '.'));
        if (!startsNumber) {
            out += QLatin1Char(*p++);
            continue;
        }
        double v = 0.0;
        const auto [next, ec] = std::from_chars(p, end, v);
        // Something like "-." passes the test above but is no number. Copying one character moves
        // p on, so the loop cannot hang here.
        if (ec != std::errc() || next == p) {
            out += QLatin1Char(*p++);
            continue;
        }
        // Below 1e15 ten times the value still fits a long long; anything larger is copied as it
        // was written.
        if (std::isfinite(v) && std::abs(v) < 1e15)
            appendRounded(out, v);
        else
            out += QLatin1StringView(p, next - p);
        p = next;
    }
    return out;
}

// Expects a value that has been rounded already: matrix(1,0,0,1,12.3,5.1) becomes
// translate(12.3,5.1), the closing bracket coming from the old text. A matrix that scales or turns
// is returned unchanged.
QString matrixToTranslate(const QString& t)
{
    // QSvgGenerator writes every transform as a matrix; most are plain shifts.
    static const QString head = QStringLiteral("matrix(1,0,0,1,");
    if (t.startsWith(head) && t.endsWith(u')'))
        return QStringLiteral("translate(") + t.mid(head.size());
    return t;
}

// Each attribute brings its own leading space, so the result can follow a tag name directly. The
// map is sorted by name, so equal attributes give equal strings, which the style comparison in
// Writer::draw relies on.
QString serialize(const Attributes& a)
{
    QString s;
    for (const auto& [name, value] : a)
        s += QLatin1Char(' ') + name + QStringLiteral("=\"") + value.toHtmlEscaped() + QLatin1Char('"');
    return s;
}

// Builds the body of the output. Drawings must come in document order, since later ones paint over
// earlier ones, and finish must come last because a polyline may still be waiting to be written.
class Writer {
public:
    Writer(const QString& prefix)
        : m_prefix(prefix)
    {
    }

    // References get the same prefix that compactSvg puts on the ids: url(#clip1) with prefix a-
    // becomes url(#a-clip1).
    QString ids(QString value) const
    {
        if (value.contains(QLatin1String("url(#")))
            value.replace(QLatin1String("url(#"), QStringLiteral("url(#") + m_prefix);
        return value;
    }

    // The group style a drawing element inherits; font settings only matter to text.
    QString styleKey(const Attributes& group, bool isText) const
    {
        Attributes kept;
        for (const auto& [name, value] : group) {
            if (!isText && name.startsWith(QLatin1String("font-")))
                continue;
            kept[name] = value;
        }
        return serialize(kept);
    }

    void draw(const QString& element, const QString& style, Attributes own, const QString& content)
    {
        // The waiting polyline belongs to the old style, so it has to be written before the group
        // changes.
        if (style != m_style) {
            flushLine();
            if (!m_style.isNull())
                m_out += QStringLiteral("</g>");
            m_out += QStringLiteral("<g") + style + QLatin1Char('>');
            m_style = style;
        }
        // Joining is limited to polylines with just points and fill, as those are the two
        // attributes flushLine writes; any other would be lost.
        if (element == QLatin1String("polyline") && own.size() == 2 && own.count(QStringLiteral("points"))
            && own.count(QStringLiteral("fill"))) {
            // Qt Charts draws a line series as one segment per call: join them.
            const QStringList pts = own[QStringLiteral("points")].split(u' ', Qt::SkipEmptyParts);
            // The points are compared as rounded text: after "0,0 10,5" comes "10,5 20,3", and the
            // line grows to "0,0 10,5 20,3" with the shared point kept once.
            if (!pts.isEmpty() && !m_line.isEmpty() && m_line.last() == pts.first()
                && m_lineFill == own[QStringLiteral("fill")]) {
                m_line.append(pts.mid(1));
                return;
            }
            // This segment does not continue the last one, so that one is written and this one
            // waits for a successor.
            flushLine();
            m_line = pts;
            m_lineFill = own[QStringLiteral("fill")];
            return;
        }
        // Keeps the painting order: the waiting line came before this element.
        flushLine();
        m_out += QLatin1Char('<') + element + serialize(own);
        // Null content marks a shape without text, which is closed in its own tag.
        if (content.isNull())
            m_out += QStringLiteral("/>");
        else
            m_out += QLatin1Char('>') + content.toHtmlEscaped() + QStringLiteral("</") + element + QLatin1Char('>');
    }

    void raw(const QString& text)
    {
        flushLine();
        m_out += text;
    }

    QString finish()
    {
        flushLine();
        if (!m_style.isNull())
            m_out += QStringLiteral("</g>");
        return m_out;
    }

private:
    // Does nothing when no line waits, so callers need not check first. A polyline without points
    // is dropped this way too.
    void flushLine()
    {
        if (m_line.isEmpty())
            return;
        m_out += QStringLiteral("<polyline fill=\"%1\" points=\"%2\"/>").arg(m_lineFill.toHtmlEscaped(), m_line.join(u' '));
        m_line.clear();
    }

    QString m_prefix, m_out, m_style, m_lineFill;
    // Points of the polyline not yet written; empty when none waits. m_lineFill counts only while
    // this holds points.
    QStringList m_line;
};

} // namespace

QString compactSvg(const QByteArray& svg, const QString& idPrefix, const QString& ariaLabel)
{
    QXmlStreamReader xml(svg);
    Writer out(idPrefix);
    // Per open group: its attributes merged with its parents', and the style
    // strings its drawings get (font settings only matter to text).
    struct Group {
        Attributes attributes;
        QString style, textStyle, fill, stroke;
    };
    // The bottom entry stands for drawings outside any g and is never popped, so groups.back() is
    // valid throughout.
    std::vector<Group> groups {Group {}};
    QString viewBox;
    int skipDepth = 0; // inside title or desc
    bool inDefs = false;
    QString defs;

    auto attributesOf = [&](const QXmlStreamAttributes& list, bool geometry) {
        Attributes a;
        for (const QXmlStreamAttribute& attr : list) {
            // A default is left out before anything is rewritten, so it never reaches a group's
            // style or an element's tag.
            if (isDefault(attr.qualifiedName(), attr.value()))
                continue;
            const QString name = attr.qualifiedName().toString();
            QString value = attr.value().toString();
            if (name == QLatin1String("id")) {
                value = idPrefix + value;
            } else if (name == QLatin1String("font-family")) {
                value = QStringLiteral("sans-serif");
            } else {
                if (geometry && isGeometry(name))
                    value = roundNumbers(value);
                if (name == QLatin1String("transform"))
                    value = matrixToTranslate(value);
                value = out.ids(value);
            }
            a[name] = value;
        }
        return a;
    };

    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            const QString name = xml.name().toString();
            // Counts nesting, so that elements inside a title or desc are skipped as well; the
            // matching end tags bring it back to 0.
            if (skipDepth > 0 || name == QLatin1String("title") || name == QLatin1String("desc")) {
                ++skipDepth;
                continue;
            }
            if (name == QLatin1String("svg")) {
                viewBox = xml.attributes().value(QLatin1String("viewBox")).toString();
                continue;
            }
            if (name == QLatin1String("defs")) {
                inDefs = true;
                continue;
            }
            if (inDefs) {
                // Gradients and clip paths: kept as they are, with their ids made unique.
                defs += QLatin1Char('<') + name + serialize(attributesOf(xml.attributes(), true)) + QLatin1Char('>');
                continue;
            }
            if (name == QLatin1String("g")) {
                // Starts from a copy of the parent's attributes and lets the group's own replace
                // those of the same name. The output has no nested groups, so each style must hold
                // all that is inherited.
                Group g {groups.back().attributes, {}, {}, {}, {}};
                for (auto& [k, v] : attributesOf(xml.attributes(), true))
                    g.attributes[k] = v;
                g.style = out.styleKey(g.attributes, false);
                g.textStyle = out.styleKey(g.attributes, true);
                g.fill = g.attributes[QStringLiteral("fill")];
                g.stroke = g.attributes[QStringLiteral("stroke")];
                groups.push_back(std::move(g));
                continue;
            }
            if (!drawingElements.contains(name)) {
                xml.skipCurrentElement(); // images and the like: nothing a chart needs
                continue;
            }
            Attributes own = attributesOf(xml.attributes(), true);
            const bool isText = name == QLatin1String("text");
            QString content;
            if (isText) {
                // Reads past the end tag, so the loop sees no end element for a text. Markup
                // inside it, such as tspan, is reduced to its characters.
                content = xml.readElementText(QXmlStreamReader::IncludeChildElements);
                // The family comes with the group's text style, where it has been set to
                // sans-serif too.
                own.erase(QStringLiteral("font-family"));
            }
            const Group& group = groups.back();
            const QString fill = own.count(QStringLiteral("fill")) ? own[QStringLiteral("fill")] : group.fill;
            const QString stroke = own.count(QStringLiteral("stroke")) ? own[QStringLiteral("stroke")] : group.stroke;
            // Drops shapes that paint nothing. Both values must be given as none, by the element
            // or its group; a missing one does not count.
            if (!isText && fill == QLatin1String("none") && stroke == QLatin1String("none")) {
                xml.skipCurrentElement();
                continue;
            }
            out.draw(name, isText ? group.textStyle : group.style, own, isText ? content : QString());
        } else if (token == QXmlStreamReader::EndElement) {
            const QString name = xml.name().toString();
            if (skipDepth > 0) {
                --skipDepth;
            } else if (name == QLatin1String("defs")) {
                inDefs = false;
            } else if (inDefs) {
                // Start and end tags are written separately here, so an empty element comes out as
                // an open and close pair.
                defs += QStringLiteral("</") + name + QLatin1Char('>');
            } else if (name == QLatin1String("g") && groups.size() > 1) {
                groups.pop_back();
            }
        }
    }
    // A broken document gives an empty string rather than half a chart, and so does one without a
    // viewBox, from which the size is taken.
    if (xml.hasError() || viewBox.isEmpty())
        return {};
    const QStringList box = viewBox.split(u' ', Qt::SkipEmptyParts);
    QString head = QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"%1\"").arg(viewBox.toHtmlEscaped());
    // The third and fourth numbers are the size: "0 0 640 480" gives width 640 and height 480.
    // With another count of parts the size is left out.
    if (box.size() == 4)
        head += QStringLiteral(" width=\"%1\" height=\"%2\"").arg(box[2], box[3]);
    // These two stroke settings must agree with the ones isDefault drops, or lines would change
    // their ends and corners.
    head += QStringLiteral(" role=\"img\" aria-label=\"%1\" stroke-linecap=\"square\" stroke-linejoin=\"bevel\">")
                .arg(ariaLabel.toHtmlEscaped());
    if (!defs.isEmpty())
        head += QStringLiteral("<defs>") + defs + QStringLiteral("</defs>");
    return head + out.finish() + QStringLiteral("</svg>");
}

} // namespace report
