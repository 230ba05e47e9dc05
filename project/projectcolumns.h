#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// The user's tables a run reads and writes, and the columns it needs in each:
// defined once for the start-up checks of quorvel and quorvel-parallel, the
// staging and the README's table.
namespace project {

struct TableColumns {
    QString table;
    QStringList required;
    QStringList optional; // used where the table has them
};

// The columns staged from master_int into parm_int, in statement order.
QStringList stagedColumns();

// The master table's columns behind the treatment list.
QStringList treatmentColumns();

// The master table (its control field first), master_int (with a column named
// like the control field) and parm_int, as a run uses them.
QList<TableColumns> runColumns(const QString& masterTable, const QString& controlField);

// What `tables` lack, each named with its table: "<table>: column <name>
// missing" for a required column, "<table> missing in DB" for a table of which
// `columnsOf` gives no column. Names compare without regard to case, as SQLite
// compares them.
QStringList missingColumns(const QList<TableColumns>& tables,
                           const std::function<QStringList(const QString& table)>& columnsOf);

// The problems above as one sentence; empty when there are none.
QString missingColumnsMessage(const QStringList& missing);

} // namespace project
