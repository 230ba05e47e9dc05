/*
 * Reads one table in rowid order, batch by batch: no result set stays open between calls, and each
 * refill is a new SELECT for the rowids above the current one. fetch runs that SELECT, first and
 * next keep the rows read ahead in a queue, and locate jumps to a match and drops the queue. The
 * filter comes in with every call, but queued rows were chosen under the filter of their batch, so
 * a caller that changes it should start again with first.
 */
#include "db/connection.h"
#include "db/cursor.h"
#include "db/filter.h"
#include "db/sqlanalysis.h"
#include "db/sqlrun.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

namespace db {

namespace {

// Rows read per step when moving forward.
constexpr int kBatch = 16;

} // namespace

TableCursor::TableCursor(Connection& connection, const QString& prefix, qint64& fetched, const ReadPlan& plan)
    : Cursor(connection, prefix, fetched)
{
    m_fields = plan.fields;
    m_table = plan.table;
    m_rowidName = plan.rowidName;
}

// The pointer leads into the cursor's own m_current, so a later first, next or locate changes or
// drops the row behind it.
const Row* TableCursor::current() const
{
    return m_current ? &*m_current : nullptr;
}

QString TableCursor::filterSql(const Filter& filter) const
{
    return filter.sql(quoteIdentifier(m_fields[fieldIndex(filter.field)]));
}

QString TableCursor::whereClause(QStringList conditions, const Filter* filter) const
{
    if (filter)
        conditions.prepend(filterSql(*filter));
    if (conditions.isEmpty())
        return QString();
    // Each condition gets its own parentheses because locate passes one containing OR, which would
    // otherwise combine wrongly with the filter's AND.
    return QStringLiteral(" WHERE (") + conditions.join(QStringLiteral(") AND (")) + u')';
}

QVector<Row> TableCursor::fetch(QStringList conditions, const QVariantList& binds, int limit, const Filter* filter)
{
    const QString sql = QStringLiteral("SELECT %1, * FROM %2").arg(rowidColumn(), quotedTable())
        + whereClause(std::move(conditions), filter)
        + QStringLiteral(" ORDER BY %1 LIMIT %2").arg(rowidColumn(), QString::number(limit));

    QSqlQuery q(db());
    Finisher fin {q};
    q.setForwardOnly(true);
    execPrepared(q, sql, binds);
    // The star follows the table as it is now, while m_fields comes from the plan given at
    // construction; the extra column is the rowid selected in front. With a different count,
    // values would land under the wrong fields.
    if (q.record().count() != m_fields.size() + 1)
        throw error(QStringLiteral("the columns of table %1 changed; close and open the query").arg(m_table));
    QVector<Row> out;
    while (q.next())
        out.append(readRow(q, true));
    return out;
}

void TableCursor::first(const Filter* filter)
{
    QVector<Row> got = fetch({}, {}, kBatch, filter);
    // Fewer than 16 rows means the end was reached. Exactly 16 leaves it open: a table of 32 rows
    // takes a third, empty fetch before next() reports the end.
    m_exhausted = got.size() < kBatch;
    m_ahead.clear();
    m_current.reset();
    if (!got.isEmpty()) {
        m_current = got.takeFirst();
        m_ahead.assign(got.begin(), got.end());
    }
    m_eof = !m_current.has_value();
}

void TableCursor::next(const Filter* filter)
{
    if (!m_current) {
        m_eof = true;
        return;
    }
    if (m_ahead.empty() && !m_exhausted) {
        // The queue is empty here, so the current row is the last one read. Going on from its
        // rowid rather than an offset means that rows deleted before it do not shift the position.
        const QVector<Row> got = fetch({QStringLiteral("%1 > ?").arg(rowidColumn())}, {m_current->rowid}, kBatch, filter);
        m_exhausted = got.size() < kBatch;
        m_ahead.insert(m_ahead.end(), got.begin(), got.end());
    }
    if (m_ahead.empty()) {
        m_eof = true; // the last row stays current
        return;
    }
    m_current = m_ahead.front();
    m_ahead.pop_front();
    m_eof = false;
}

int TableCursor::countWhere(QStringList conditions, const QVariantList& binds, const Filter* filter)
{
    const QString sql = QStringLiteral("SELECT count(*) FROM %1").arg(quotedTable())
        + whereClause(std::move(conditions), filter);
    QSqlQuery q(db());
    Finisher fin {q};
    q.setForwardOnly(true);
    execPrepared(q, sql, binds);
    // count(*) yields one row even for an empty table, so a missing row means the engine failed.
    if (!q.next())
        throw dbError(engineMessage(q.lastError()));
    return q.value(0).toInt();
}

int TableCursor::count(const Filter* filter)
{
    return countWhere({}, {}, filter);
}

int TableCursor::countAfterCurrent(const Filter* filter)
{
    // At the end the last row is still current, so m_eof is tested as well; the answer is then 0
    // without asking the table.
    if (m_eof || !m_current)
        return 0;
    return countWhere({QStringLiteral("%1 > ?").arg(rowidColumn())}, {m_current->rowid}, filter);
}

bool TableCursor::locate(int index, const QString& text, const Filter* filter)
{
    // Bound as text, the value takes the column's affinity; a column without
    // one holding a number is compared with the number itself.
    const QString col = quoteIdentifier(m_fields[index]);
    QString cond = QStringLiteral("%1 = ?").arg(col);
    QVariantList binds {text};
    // For "5" the column is compared with the text '5' and, where the stored value is a number,
    // with 5 itself. The binds must stay in this order: text, then number.
    if (const std::optional<Number> number = parseNumber(text)) {
        cond = QStringLiteral("%1 = ? OR (typeof(%1) IN ('integer', 'real') AND %1 = ?)").arg(col);
        binds << (number->isInteger ? QVariant(number->integer) : QVariant(number->real));
    }
    // fetch sorts by rowid, so the match with the lowest rowid wins. Without a match the cursor
    // keeps its position, queue and flags.
    QVector<Row> got = fetch({cond}, binds, 1, filter);
    if (got.isEmpty())
        return false;
    m_current = got.takeFirst();
    m_ahead.clear();
    // The old queue belonged to another position; clearing this flag makes next() read on from the
    // row just found.
    m_exhausted = false;
    m_eof = false;
    return true;
}

} // namespace db
