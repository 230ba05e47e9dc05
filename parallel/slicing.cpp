#include "parallel/slicing.h"

#include "db/connection.h"
#include "db/names.h"
#include "parallel/sqlitefile.h"

#include <algorithm>

namespace parallel {

QList<RunRow> readRunRows(SqliteFile& project, const QString& masterTable, const QString& controlField)
{
    // The window's own messages for a missing master table or master_int.
    if (!project.hasTable(masterTable))
        throw db::DbError(QStringLiteral("master table missing in DB"));
    if (!project.hasTable(db::names::masterInt))
        throw db::DbError(QStringLiteral("master_int missing in DB"));
    if (!project.hasTable(db::names::parmInt))
        throw db::DbError(QStringLiteral("parm_int missing in DB"));
    const QStringList columns = project.columns(masterTable);
    const auto has = [&](const QStringList& list, const QString& name) {
        return list.contains(name, Qt::CaseInsensitive);
    };
    if (!has(columns, controlField))
        throw db::DbError(QStringLiteral("the control field %1 is no field of the master table %2").arg(controlField, masterTable));
    if (!has(columns, db::names::state))
        throw db::DbError(QStringLiteral("the master table %1 has no field state").arg(masterTable));
    if (!has(project.columns(db::names::masterInt), controlField))
        throw db::DbError(QStringLiteral("master_int has no field %1").arg(controlField));

    // "*" keeps the plan of the sequential run's plain select (a table scan in
    // rowid order): a narrower column list could be served by an index, in its order.
    Statement q(project, QStringLiteral("SELECT rowid, %1, %2 > -99, * FROM %3")
                             .arg(db::quoteIdentifier(controlField), db::quoteIdentifier(db::names::state),
                                  db::quoteIdentifier(masterTable)));
    QList<RunRow> rows;
    while (q.step()) {
        if (q.integer(2) != 0)
            rows.append({q.integer(0), q.text(1)});
    }
    return rows;
}

QList<QList<int>> sliceRows(int rows, int wanted)
{
    const int n = std::min(rows, std::max(wanted, 1));
    QList<QList<int>> slices(std::max(n, 0));
    for (int i = 0; i < rows; ++i)
        slices[i % n].append(i);
    return slices;
}

} // namespace parallel
