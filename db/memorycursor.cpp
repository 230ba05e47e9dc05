/*
 * Copies a whole result into memory at construction and finishes the statement, then serves
 * navigation, filter and locate from that copy. first() builds m_visible, the indexes of the rows
 * that pass the filter; the other methods work on m_visible and m_pos and ignore their filter
 * argument. first() therefore has to run after construction and after each filter change, as Query
 * does.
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

MemoryCursor::MemoryCursor(Connection& connection, const QString& prefix, qint64& fetched, const QString& statement,
                           const ReadPlan& plan)
    : Cursor(connection, prefix, fetched)
{
    // Tested before anything runs: an update opened by mistake would otherwise have changed the
    // file already.
    if (!returnsRows(statement))
        throw error(QStringLiteral("the statement returns no rows; run it with execSql"));

    QSqlQuery q(db());
    Finisher fin {q};
    q.setForwardOnly(true);
    bool withRowid = !plan.withRowidSql.isEmpty();
    // The statement with the rowid is only an attempt. If it does not prepare, the statement runs
    // as written and no table or rowid name is set below.
    if (!withRowid || !q.prepare(plan.withRowidSql)) {
        withRowid = false;
        if (!q.prepare(statement))
            throw dbError(engineMessage(q.lastError()));
    }
    if (!q.exec())
        throw dbError(engineMessage(q.lastError()));
    if (!q.isSelect())
        throw error(QStringLiteral("the statement returns no rows; run it with execSql"));
    const QSqlRecord rec = q.record();
    for (int i = withRowid ? 1 : 0; i < rec.count(); ++i)
        m_fields << rec.fieldName(i);
    while (q.next())
        m_rows.append(readRow(q, withRowid));
    if (withRowid) {
        m_table = plan.table;
        m_rowidName = plan.rowidName;
    }
}

const Row* MemoryCursor::current() const
{
    // m_pos indexes m_visible, not m_rows: with visible rows {2, 5} and m_pos 1 the current row is
    // m_rows[5].
    return m_visible.isEmpty() ? nullptr : &m_rows[m_visible[m_pos]];
}

void MemoryCursor::first(const Filter* filter)
{
    const int idx = filter ? fieldIndex(filter->field) : -1;
    m_visible.clear();
    if (idx >= 0) {
        for (int i = 0; i < m_rows.size(); ++i) {
            if (filter->matches(m_rows[i].values[idx]))
                m_visible.append(i);
        }
    } else {
        m_visible.reserve(m_rows.size());
        for (int i = 0; i < m_rows.size(); ++i)
            m_visible.append(i);
    }
    m_pos = 0;
    m_eof = m_visible.isEmpty();
}

void MemoryCursor::next(const Filter*)
{
    if (m_pos + 1 < m_visible.size()) {
        ++m_pos;
        m_eof = false;
    } else {
        m_eof = true; // the last row stays current
    }
}

int MemoryCursor::countAfterCurrent(const Filter*)
{
    // Five visible rows at m_pos 1 leave 5 - 1 - 1 = 3. An empty result has m_eof set by first(),
    // which keeps the answer from being -1.
    return m_eof ? 0 : int(m_visible.size()) - m_pos - 1;
}

int MemoryCursor::count(const Filter*)
{
    return m_visible.size();
}

bool MemoryCursor::locate(int index, const QString& text, const Filter*)
{
    const std::optional<Number> number = parseNumber(text);
    for (int i = 0; i < m_visible.size(); ++i) {
        if (locateMatches(m_rows[m_visible[i]].values[index], text, number)) {
            m_pos = i;
            m_eof = false;
            return true;
        }
    }
    return false;
}

} // namespace db
