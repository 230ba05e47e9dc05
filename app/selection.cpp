/*
 * Builds the two select statements that TForm2 opens, quoting the table name the user chose.
 */
#include "app/selection.h"

#include "db/connection.h"
#include "project/names.h"

namespace app {

QString masterTableStatement(const QString& table)
{
    return QStringLiteral("select * from ") + db::quoteIdentifier(table);
}

QString masterIntStatement()
{
    return QStringLiteral("select * from ") + project::names::masterInt;
}

} // namespace app
