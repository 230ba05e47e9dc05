#pragma once

#include <QString>
#include <QtGlobal>

// Conversions of single Access field values into what the SQLite project
// stores. Kept apart from the file reading so that the rules can be tested
// with values the sample files do not hold.
namespace importer {

// An Access date (days since 1899-12-30; before that the whole days count
// back while the fraction still counts forward) as "YYYY-MM-DD HH:MM:SS",
// with ".zzz" only when there are milliseconds. This is the form SQLite's own
// date functions write, so converted dates compare with theirs. Empty when
// the value is outside the years 1 to 9999.
QString accessDateText(double days);

// A Currency value (a 64-bit count of ten-thousandths) as exact decimal text
// without trailing zeros, e.g. "-12.5", "3".
QString moneyText(qint64 tenThousandths);

// A Decimal value as stored by Jet 4 (17 bytes: sign byte, then the 128-bit
// magnitude as four little-endian 32-bit words, most significant word first)
// with `scale` digits after the point, as exact decimal text.
QString numericText(const unsigned char* bytes17, int scale);

// True when the decimal text, stored as a double, reads back as the same
// number (the shortest text of the double equals it): REAL then loses nothing.
bool decimalFitsReal(const QString& text);

// A Single widened to a double by its shortest round-trip decimal, so that
// 0.1f becomes 0.1 (what Access shows) rather than 0.100000001490116.
double singleAsDouble(float value);

} // namespace importer
