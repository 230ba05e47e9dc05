/*
 * Builds two select statements: the caller's table name is quoted as an identifier, the fixed
 * masterInt name is not.
 */
#include "run/selection.h"

#include "db/connection.h"
#include "project/names.h"

namespace run {

QString masterTableStatement(const QString& table)
{
    return QStringLiteral("select * from ") + db::quoteIdentifier(table);
}

QString masterIntStatement()
{
    return QStringLiteral("select * from ") + project::names::masterInt;
}

} // namespace run
