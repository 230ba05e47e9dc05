#pragma once

#include "common/error.h"

#include <QString>
#include <QStringList>

#include <memory>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_value;

namespace parallel {

// One connection to a SQLite file through the C library: the backup API and
// exact copies of values (type and bits kept) need it. Errors are common::Error.
class SqliteFile {
public:
    enum class Mode { ReadOnly, ReadWrite, Create };
    SqliteFile(const QString& path, Mode mode);
    ~SqliteFile();
    SqliteFile(const SqliteFile&) = delete;
    SqliteFile& operator=(const SqliteFile&) = delete;

    sqlite3* handle() const { return m_db; }
    const QString& path() const { return m_path; }
    QString lastError() const;

    void exec(const QString& sql);
    bool hasTable(const QString& name);
    // Column names of a table, in order; empty when there is no such table.
    QStringList columns(const QString& table);

private:
    sqlite3* m_db = nullptr;
    QString m_path;
};

struct ValueFree {
    void operator()(sqlite3_value* v) const;
};
// A value copied out of a result row: it outlives the statement.
using Value = std::unique_ptr<sqlite3_value, ValueFree>;

class Statement {
public:
    Statement(SqliteFile& db, const QString& sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int index, const QString& text);
    void bind(int index, qint64 number);
    void bind(int index, const Value& value);
    // true while a row is there
    bool step();
    void reset();

    int columnCount() const;
    QString columnName(int col) const;
    bool isNull(int col) const;
    QString text(int col) const;
    qint64 integer(int col) const;
    Value value(int col) const;

private:
    SqliteFile& m_db;
    sqlite3_stmt* m_stmt = nullptr;
    QString m_sql;
};

// A consistent copy of `from` written to `to` (replaced) with SQLite's backup API.
void backupDatabase(const QString& from, const QString& to);

// BEGIN IMMEDIATE, rolled back on destruction unless committed.
class Transaction {
public:
    explicit Transaction(SqliteFile& db);
    ~Transaction();
    void commit();

private:
    SqliteFile& m_db;
    bool m_open = true;
};

} // namespace parallel
