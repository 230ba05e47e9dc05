/*
 * Builds the SELECT that reads a step's result rows and checks it against the database before it
 * is relied on. observationQuery joins the quoted names with the clause from conditionClause.
 * checkResultQuery prepares the query without its condition first, so that a wrong table or field
 * is told apart from a wrong condition, and then as a whole.
 */
#include "project/resultquery.h"

#include "common/sqlidentifier.h"
#include "project/database.h"

#include <QStringList>

#include <sqlite3.h>

namespace project {

using common::quoteIdentifier;

QString conditionClause(const QString& condition)
{
    if (condition.isEmpty())
        return QString();
    // For the condition "A > 1 -- note" the line end finishes the comment, so the closing bracket
    // and a following ORDER BY still count as SQL.
    return QStringLiteral(" WHERE (") + condition + QStringLiteral("\n)");
}

QString observationQuery(const ResultQuery& query)
{
    QString sql = QStringLiteral("SELECT %1, %2").arg(quoteIdentifier(query.observed), quoteIdentifier(query.modelled));
    // The place of the index in a row depends on this: counted from 0 it is column 3 with a
    // variance and column 2 without one.
    if (query.weighted())
        sql += QStringLiteral(", ") + quoteIdentifier(query.variance);
    if (!query.index.isEmpty())
        sql += QStringLiteral(", ") + quoteIdentifier(query.index);
    sql += QStringLiteral(" FROM ") + quoteIdentifier(query.resultTable) + conditionClause(query.condition);
    if (!query.index.isEmpty())
        sql += QStringLiteral(" ORDER BY ") + quoteIdentifier(query.index);
    return sql;
}

void checkReadOnlyQuery(Database& db, const QString& sql, const QString& label)
{
    const Statement query(db, sql, label);
    // SQLite compiles one statement at a time, so whatever follows the first one is left over as
    // the tail.
    if (!query.tail().isEmpty())
        throw common::Error(QStringLiteral("%1 holds more than one SQL statement").arg(label));
    if (!query.readOnly())
        throw common::Error(QStringLiteral("%1 makes the result table query change the database").arg(label));
}

namespace {

// SQLite reads a double-quoted name it does not know as a text value; for
// the length of one check it must not.
class StrictQuotes {
public:
    explicit StrictQuotes(Database& db)
        : m_db(db.handle())
    {
        // The value -1 leaves the setting alone and just stores it in m_before; the next call
        // switches it off. The destructor puts the stored value back, also when a failed check
        // throws.
        sqlite3_db_config(m_db, SQLITE_DBCONFIG_DQS_DML, -1, &m_before);
        sqlite3_db_config(m_db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    }
    ~StrictQuotes() { sqlite3_db_config(m_db, SQLITE_DBCONFIG_DQS_DML, m_before, nullptr); }
    StrictQuotes(const StrictQuotes&) = delete;
    StrictQuotes& operator=(const StrictQuotes&) = delete;

private:
    sqlite3* m_db;
    int m_before = 1;
};

} // namespace

void checkResultQuery(Database& db, const ResultQuery& query)
{
    {
        // The fields must exist. The condition keeps SQLite's usual reading.
        ResultQuery fieldsOnly = query;
        // Strict quoting holds for the whole connection, so a condition with a double-quoted text
        // would be refused here if it were left in.
        fieldsOnly.condition.clear();
        QStringList names {QStringLiteral("OB=") + query.observed, QStringLiteral("MO=") + query.modelled};
        if (query.weighted())
            names << QStringLiteral("OV=") + query.variance;
        if (!query.index.isEmpty())
            names << QStringLiteral("IX=") + query.index;
        const StrictQuotes strict(db);
        const Statement fields(db, observationQuery(fieldsOnly) + QStringLiteral(" LIMIT 0"),
                               QStringLiteral("RT=%1 with %2").arg(query.resultTable, names.join(QStringLiteral(", "))));
    }
    // Prepared for its message, which names the condition as given.
    const Statement named(db, observationQuery(query), QStringLiteral("CD=%1").arg(query.condition));
    checkReadOnlyQuery(db, observationQuery(query), QStringLiteral("CD="));
}

} // namespace project
