#pragma once

#include <QList>
#include <QString>

namespace parallel {

class SqliteFile;

// A master row a sequential run would walk: its rowid and its ID (the control
// field's value as text).
struct RunRow {
    qint64 rowid = 0;
    QString id;
};

// The rows with state>-99 of the master table, in the order a plain select
// returns them, as the sequential run walks them. Checks the master table,
// master_int and parm_int, the control field and the state field, and the
// rows' IDs as a sequential run checks them (run/stepids.h, with the parameter
// symbol `symbol`); throws common::Error with a message naming what is missing
// or which IDs offend.
QList<RunRow> readRunRows(SqliteFile& project, const QString& masterTable, const QString& controlField,
                          const QString& symbol);

// Indexes 0..rows-1 split into min(wanted, rows) slices, balanced by count and
// interleaved: row i goes to slice i mod n, so neighbouring rows (often alike
// in cost) run in different slices. No slice for no rows.
QList<QList<int>> sliceRows(int rows, int wanted);

} // namespace parallel
