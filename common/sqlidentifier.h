#pragma once

#include <QString>

namespace common {

// Quotes a table or field name as an SQL identifier ("name", with inner quotes doubled).
QString quoteIdentifier(const QString& name);

} // namespace common
