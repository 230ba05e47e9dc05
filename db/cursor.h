#pragma once

#include "db/dberror.h"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <deque>
#include <optional>

class QSqlQuery;

namespace db {

class Connection;
struct Filter;
struct ReadPlan;

struct Row {
    qint64 rowid = 0;
    bool hasRowid = false;
    QVector<QVariant> values;
};

// The rows of an open result and the current one. A filter, when given, is the
// query's active filter; a cursor applies it where its rows are read.
class Cursor {
public:
    virtual ~Cursor() = default;
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    const QStringList& fields() const { return m_fields; }
    int fieldIndex(const QString& field) const; // throws "Field '...' not found"

    // With a rowid name, the table the rows can be written back to.
    const QString& table() const { return m_table; }
    const QString& rowidName() const { return m_rowidName; }
    QString quotedTable() const;
    QString rowidColumn() const;

    bool eof() const { return m_eof; }
    virtual const Row* current() const = 0; // null for an empty result
    Row* current() { return const_cast<Row*>(std::as_const(*this).current()); }

    virtual void first(const Filter* filter) = 0;
    // After the last row eof() turns true and the last row stays current.
    virtual void next(const Filter* filter) = 0;
    virtual int count(const Filter* filter) = 0;
    // Visible rows after the current one, in the order next() walks them.
    virtual int countAfterCurrent(const Filter* filter) = 0;
    // Moves to the first visible row whose field `index` equals `text`; when
    // none does, the current row stays.
    virtual bool locate(int index, const QString& text, const Filter* filter) = 0;

    // Reads the current row of `q`: the rowid first when `withRowid`, then the fields.
    Row readRow(const QSqlQuery& q, bool withRowid);

    common::Error error(const QString& text) const { return dbError(m_prefix + text); }
    QSqlDatabase db() const;

protected:
    // `prefix` starts every error; `fetched` counts the rows read from the engine.
    Cursor(Connection& connection, const QString& prefix, qint64& fetched);

    Connection& m_connection;
    QString m_prefix;
    qint64& m_fetched;
    QStringList m_fields;
    QString m_table;
    QString m_rowidName;
    bool m_eof = true;
};

// A plain table read lazily in rowid order: a few rows at a time, the filter
// and locate run in SQL, so reopening, filtering and moving on read a few rows
// however long the table is.
class TableCursor final : public Cursor {
public:
    TableCursor(Connection& connection, const QString& prefix, qint64& fetched, const ReadPlan& plan);

    const Row* current() const override;
    void first(const Filter* filter) override;
    void next(const Filter* filter) override;
    int count(const Filter* filter) override;
    int countAfterCurrent(const Filter* filter) override;
    bool locate(int index, const QString& text, const Filter* filter) override;

private:
    QString filterSql(const Filter& filter) const;
    // " WHERE ..." for the filter and extra conditions; empty for none.
    QString whereClause(QStringList conditions, const Filter* filter) const;
    // Visible rows in rowid order, with extra conditions.
    QVector<Row> fetch(QStringList conditions, const QVariantList& binds, int limit, const Filter* filter);
    // How many visible rows meet the extra conditions.
    int countWhere(QStringList conditions, const QVariantList& binds, const Filter* filter);

    std::optional<Row> m_current;
    std::deque<Row> m_ahead; // rows fetched after the current one
    bool m_exhausted = false;
};

// Any other statement, read whole when opened; its filter and locate run here.
class MemoryCursor final : public Cursor {
public:
    // Throws when the statement fails or gives no rows.
    MemoryCursor(Connection& connection, const QString& prefix, qint64& fetched, const QString& statement,
                 const ReadPlan& plan);

    const Row* current() const override;
    void first(const Filter* filter) override;
    void next(const Filter* filter) override;
    int count(const Filter* filter) override;
    int countAfterCurrent(const Filter* filter) override;
    bool locate(int index, const QString& text, const Filter* filter) override;

private:
    QVector<Row> m_rows;
    QVector<int> m_visible; // indexes of the rows that pass the filter
    int m_pos = 0;
};

} // namespace db
