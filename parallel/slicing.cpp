#include "parallel/slicing.h"

#include "common/error.h"
#include "common/sqlidentifier.h"
#include "project/names.h"
#include "project/projectcolumns.h"
#include "common/error.h"
#include "project/database.h"
#include "run/stepids.h"

#include <algorithm>

namespace parallel {

QList<RunRow> readRunRows(project::Database& project, const QString& masterTable, const QString& controlField,
                          const QString& symbol)
{
    // The window's own messages for a missing master table or master_int.
    if (!project.hasTable(masterTable))
        throw common::Error(QStringLiteral("master table missing in DB"));
    if (!project.hasTable(project::names::masterInt))
        throw common::Error(QStringLiteral("master_int missing in DB"));
    if (!project.hasTable(project::names::parmInt))
        throw common::Error(QStringLiteral("parm_int missing in DB"));
    const QStringList columns = project.columns(masterTable);
    const auto has = [&](const QStringList& list, const QString& name) {
        return list.contains(name, Qt::CaseInsensitive);
    };
    if (!has(columns, controlField))
        throw common::Error(
            QStringLiteral("the control field %1 is no field of the master table %2").arg(controlField, masterTable));
    if (!has(columns, project::names::state))
        throw common::Error(QStringLiteral("the master table %1 has no field state").arg(masterTable));
    if (!has(project.columns(project::names::masterInt), controlField))
        throw common::Error(QStringLiteral("master_int has no field %1").arg(controlField));
    // Every column a slice's run needs, named at once before a slice is made.
    const QString missing = project::missingColumnsMessage(project::missingColumns(
        project::runColumns(masterTable, controlField), [&](const QString& table) { return project.columns(table); }));
    if (!missing.isEmpty())
        throw common::Error(missing + QStringLiteral(" Nothing was changed."));

    // "*" keeps the plan of the sequential run's plain select (a table scan in
    // rowid order): a narrower column list could be served by an index, in its order.
    project::Statement q(project,
                         QStringLiteral("SELECT rowid, %1, %2 > -99, %3, * FROM %4")
                             .arg(common::quoteIdentifier(controlField), common::quoteIdentifier(project::names::state),
                                  has(columns, project::names::condition)
                                      ? common::quoteIdentifier(project::names::condition)
                                      : QStringLiteral("NULL"),
                                  common::quoteIdentifier(masterTable)));
    QList<RunRow> rows;
    QList<run::WalkedRow> walked;
    while (q.step()) {
        if (q.integer(2) != 0) {
            rows.append({q.integer(0), q.text(1)});
            walked.append({q.text(1), q.text(3)});
        }
    }
    // The merge deletes a step's result rows under its condition: an ID that
    // could widen it never reaches a slice.
    const QString problems = run::stepIdProblems(controlField, walked, symbol);
    if (!problems.isEmpty())
        throw common::Error(problems + QStringLiteral(" Nothing was changed."));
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
