/*
 * Compares the optional parameter columns of master_int and parm_int and produces the SQL that
 * closes the gap, along with a log line about it. Both the statements and the log line rest on
 * missingOptionColumns, so for the same two lists they speak of the same columns in the same
 * order. No database is touched here: column lists come in and text goes out, and running the
 * statements is left to the caller.
 */
#include "project/parametercolumns.h"

#include "common/sqlidentifier.h"
#include "project/names.h"

namespace project {

namespace {

QString columnType(const QString& column)
{
    // The comparison regards case, which works because the names come from parameterOptionColumns
    // in its own spelling and not from the user's table.
    return column == priorColumn || column == priorSdColumn ? QStringLiteral("REAL") : QStringLiteral("TEXT");
}

QStringList missingOptionColumns(const QStringList& masterIntColumns, const QStringList& parmIntColumns)
{
    QStringList missing;
    for (const QString& column : presentOptionColumns(masterIntColumns))
        if (!parmIntColumns.contains(column, Qt::CaseInsensitive))
            missing << column;
    return missing;
}

} // namespace

QStringList parameterOptionColumns()
{
    return {transformColumn, tiedColumn, priorColumn, priorSdColumn};
}

QStringList presentOptionColumns(const QStringList& columns)
{
    QStringList present;
    for (const QString& column : parameterOptionColumns())
        if (columns.contains(column, Qt::CaseInsensitive))
            present << column;
    return present;
}

QStringList addOptionColumnStatements(const QStringList& masterIntColumns, const QStringList& parmIntColumns)
{
    QStringList statements;
    for (const QString& column : missingOptionColumns(masterIntColumns, parmIntColumns))
        statements << QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3")
                          .arg(common::quoteIdentifier(names::parmInt), common::quoteIdentifier(column),
                               columnType(column));
    return statements;
}

QString addedOptionColumnsLine(const QStringList& statements, const QStringList& masterIntColumns,
                               const QStringList& parmIntColumns)
{
    if (statements.isEmpty())
        return QString();
    // The columns are worked out afresh, so parmIntColumns must be the list from before the
    // statements ran; one read afterwards would leave nothing to name.
    const QStringList added = missingOptionColumns(masterIntColumns, parmIntColumns);
    return QStringLiteral("%1: %2 %3 added, as %4 has %5")
        .arg(names::parmInt, added.size() == 1 ? QStringLiteral("column") : QStringLiteral("columns"),
             added.join(QStringLiteral(", ")), names::masterInt,
             added.size() == 1 ? QStringLiteral("it") : QStringLiteral("them"));
}

} // namespace project
