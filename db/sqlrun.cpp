/*
 * Runs prepared statements and turns each failure into a database error with the engine's text, or
 * the driver's when the engine reports nothing useful.
 */
#include "db/sqlrun.h"

#include "db/dberror.h"

#include <QSqlError>

namespace db {

QString engineMessage(const QSqlError& error)
{
    const QString text = error.databaseText().trimmed();
    if (text.isEmpty() || text == QLatin1String("not an error"))
        return error.driverText().trimmed();
    return text;
}

void execPrepared(QSqlQuery& q, const QString& sql, const QVariantList& binds)
{
    if (!q.prepare(sql))
        throw dbError(engineMessage(q.lastError()));
    // By position: the first value goes to the first `?`.
    for (const QVariant& v : binds)
        q.addBindValue(v);
    if (!q.exec())
        throw dbError(engineMessage(q.lastError()));
}

} // namespace db
