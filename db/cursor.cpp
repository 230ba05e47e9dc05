/*
 * Holds what the table and memory cursors share: field lookup, quoted names and the reading of
 * engine rows into values lined up with m_fields.
 */
#include "db/cursor.h"

#include "db/connection.h"

#include <QSqlQuery>

namespace db {

Cursor::Cursor(Connection& connection, const QString& prefix, qint64& fetched)
    : m_connection(connection),
      m_prefix(prefix),
      m_fetched(fetched)
{
}

int Cursor::fieldIndex(const QString& field) const
{
    for (int i = 0; i < m_fields.size(); ++i) {
        // Case is ignored; of two fields with the same name the first wins.
        if (m_fields[i].compare(field, Qt::CaseInsensitive) == 0)
            return i;
    }
    throw error(QStringLiteral("Field '%1' not found").arg(field));
}

QString Cursor::quotedTable() const
{
    return quoteIdentifier(m_table);
}

QString Cursor::rowidColumn() const
{
    return quotedTable() + u'.' + m_rowidName;
}

QSqlDatabase Cursor::db() const
{
    return m_connection.handle();
}

Row Cursor::readRow(const QSqlQuery& q, bool withRowid)
{
    Row r;
    // With the rowid in column 0, field 2 is read from column 3.
    const int offset = withRowid ? 1 : 0;
    if (withRowid) {
        r.rowid = q.value(0).toLongLong();
        r.hasRowid = true;
    }
    r.values.reserve(m_fields.size());
    for (int i = 0; i < m_fields.size(); ++i)
        r.values.append(q.value(i + offset));
    // A reference to the caller's counter, so the count outlives this cursor.
    ++m_fetched;
    return r;
}

} // namespace db
