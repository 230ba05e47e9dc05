#include "svgcompact.h"

#include <QXmlStreamReader>

#include <cmath>
#include <map>
#include <vector>

namespace report {

namespace {

using Attributes = std::map<QString, QString>;

const QStringList drawingElements = {
    QStringLiteral("path"), QStringLiteral("polyline"), QStringLiteral("polygon"), QStringLiteral("circle"),
    QStringLiteral("ellipse"), QStringLiteral("rect"), QStringLiteral("line"), QStringLiteral("text")};

// Attributes whose numbers are coordinates, rounded to a tenth of a pixel.
bool isGeometry(const QString& name)
{
    static const QStringList names = {
        QStringLiteral("d"), QStringLiteral("points"), QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("cx"),
        QStringLiteral("cy"), QStringLiteral("r"), QStringLiteral("rx"), QStringLiteral("ry"), QStringLiteral("width"),
        QStringLiteral("height"), QStringLiteral("x1"), QStringLiteral("y1"), QStringLiteral("x2"), QStringLiteral("y2"),
        QStringLiteral("transform")};
    return names.contains(name);
}

// Values the browser takes anyway.
bool isDefault(const QString& name, const QString& value)
{
    static const Attributes defaults = {
        {QStringLiteral("stroke-opacity"), QStringLiteral("1")}, {QStringLiteral("fill-opacity"), QStringLiteral("1")},
        {QStringLiteral("vector-effect"), QStringLiteral("none")}, {QStringLiteral("font-weight"), QStringLiteral("400")},
        {QStringLiteral("font-style"), QStringLiteral("normal")}, {QStringLiteral("transform"), QStringLiteral("matrix(1,0,0,1,0,0)")},
        // set once on the svg element
        {QStringLiteral("stroke-linecap"), QStringLiteral("square")}, {QStringLiteral("stroke-linejoin"), QStringLiteral("bevel")}};
    const auto it = defaults.find(name);
    return it != defaults.end() && it->second == value;
}

QString roundNumbers(const QString& value)
{
    QString out;
    out.reserve(value.size());
    const QChar* p = value.constData();
    const QChar* end = p + value.size();
    while (p < end) {
        const bool startsNumber = p->isDigit() || ((*p == u'-' || *p == u'.') && p + 1 < end && (p[1].isDigit() || p[1] == u'.'));
        if (!startsNumber) {
            out += *p++;
            continue;
        }
        const QChar* q = p + 1;
        while (q < end && (q->isDigit() || *q == u'.' || *q == u'e' || *q == u'E' || ((*q == u'-' || *q == u'+') && (q[-1] == u'e' || q[-1] == u'E'))))
            ++q;
        bool ok = false;
        const double v = QStringView(p, q - p).toDouble(&ok);
        if (ok) {
            const double r = std::round(v * 10.0) / 10.0;
            out += QString::number(r == 0.0 ? 0.0 : r, 'f', r == std::trunc(r) ? 0 : 1);
        } else {
            out += QStringView(p, q - p);
        }
        p = q;
    }
    return out;
}

QString matrixToTranslate(const QString& t)
{
    // QSvgGenerator writes every transform as a matrix; most are plain shifts.
    static const QString head = QStringLiteral("matrix(1,0,0,1,");
    if (t.startsWith(head) && t.endsWith(u')'))
        return QStringLiteral("translate(") + t.mid(head.size());
    return t;
}

QString serialize(const Attributes& a)
{
    QString s;
    for (const auto& [name, value] : a)
        s += QLatin1Char(' ') + name + QStringLiteral("=\"") + value.toHtmlEscaped() + QLatin1Char('"');
    return s;
}

class Writer {
public:
    Writer(const QString& prefix) : m_prefix(prefix) {}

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
        if (style != m_style) {
            flushLine();
            if (!m_style.isNull())
                m_out += QStringLiteral("</g>");
            m_out += QStringLiteral("<g") + style + QLatin1Char('>');
            m_style = style;
        }
        if (element == QLatin1String("polyline") && own.size() == 2 && own.count(QStringLiteral("points"))
            && own.count(QStringLiteral("fill"))) {
            // Qt Charts draws a line series as one segment per call: join them.
            const QStringList pts = own[QStringLiteral("points")].split(u' ', Qt::SkipEmptyParts);
            if (!pts.isEmpty() && !m_line.isEmpty() && m_line.last() == pts.first() && m_lineFill == own[QStringLiteral("fill")]) {
                m_line.append(pts.mid(1));
                return;
            }
            flushLine();
            m_line = pts;
            m_lineFill = own[QStringLiteral("fill")];
            return;
        }
        flushLine();
        m_out += QLatin1Char('<') + element + serialize(own);
        if (content.isNull())
            m_out += QStringLiteral("/>");
        else
            m_out += QLatin1Char('>') + content.toHtmlEscaped() + QStringLiteral("</") + element + QLatin1Char('>');
    }

