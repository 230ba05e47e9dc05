#pragma once

#include "common/error.h"

#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_value;

namespace SQLite {
class Database;
class Transaction;
} // namespace SQLite

namespace project {

// One connection to a project file. SQLiteCpp opens, closes, backs up and
// holds transactions; statements stay on the C API (Statement below), since
// exact value copies, the statement's tail and sqlite3_stmt_readonly need the
// statement handle SQLiteCpp keeps to itself. Errors are common::Error of
// kind Database; reason() holds SQLite's own message.
class Database {
public:
    enum class Mode {
        ReadOnly,
        ReadWrite,
        Create
    };
    // Copy: slices' copies and merges; a double-quoted name that is no column
    // fails, busy writers are waited for 30 s.
    // Step: a step's condition as the user wrote it keeps SQLite's usual
    // reading; busy writers are waited for 10 s.
    enum class Use {
        Copy,
        Step
    };

    // Read-only, it first rolls back a write that a killed writer left in a
    // hot journal (a read-only connection cannot), restoring the last
    // committed state as any later writer would.
    Database(const QString& path, Mode mode, Use use = Use::Copy);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    sqlite3* handle() const;
    const QString& path() const { return m_path; }
    QString lastError() const;

    void exec(const QString& sql);
    bool hasTable(const QString& name);
    // Column names of a table, in order; empty when there is no such table.
    QStringList columns(const QString& table);

    // PRAGMA data_version: changes when another connection (any process)
    // commits to the file.
    qint64 dataVersion();

    // Statements from now on stop after `ms` (together); a stopped one throws
    // overTime(label of the statement).
    void limitQueryTime(qint64 ms, std::function<QString(const QString&)> overTime);
    void stopClock() { m_clock.invalidate(); }

    SQLite::Database& engine() { return *m_db; }

private:
    friend class Statement;
    friend class Transaction;
    static int progress(void* self);
    [[noreturn]] void fail(const QString& what, const QString& reason) const;

    std::unique_ptr<SQLite::Database> m_db;
    QString m_path;
    Use m_use;
    QElapsedTimer m_clock;
    qint64 m_limitMs = 0;
    std::function<QString(const QString&)> m_overTime;
};

struct ValueFree {
    void operator()(sqlite3_value* v) const;
};
// A value copied out of a result row, type and bits kept: it outlives the statement.
using Value = std::unique_ptr<sqlite3_value, ValueFree>;
// What a copied value holds, for readers that do not include sqlite3.h: no
// value at all counts as null; a null reads as 0 and as empty text.
bool isNull(const Value& value);
qint64 integerOf(const Value& value);
QString textOf(const Value& value);

class Statement {
public:
    // A failure names the statement and the file; with a label it reads
    // "label: reason" instead, with an empty label the reason alone.
    Statement(Database& db, const QString& sql);
    Statement(Database& db, const QString& sql, const QString& label);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // What followed the first statement in the text, trimmed.
    const QString& tail() const { return m_tail; }
    bool readOnly() const;

    void bind(int index, const QString& text);
    void bind(int index, qint64 number);
    void bind(int index, const Value& value);
    void bindReal(int index, double number);
    // NaN and infinity write null.
    void bindNumber(int index, double number);
    void bindNull(int index);
    void bindText(int index, const QByteArray& utf8);
    void bindBlob(int index, const QByteArray& data);
    // true while a row is there; a failure is worded with `label`.
    bool step();
    bool step(const QString& label);
    // Ready to run again, bindings cleared.
    void reset();

    int columnCount() const;
    QString columnName(int col) const;
    bool isNull(int col) const;
    QString text(int col) const;
    qint64 integer(int col) const;
    // A number, also from text that reads as one (trimmed); *ok false otherwise.
    double number(int col, bool* ok) const;
    Value value(int col) const;
    // The value's type and bytes as stored (a real by its bits), told apart
    // from the next column's: equal for equal values only.
    QByteArray exact(int col) const;

private:
    [[noreturn]] void fail(const QString& label, const QString& reason) const;
    void check(int rc);

    Database& m_db;
    sqlite3_stmt* m_stmt = nullptr;
    QString m_sql, m_label, m_tail;
};

// A consistent copy of `from` written to `to` (replaced) with SQLite's backup API.
void backupDatabase(const QString& from, const QString& to);

// BEGIN IMMEDIATE, rolled back on destruction unless committed.
class Transaction {
public:
    explicit Transaction(Database& db);
    ~Transaction();
    void commit();

private:
    Database& m_db;
    std::unique_ptr<SQLite::Transaction> m_transaction;
};

} // namespace project
