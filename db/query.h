#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <memory>

namespace db {

class Connection;

// A query object on a connection (the run's master, treatment, statement and
// write-back queries). It holds its statement as text lines that are joined when it runs.
// Every error is a database error (common::Error) carrying the engine's message.
//
// An open result never holds a statement (and so no read lock) on the file:
// rows are fetched and the statement is finished at once. For the plain form
// `select * from TABLE` (bare or quoted name, nothing after it) rows are read
// lazily by rowid, and the filter and locate run in SQL: reopening, filtering
// and moving on read a few rows however long the table is (a locate on a field
// without an index scans, inside SQLite, the rows up to the match). Any other
// statement is read whole into memory; its filter and locate run there.
// (db/cursor.h: TableCursor and MemoryCursor; the statement analysis that
// chooses between them is db/sqlanalysis.h, the filter language db/filter.h,
// edit and post db/rowedit.h.)
// Closing the connection closes its queries. Field access, navigation and
// recordCount on a closed query throw.
//
// After next() moves past the last row, eof() is true and the last row stays
// current. On an empty result every field reads as null ("" and 0).
class Query {
public:
    Query(Connection& connection, const QString& name);
    ~Query();
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    // Statement lines; changing them closes an open result.
    QStringList sql() const;
    void setSql(const QStringList& lines);
    void setSql(const QString& line);
    void clearSql();
    void addSql(const QString& line);
    QString statement() const; // the lines joined into one statement

    // Result sets.
    void open(); // opens the connection when it is closed
    void close();
    bool isActive() const;
    void first();
    void next();
    bool eof() const;                // true past the last row and for an empty result
    int recordCount() const;         // visible rows of the open result
    int recordsAfterCurrent() const; // visible rows next() has still to reach

    QStringList fieldNames() const;                 // column order
    bool hasField(const QString& name) const;       // any case
    QVariant value(const QString& name) const;      // throws for a missing field
    QString asString(const QString& name) const;    // null reads as ""
    qlonglong asInteger(const QString& name) const; // null reads as 0

    // Changing the current row: edit, set, post writes exactly that row at once.
    // The row is found by its rowid, so a result that has none (a view, a join,
    // grouping, a table without rowid) cannot be posted: post() throws.
    // Setting a field outside edit mode throws; post() outside edit mode does
    // nothing. first/next/locate and a filter change post a pending edit;
    // close() and new statement lines discard it.
    void edit();
    void setInteger(const QString& name, qlonglong value);
    void setValue(const QString& name, const QVariant& value); // null QVariant writes NULL
    void post();
    void cancel(); // leaves edit mode, dropping the changes
    bool isEditing() const;

    // Moves to the first visible row whose field equals `value` (whole value,
    // compared as the field's type). When none is found the current row stays.
    bool locate(const QString& field, const QString& value);

    // Filter: `field op integer` with = <> < > <= >=; anything else is an error.
    // The field may be quoted ("state", [state]); an empty expression filters
    // nothing. Changing the filter of an open filtered result, or switching the
    // filter on or off, makes the first visible row current.
    void setFilter(const QString& expression);
    QString filter() const;
    void setFiltered(bool on);
    bool isFiltered() const;

    // Runs the statement (no result rows) with `?` parameters bound in order;
    // returns the number of rows affected (0 for a statement that changes no
    // rows, such as DDL). Does not touch an open result.
    int execSql(const QVariantList& bindValues = {});

    // Writes the statement lines to a text file, CR LF, system code page.
    void saveToFile(const QString& path) const;

    // Diagnostics: rows read from the engine since this query was created.
    qint64 rowsFetched() const;

private:
    friend class Connection;
    void detachFromConnection(); // the connection is being destroyed

    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace db
