#pragma once

#include <QByteArray>
#include <QString>

namespace report {

// Rewrites an SVG document from QSvgGenerator into a compact element for
// inline use in HTML: one group per change of style instead of one per
// painter state, numbers rounded to a tenth of a pixel, joined line
// segments, no empty groups, ids prefixed with `idPrefix` so that many
// charts can share one page. Every text and attribute value is escaped anew.
// Returns an empty string when the input is no well-formed SVG.
QString compactSvg(const QByteArray& svg, const QString& idPrefix, const QString& ariaLabel);

} // namespace report
