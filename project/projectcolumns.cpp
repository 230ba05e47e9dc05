/*
 * Holds the column lists a run relies on and compares them with what a database really has.
 * runColumns builds its table entries from the shared staged and treatment lists, missingColumns
 * checks such entries through a callback that gives a table's columns, and missingColumnsMessage
 * joins the findings into a sentence.
 */
#include "project/projectcolumns.h"

#include "project/names.h"

namespace project {

namespace n = names;

QStringList stagedColumns()
{
    return {n::fname, n::pname, n::minimum, n::maximum, n::ival, n::step, n::selection, n::alias};
}

QStringList treatmentColumns()
{
    return {n::trtmntId, n::trtmnt, n::state};
}

QList<TableColumns> runColumns(const QString& masterTable, const QString& controlField)
{
    const QStringList master = QStringList {controlField} + treatmentColumns()
        + QStringList {n::restab, n::condition, n::obsField, n::modField};
    return {
        {masterTable, master, {n::varField, n::idxField, n::errfunc}},
        {n::masterInt, stagedColumns() + QStringList {n::avalMaster, n::error, controlField}, {}},
        {n::parmInt, stagedColumns() + QStringList {n::aval, n::error}, {}},
    };
}

QStringList missingColumns(const QList<TableColumns>& tables,
                           const std::function<QStringList(const QString& table)>& columnsOf)
{
    QStringList missing;
    // The optional columns are not looked at, so lacking one is not reported.
    for (const TableColumns& t : tables) {
        const QStringList present = columnsOf(t.table);
        // Going on to the next table here spares an absent one a further finding for each required
        // column.
        if (present.isEmpty()) {
            missing << QStringLiteral("%1 missing in DB").arg(t.table);
            continue;
        }
        QStringList named; // a control field that is also a column of the list is named once
        for (const QString& column : t.required) {
            if (!present.contains(column, Qt::CaseInsensitive) && !named.contains(column, Qt::CaseInsensitive)) {
                missing << QStringLiteral("%1: column %2 missing").arg(t.table, column);
                named << column;
            }
        }
    }
    return missing;
}

QString missingColumnsMessage(const QStringList& missing)
{
    if (missing.isEmpty())
        return QString();
    // Two findings come out as "a: column X missing; b missing in DB."
    return missing.join(QStringLiteral("; ")) + QLatin1Char('.');
}

} // namespace project