    void raw(const QString& text) { flushLine(); m_out += text; }

    QString finish()
    {
        flushLine();
        if (!m_style.isNull())
            m_out += QStringLiteral("</g>");
        return m_out;
    }

private:
    void flushLine()
    {
        if (m_line.isEmpty())
            return;
        m_out += QStringLiteral("<polyline fill=\"%1\" points=\"%2\"/>").arg(m_lineFill.toHtmlEscaped(), m_line.join(u' '));
        m_line.clear();
    }

    QString m_prefix, m_out, m_style, m_lineFill;
    QStringList m_line;
};

} // namespace

QString compactSvg(const QByteArray& svg, const QString& idPrefix, const QString& ariaLabel)
{
    QXmlStreamReader xml(svg);
    Writer out(idPrefix);
    std::vector<Attributes> groups{Attributes{}};
    QString viewBox;
    int skipDepth = 0;     // inside title or desc
    bool inDefs = false;
    QString defs;

    auto attributesOf = [&](const QXmlStreamAttributes& list, bool geometry) {
        Attributes a;
        for (const QXmlStreamAttribute& attr : list) {
            const QString name = attr.qualifiedName().toString();
            QString value = attr.value().toString();
            if (isDefault(name, value))
                continue;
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
                Attributes merged = groups.back();
                for (auto& [k, v] : attributesOf(xml.attributes(), true))
                    merged[k] = v;
                groups.push_back(std::move(merged));
                continue;
            }
            if (!drawingElements.contains(name)) {
                xml.skipCurrentElement();   // images and the like: nothing a chart needs
                continue;
            }
            Attributes own = attributesOf(xml.attributes(), true);
            const bool isText = name == QLatin1String("text");
            QString content;
            if (isText) {
                content = xml.readElementText(QXmlStreamReader::IncludeChildElements);
                own.erase(QStringLiteral("font-family"));
            }
            Attributes group = groups.back();
            const QString fill = own.count(QStringLiteral("fill")) ? own[QStringLiteral("fill")] : group[QStringLiteral("fill")];
            const QString stroke = own.count(QStringLiteral("stroke")) ? own[QStringLiteral("stroke")] : group[QStringLiteral("stroke")];
            if (!isText && fill == QLatin1String("none") && stroke == QLatin1String("none")) {
                xml.skipCurrentElement();
                continue;
            }
            out.draw(name, out.styleKey(group, isText), own, isText ? content : QString());
        } else if (token == QXmlStreamReader::EndElement) {
            const QString name = xml.name().toString();
            if (skipDepth > 0) {
                --skipDepth;
            } else if (name == QLatin1String("defs")) {
                inDefs = false;
            } else if (inDefs) {
                defs += QStringLiteral("</") + name + QLatin1Char('>');
            } else if (name == QLatin1String("g") && groups.size() > 1) {
                groups.pop_back();
            }
        }
    }
    if (xml.hasError() || viewBox.isEmpty())
        return {};
    const QStringList box = viewBox.split(u' ', Qt::SkipEmptyParts);
    QString head = QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"%1\"").arg(viewBox.toHtmlEscaped());
    if (box.size() == 4)
        head += QStringLiteral(" width=\"%1\" height=\"%2\"").arg(box[2], box[3]);
    head += QStringLiteral(" role=\"img\" aria-label=\"%1\" stroke-linecap=\"square\" stroke-linejoin=\"bevel\">").arg(ariaLabel.toHtmlEscaped());
    if (!defs.isEmpty())
        head += QStringLiteral("<defs>") + defs + QStringLiteral("</defs>");
    return head + out.finish() + QStringLiteral("</svg>");
}

} // namespace report
