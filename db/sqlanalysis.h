#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

// What a statement is, read from its text (and, for a table, the schema).
namespace db {

// An SQL identifier as written: "quoted", [bracketed], `backquoted` or bare.
const QString& identifierPattern();

// The name an identifier written in any of those forms stands for.
QString unquoteIdentifier(const QString& ident);

// The statement's first keyword, lower case (opening parentheses skipped).
QString firstKeyword(const QString& sql);

// Whether a statement's kind gives result rows (select, with, values, pragma,
// explain): only those can be opened.
bool returnsRows(const QString& sql);

// Whether a statement's kind changes rows, so that the driver's change count
// belongs to it (the driver reports the connection's last count otherwise).
bool changesRows(const QString& sql);

// The statement as SQLite runs it. The run empties the staging table with
// Access's " delete * from parm_int", the statement the program has always
// run; SQLite knows only "delete from". That one form is mapped here and
// nowhere else, because the data layer is what knows the file is SQLite: the
// run keeps its statement as written, and no other Access syntax is accepted.
QString sqliteStatement(const QString& sql);

// How an opened statement is read.
struct ReadPlan {
    // Plain `select * from TABLE` (bare or quoted name, nothing after it): rows
    // are paged by rowid in SQL, and filter and locate run there.
    bool pagedByRowid = false;
    QString table;        // the real table name, when rows can be written back
    QString rowidName;    // the rowid alias not hidden by a column
    QStringList fields;   // paged: the table's columns
    QString withRowidSql; // read whole with a rowid: the statement with the rowid added
};

// Any statement that is not one table's rows, one result row per table row,
// gets an empty plan: it is read whole and its rows cannot be written back.
ReadPlan analyze(QSqlDatabase db, const QString& statement);

} // namespace db
