/*
 * Sorts statements by their first keyword and works out how an opened one is read. analyze()
 * narrows step by step: the shape of the text, the part after the table name, the table's entry in
 * the schema, its columns and a usable rowid alias. Whenever a step fails it returns the plan
 * still without table or SQL, which means reading the statement whole and without write-back; the
 * table is filled in only after the last test.
 */
#include "db/sqlanalysis.h"

#include "db/connection.h"
#include "db/sqlrun.h"

#include <QRegularExpression>
#include <QSqlQuery>

namespace db {

const QString& identifierPattern()
{
    // The outer group must stay non-capturing: analyze() puts the pattern into its own expression
    // and counts on groups 1 and 2.
    static const QString pattern = QStringLiteral(
        R"((?:"(?:[^"]|"")+"|\[[^\]]+\]|`(?:[^`]|``)+`|[\p{L}_][\p{L}\p{N}_$]*))");
    return pattern;
}

QString unquoteIdentifier(const QString& ident)
{
    if (ident.size() >= 2) {
        const QChar c = ident.front();
        // A doubled quote inside stands for one: "a""b" names a"b. Brackets have no such escape,
        // so their content is taken as it is.
        if (c == u'"')
            return ident.mid(1, ident.size() - 2).replace(QStringLiteral("\"\""), QStringLiteral("\""));
        if (c == u'`')
            return ident.mid(1, ident.size() - 2).replace(QStringLiteral("``"), QStringLiteral("`"));
        if (c == u'[')
            return ident.mid(1, ident.size() - 2);
    }
    return ident;
}

QString firstKeyword(const QString& sql)
{
    // Text that starts with anything else, such as a comment, gives an empty keyword, which is in
    // neither list below.
    static const QRegularExpression re(QStringLiteral(R"(^[\s(]*([A-Za-z]+))"));
    return re.match(sql).captured(1).toLower();
}

bool returnsRows(const QString& sql)
{
    static const QStringList readers = {QStringLiteral("select"), QStringLiteral("with"), QStringLiteral("values"),
                                        QStringLiteral("pragma"), QStringLiteral("explain")};
    return readers.contains(firstKeyword(sql));
}

bool changesRows(const QString& sql)
{
    // `with` is in both lists because it can introduce a select or a change.
    static const QStringList changers = {QStringLiteral("insert"), QStringLiteral("update"), QStringLiteral("delete"),
                                         QStringLiteral("replace"), QStringLiteral("with")};
    return changers.contains(firstKeyword(sql));
}

QString sqliteStatement(const QString& sql)
{
    // Anchored at the start, so the same words further on, in a string for instance, stay
    // untouched: "delete * from t" becomes "delete from t".
    static const QRegularExpression accessDelete(QStringLiteral(R"(^(\s*delete)\s+\*\s*(from\b))"),
                                                 QRegularExpression::CaseInsensitiveOption);
    QString out = sql;
    out.replace(accessDelete, QStringLiteral("\\1 \\2"));
    return out;
}

ReadPlan analyze(QSqlDatabase db, const QString& statement)
{
    ReadPlan plan;
    QString st = statement.trimmed();
    // Trimmed again after each semicolon, so "select * from t ; ;" also ends at t.
    while (st.endsWith(u';'))
        st = st.chopped(1).trimmed();

    // Group 1 is the table as written, group 2 the rest: "select * from t where a = 1" gives t and
    // "where a = 1". A join or a second table leaves a tail that fails the next test, or does not
    // match at all.
    static const QRegularExpression re(
        QStringLiteral(R"(^select\s+\*\s+from\s+(%1)(?:\s+(.*))?$)").arg(identifierPattern()),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption
            | QRegularExpression::UseUnicodePropertiesOption);
    const auto m = re.match(st);
    if (!m.hasMatch())
        return plan;
    const QString tail = m.captured(2).trimmed();
    // Only a tail after the FROM clause keeps one row of one table per result
    // row: the rowid then names the row a post writes.
    static const QRegularExpression tailStart(QStringLiteral(R"(^(where|order\s+by|limit)\b)"),
                                              QRegularExpression::CaseInsensitiveOption);
    // Looks anywhere in the tail, even inside strings. A condition such as note = 'group' thus
    // gets the empty plan: its rows can still be read but not posted.
    static const QRegularExpression tailBad(QStringLiteral(R"(\b(group|union|intersect|except|having|window)\b)"),
                                            QRegularExpression::CaseInsensitiveOption);
    if (!tail.isEmpty() && (!tailStart.match(tail).hasMatch() || tailBad.match(tail).hasMatch()))
        return plan;

    QString table;
    {
        QSqlQuery q(db);
        Finisher fin {q};
        q.setForwardOnly(true);
        q.prepare(QStringLiteral("SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE"));
        q.addBindValue(unquoteIdentifier(m.captured(1)));
        if (!q.exec() || !q.next())
            return plan; // a view or a missing table: the engine tells when it runs
        // The name as the schema spells it, whatever case or quoting the statement used.
        table = q.value(0).toString();
        // The option stands at the end of the CREATE TABLE text that SQLite keeps in its schema.
        static const QRegularExpression withoutRowid(QStringLiteral(R"(without\s+rowid\s*$)"),
                                                     QRegularExpression::CaseInsensitiveOption);
        if (withoutRowid.match(q.value(1).toString().trimmed()).hasMatch())
            return plan;
    }

    QStringList columns;
    {
        QSqlQuery q(db);
        Finisher fin {q};
        q.setForwardOnly(true);
        if (!q.exec(QStringLiteral("PRAGMA table_xinfo(%1)").arg(quoteIdentifier(table))))
            return plan;
        while (q.next()) {
            // Column 6 is the hidden flag. Generated columns carry 2 or 3 and do appear in `*`, so
            // only 1 is left out.
            if (q.value(6).toInt() != 1) // hidden columns of virtual tables are not in `*`
                columns << q.value(1).toString();
        }
    }
    if (columns.isEmpty())
        return plan;

    // A real column of the same name hides an alias: in a table with its own rowid column, _rowid_
    // is used. When all three are taken the rowid cannot be reached and the plan stays empty.
    for (const QString& alias : {QStringLiteral("rowid"), QStringLiteral("_rowid_"), QStringLiteral("oid")}) {
        if (!columns.contains(alias, Qt::CaseInsensitive)) {
            plan.rowidName = alias;
            break;
        }
    }
    if (plan.rowidName.isEmpty())
        return plan;

    plan.table = table;
    if (tail.isEmpty()) {
        plan.pagedByRowid = true;
        plan.fields = columns;
    } else {
        const QString qt = quoteIdentifier(table);
        // Puts the rowid in column 0, where MemoryCursor expects it. The arguments go into a
        // single arg() call, so a "%1" in the tail, as in a LIKE pattern, is not replaced.
        plan.withRowidSql = QStringLiteral("SELECT %1.%2, * FROM %1 %3").arg(qt, plan.rowidName, tail);
    }
    return plan;
}

} // namespace db
