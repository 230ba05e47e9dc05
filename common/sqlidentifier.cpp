/*
 * Quotes a name for SQL, doubling inner quotes: a"b becomes "a""b".
 */
#include "common/sqlidentifier.h"

namespace common {

QString quoteIdentifier(const QString& name)
{
    QString quoted = name;
    quoted.replace(u'"', QStringLiteral("\"\""));
    return u'"' + quoted + u'"';
}

} // namespace common
