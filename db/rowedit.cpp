/*
 * Collects changed values by field index and writes them with one UPDATE to the cursor's current
 * row, then refreshes the cursor's copy of that row. post() clears the changes only at its end, so
 * after a failed write they are still there to be posted again or cancelled.
 */
#include "db/rowedit.h"

#include "db/connection.h"
#include "db/cursor.h"
#include "db/sqlrun.h"

#include <QSqlQuery>
#include <QSqlRecord>

namespace db {

void RowEdit::begin()
{
    m_editing = true;
    m_changes.clear();
}

const QVariant* RowEdit::changed(int field) const
{
    if (!m_editing)
        return nullptr;
    const auto it = m_changes.constFind(field);
    return it == m_changes.constEnd() ? nullptr : &*it;
}

void RowEdit::cancel()
{
    m_editing = false;
    m_changes.clear();
}

void RowEdit::post(Cursor& cursor)
{
    if (m_changes.isEmpty()) {
        cancel();
        return;
    }
    Row* row = cursor.current();
    if (!row || cursor.table().isEmpty() || cursor.rowidName().isEmpty() || !row->hasRowid)
        throw cursor.error(QStringLiteral("this result cannot be updated: its rows do not come from one table with a rowid "
                                          "(a view, a join, grouping or a table without rowid)"));

    QStringList sets;
    QVariantList binds;
    for (auto it = m_changes.cbegin(); it != m_changes.cend(); ++it) {
        sets << quoteIdentifier(cursor.fields()[it.key()]) + QStringLiteral(" = ?");
        // Names and values are gathered in one pass so that they stay in step: changes to a and b
        // give "a = ?, b = ?" with the values of a and b, and the rowid is bound last, for the
        // WHERE.
        binds << it.value();
    }
    binds << row->rowid;
    const QString sql = QStringLiteral("UPDATE %1 SET %2 WHERE %3 = ?")
                            .arg(cursor.quotedTable(), sets.join(QStringLiteral(", ")), cursor.rowidName());
    QSqlDatabase db = cursor.db();
    {
        // The scope finishes the update before the row is read back.
        QSqlQuery q(db);
        Finisher fin {q};
        execPrepared(q, sql, binds);
        if (q.numRowsAffected() < 1)
            throw cursor.error(QStringLiteral("the row to update no longer exists in table %1").arg(cursor.table()));
    }

    // Read the row back: the column's affinity decides what was stored.
    bool reread = false;
    {
        QSqlQuery q(db);
        Finisher fin {q};
        q.setForwardOnly(true);
        q.prepare(QStringLiteral("SELECT %1, * FROM %2 WHERE %1 = ?").arg(cursor.rowidColumn(), cursor.quotedTable()));
        q.addBindValue(row->rowid);
        // The extra column is the rowid. Another count means that the table's columns are no
        // longer the cursor's fields, and the values would land in the wrong places.
        if (q.exec() && q.record().count() == cursor.fields().size() + 1 && q.next()) {
            *row = cursor.readRow(q, true);
            reread = true;
        }
    }
    // The update has succeeded by now, so a failed read-back is no error: the row takes the values
    // as they were set, without SQLite's conversion.
    if (!reread) {
        for (auto it = m_changes.cbegin(); it != m_changes.cend(); ++it)
            row->values[it.key()] = it.value();
    }
    cancel();
}

} // namespace db
