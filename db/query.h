#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <memory>

namespace db {

class Connection;

// A query object on a connection (the window's `master`, `trt_lst`, `interf`,
// `hQry1`). It holds its statement as text lines that are joined when it runs.
// Every error is a DbError carrying the engine's message.
class Query {
public:
    Query(Connection& connection, const QString& name);
    ~Query();
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    QString name() const;
    Connection& connection() const;

    // Statement lines; changing them closes an open result.
    QStringList sql() const;
    void setSql(const QStringList& lines);
    void setSql(const QString& line);
    void clearSql();
    void addSql(const QString& line);
    QString statement() const; // the lines joined into one statement

    // Result sets.
    void open();                 // opens the connection when it is closed
    void close();
    bool isActive() const;
    void first();
    void next();
    bool eof() const;            // true past the last row and for an empty result
    int recordCount() const;     // visible rows of the open result

    QStringList fieldNames() const;             // column order
    bool hasField(const QString& name) const;   // any case
    QVariant value(const QString& name) const;  // throws for a missing field
    QString asString(const QString& name) const;     // null reads as ""
    qlonglong asInteger(const QString& name) const;  // null reads as 0

    // Changing the current row: edit, set, post writes exactly that row at once.
    void edit();
    void setInteger(const QString& name, qlonglong value);
    void post();

    // Moves to the first visible row whose field equals `value` (whole value,
    // compared as the field's type). When none is found the current row stays.
    bool locate(const QString& field, const QString& value);

    // Filter: `field op integer` with = <> < > <= >=; anything else is an error.
    void setFilter(const QString& expression);
    QString filter() const;
    void setFiltered(bool on);
    bool isFiltered() const;

    // Runs the statement (no result rows) with `?` parameters bound in order;
    // returns the number of rows affected.
    int execSql(const QVariantList& bindValues = {});

    // Writes the statement lines to a text file, CR LF, system code page.
    void saveToFile(const QString& path) const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace db
