#include "db/query.h"

#include "db/connection.h"
#include "db/dberror.h"

#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringEncoder>
#include <QVector>

#include <cmath>
#include <deque>
#include <optional>

namespace db {

namespace {

// Rows read per step when moving forward through a table read by rowid.
constexpr int kBatch = 16;

struct Row {
    qint64 rowid = 0;
    bool hasRowid = false;
    QVector<QVariant> values;
};

enum class Op { Eq, Ne, Lt, Gt, Le, Ge };

struct Filter {
    QString field;
    Op op = Op::Eq;
    qlonglong value = 0;
};

// A number written as text, as SQLite would read it for a numeric column.
struct Number {
    bool isInteger = false;
    qlonglong integer = 0;
    double real = 0;
};

QString engineMessage(const QSqlError& error)
{
    // The driver's own refusals (several statements, parameter count) carry
    // SQLite's "not an error" as database text.
    const QString text = error.databaseText().trimmed();
    if (text.isEmpty() || text == QLatin1String("not an error"))
        return error.driverText().trimmed();
    return text;
}

// Every statement is finished on every path: a statement left unfinished keeps
// a read transaction open and would block the optimizer's writes.
struct Finisher {
    QSqlQuery& q;
    ~Finisher() { q.finish(); }
};

// Prepares `sql`, binds the values in order and runs it; errors carry the engine's message.
void execPrepared(QSqlQuery& q, const QString& sql, const QVariantList& binds)
{
    if (!q.prepare(sql))
        throw DbError(engineMessage(q.lastError()));
    for (const QVariant& v : binds)
        q.addBindValue(v);
    if (!q.exec())
        throw DbError(engineMessage(q.lastError()));
}

const QString kIdent = QStringLiteral(R"((?:"(?:[^"]|"")+"|\[[^\]]+\]|`(?:[^`]|``)+`|[\p{L}_][\p{L}\p{N}_$]*))");

QString unquote(const QString& ident)
{
    if (ident.size() >= 2) {
        const QChar c = ident.front();
        if (c == u'"')
            return ident.mid(1, ident.size() - 2).replace(QStringLiteral("\"\""), QStringLiteral("\""));
        if (c == u'`')
            return ident.mid(1, ident.size() - 2).replace(QStringLiteral("``"), QStringLiteral("`"));
        if (c == u'[')
            return ident.mid(1, ident.size() - 2);
    }
    return ident;
}

Filter parseFilter(const QString& text)
{
    static const QRegularExpression re(
        QStringLiteral(R"(^\s*(%1)\s*(<=|>=|<>|=|<|>)\s*([+-]?\d+)\s*$)").arg(kIdent),
        QRegularExpression::UseUnicodePropertiesOption);
    const auto m = re.match(text);
    bool ok = false;
    Filter f;
    if (m.hasMatch())
        f.value = m.captured(3).toLongLong(&ok);
    if (!ok)
        throw DbError(QStringLiteral("unsupported filter expression: %1").arg(text));
    f.field = unquote(m.captured(1));
    const QString op = m.captured(2);
    if (op == u"=") f.op = Op::Eq;
    else if (op == u"<>") f.op = Op::Ne;
    else if (op == u"<") f.op = Op::Lt;
    else if (op == u">") f.op = Op::Gt;
    else if (op == u"<=") f.op = Op::Le;
    else f.op = Op::Ge;
    return f;
}

QString opText(Op op)
{
    switch (op) {
    case Op::Eq: return QStringLiteral("=");
    case Op::Ne: return QStringLiteral("<>");
    case Op::Lt: return QStringLiteral("<");
    case Op::Gt: return QStringLiteral(">");
    case Op::Le: return QStringLiteral("<=");
    case Op::Ge: return QStringLiteral(">=");
    }
    return {};
}

template <typename T>
bool compare(const T& a, Op op, const T& b)
{
    switch (op) {
    case Op::Eq: return a == b;
    case Op::Ne: return a != b;
    case Op::Lt: return a < b;
    case Op::Gt: return a > b;
    case Op::Le: return a <= b;
    case Op::Ge: return a >= b;
    }
    return false;
}

std::optional<Number> parseNumber(const QString& text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    bool ok = false;
    Number n;
    n.integer = t.toLongLong(&ok);
    if (ok) {
        n.isInteger = true;
        n.real = double(n.integer);
        return n;
    }
    n.real = t.toDouble(&ok);
    if (ok && std::isfinite(n.real))
        return n;
    return std::nullopt;
}

bool isNumeric(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Int: case QMetaType::UInt: case QMetaType::LongLong: case QMetaType::ULongLong:
    case QMetaType::Double: case QMetaType::Float: case QMetaType::Short: case QMetaType::UShort:
    case QMetaType::Long: case QMetaType::ULong: case QMetaType::Bool:
        return true;
    default:
        return false;
    }
}

bool isInteger(const QVariant& v)
{
    return isNumeric(v) && v.typeId() != QMetaType::Double && v.typeId() != QMetaType::Float;
}

// The value compared as the field's type, as the SQL path compares: null never
// matches; a number against a number; text against the whole text.
bool numberCompare(const QVariant& v, Op op, const Number& n)
{
    if (isInteger(v) && n.isInteger)
        return compare(v.toLongLong(), op, n.integer);
    return compare(v.toDouble(), op, n.real);
}

bool locateMatches(const QVariant& v, const QString& text, const std::optional<Number>& n)
{
    if (v.isNull())
        return false;
    if (isNumeric(v))
        return n && numberCompare(v, Op::Eq, *n);
    if (v.typeId() == QMetaType::QString)
        return v.toString() == text;
    return false;
}

bool filterMatches(const QVariant& v, Op op, qlonglong value)
{
    if (v.isNull())
        return false;
    Number n;
    n.isInteger = true;
    n.integer = value;
    n.real = double(value);
    if (isNumeric(v))
        return numberCompare(v, op, n);
    if (v.typeId() == QMetaType::QString) {
        const QString s = v.toString();
        if (const auto sn = parseNumber(s)) {
            const QVariant num = sn->isInteger ? QVariant(sn->integer) : QVariant(sn->real);
            return numberCompare(num, op, n);
        }
        return compare(s, op, QString::number(value));
    }
    return false;
}

QString firstKeyword(const QString& sql)
{
    static const QRegularExpression re(QStringLiteral(R"(^[\s(]*([A-Za-z]+))"));
    return re.match(sql).captured(1).toLower();
}

// What a statement reads, as far as rowid access goes.
struct Plan {
    bool lazy = false;        // plain `select * from TABLE`: read by rowid in SQL
    QString table;            // real table name when rows can be written back
    QString rowidName;        // the rowid alias not hidden by a column
    QStringList fields;       // lazy: the table's columns
    QString memorySql;        // memory with rowid: the statement with the rowid added
};

Plan analyze(QSqlDatabase db, const QString& statement)
{
    Plan plan;
    QString st = statement.trimmed();
    while (st.endsWith(u';'))
        st = st.chopped(1).trimmed();

    static const QRegularExpression re(
        QStringLiteral(R"(^select\s+\*\s+from\s+(%1)(?:\s+(.*))?$)").arg(kIdent),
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
    static const QRegularExpression tailBad(QStringLiteral(R"(\b(group|union|intersect|except|having|window)\b)"),
                                            QRegularExpression::CaseInsensitiveOption);
    if (!tail.isEmpty() && (!tailStart.match(tail).hasMatch() || tailBad.match(tail).hasMatch()))
        return plan;

    QString table;
    {
        QSqlQuery q(db);
        Finisher fin{q};
        q.setForwardOnly(true);
        q.prepare(QStringLiteral("SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE"));
        q.addBindValue(unquote(m.captured(1)));
        if (!q.exec() || !q.next())
            return plan; // a view or a missing table: the engine tells when it runs
        table = q.value(0).toString();
        static const QRegularExpression withoutRowid(QStringLiteral(R"(without\s+rowid\s*$)"),
                                                     QRegularExpression::CaseInsensitiveOption);
        if (withoutRowid.match(q.value(1).toString().trimmed()).hasMatch())
            return plan;
    }

    QStringList columns;
    {
        QSqlQuery q(db);
        Finisher fin{q};
        q.setForwardOnly(true);
        if (!q.exec(QStringLiteral("PRAGMA table_xinfo(%1)").arg(quoteIdentifier(table))))
            return plan;
        while (q.next()) {
            if (q.value(6).toInt() != 1) // hidden columns of virtual tables are not in `*`
                columns << q.value(1).toString();
        }
    }
    if (columns.isEmpty())
        return plan;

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
        plan.lazy = true;
        plan.fields = columns;
    } else {
        const QString qt = quoteIdentifier(table);
        plan.memorySql = QStringLiteral("SELECT %1.%2, * FROM %1 %3").arg(qt, plan.rowidName, tail);
    }
    return plan;
}

// Access writes "delete * from t"; SQLite knows only "delete from t". The
// program composes that text, so it is accepted here.
QString translateStatement(const QString& sql)
{
    static const QRegularExpression re(QStringLiteral(R"(^(\s*delete)\s+\*\s*(from\b))"),
                                       QRegularExpression::CaseInsensitiveOption);
    QString out = sql;
    out.replace(re, QStringLiteral("\\1 \\2"));
    return out;
}

} // namespace

struct Query::Impl {
    Connection* con = nullptr;
    QString name;
    QStringList lines;

    QString filterText;
    std::optional<Filter> filter;
    bool filtered = false;

    bool active = false;
    bool lazy = false;
    QStringList fields;
    QString table;     // with rowidName: the rows can be written back
    QString rowidName;

    // Lazy: the current row and the rows fetched after it.
    std::optional<Row> current;
    std::deque<Row> ahead;
    bool exhausted = false;

    // In memory: all rows and the indexes of the visible ones.
    QVector<Row> rows;
    QVector<int> visible;
    int pos = 0;

    bool eof = true;
    bool editing = false;
    QMap<int, QVariant> changes;
    qint64 fetched = 0;

    QString prefix() const { return name.isEmpty() ? QString() : name + QStringLiteral(": "); }
    DbError error(const QString& text) const { return DbError(prefix() + text); }

    Connection& connection() const
    {
        if (!con)
            throw error(QStringLiteral("the query has no connection"));
        return *con;
    }
    QSqlDatabase db() const { return connection().handle(); }

    void requireActive() const
    {
        if (!active)
            throw error(QStringLiteral("Cannot perform this operation on a closed dataset"));
    }

    int fieldIndex(const QString& field) const
    {
        for (int i = 0; i < fields.size(); ++i) {
            if (fields[i].compare(field, Qt::CaseInsensitive) == 0)
                return i;
        }
        throw error(QStringLiteral("Field '%1' not found").arg(field));
    }

    const Row* currentRow() const
    {
        if (lazy)
            return current ? &*current : nullptr;
        return visible.isEmpty() ? nullptr : &rows[visible[pos]];
    }
    Row* currentRow() { return const_cast<Row*>(std::as_const(*this).currentRow()); }

    bool filterOn() const { return filtered && filter.has_value(); }

    // The filter as SQL; the integer is formatted here, the name quoted.
    QString filterSql() const
    {
        const int idx = fieldIndex(filter->field);
        return QStringLiteral("%1 %2 %3").arg(quoteIdentifier(fields[idx]), opText(filter->op),
                                              QString::number(filter->value));
    }

    QString quotedTable() const { return quoteIdentifier(table); }
    QString rowidColumn() const { return quotedTable() + u'.' + rowidName; }

    Row readRow(const QSqlQuery& q, bool withRowid)
    {
        Row r;
        const int offset = withRowid ? 1 : 0;
        if (withRowid) {
            r.rowid = q.value(0).toLongLong();
            r.hasRowid = true;
        }
        r.values.reserve(fields.size());
        for (int i = 0; i < fields.size(); ++i)
            r.values.append(q.value(i + offset));
        ++fetched;
        return r;
    }

    // Lazy: visible rows of the table in rowid order, with extra conditions.
    QVector<Row> fetchTable(QStringList conditions, const QVariantList& binds, int limit)
    {
        if (filterOn()) {
            conditions.prepend(filterSql());
        }
        QString sql = QStringLiteral("SELECT %1, * FROM %2").arg(rowidColumn(), quotedTable());
        if (!conditions.isEmpty())
            sql += QStringLiteral(" WHERE (") + conditions.join(QStringLiteral(") AND (")) + u')';
        sql += QStringLiteral(" ORDER BY %1 LIMIT %2").arg(rowidColumn(), QString::number(limit));

        QSqlQuery q(db());
        Finisher fin{q};
        q.setForwardOnly(true);
        execPrepared(q, sql, binds);
        if (q.record().count() != fields.size() + 1)
            throw error(QStringLiteral("the columns of table %1 changed; close and open the query").arg(table));
        QVector<Row> out;
        while (q.next())
            out.append(readRow(q, true));
        return out;
    }

    void lazyFirst()
    {
        QVector<Row> got = fetchTable({}, {}, kBatch);
        exhausted = got.size() < kBatch;
        ahead.clear();
        current.reset();
        if (!got.isEmpty()) {
            current = got.takeFirst();
            ahead.assign(got.begin(), got.end());
        }
        eof = !current.has_value();
    }

    void lazyNext()
    {
        if (!current) {
            eof = true;
            return;
        }
        if (ahead.empty() && !exhausted) {
            const QVector<Row> got = fetchTable({QStringLiteral("%1 > ?").arg(rowidColumn())},
                                                {current->rowid}, kBatch);
            exhausted = got.size() < kBatch;
            ahead.insert(ahead.end(), got.begin(), got.end());
        }
        if (ahead.empty()) {
            eof = true; // the last row stays current
            return;
        }
        current = ahead.front();
        ahead.pop_front();
        eof = false;
    }

    void openMemory(const QString& statement, const Plan& plan)
    {
        const QString kw = firstKeyword(statement);
        static const QStringList readers = {QStringLiteral("select"), QStringLiteral("with"),
                                            QStringLiteral("values"), QStringLiteral("pragma"),
                                            QStringLiteral("explain")};
        if (!readers.contains(kw))
            throw error(QStringLiteral("the statement returns no rows; run it with execSql"));

        QSqlQuery q(db());
        Finisher fin{q};
        q.setForwardOnly(true);
        bool withRowid = !plan.memorySql.isEmpty();
        if (!withRowid || !q.prepare(plan.memorySql)) {
            withRowid = false;
            if (!q.prepare(statement))
                throw DbError(engineMessage(q.lastError()));
        }
        if (!q.exec())
            throw DbError(engineMessage(q.lastError()));
        if (!q.isSelect())
            throw error(QStringLiteral("the statement returns no rows; run it with execSql"));
        const QSqlRecord rec = q.record();
        fields.clear();
        for (int i = withRowid ? 1 : 0; i < rec.count(); ++i)
            fields << rec.fieldName(i);
        rows.clear();
        while (q.next())
            rows.append(readRow(q, withRowid));
        if (withRowid) {
            table = plan.table;
            rowidName = plan.rowidName;
        }
    }

    void memoryFilter()
    {
        const int idx = filterOn() ? fieldIndex(filter->field) : -1;
        visible.clear();
        if (idx >= 0) {
            for (int i = 0; i < rows.size(); ++i) {
                if (filterMatches(rows[i].values[idx], filter->op, filter->value))
                    visible.append(i);
            }
        } else {
            visible.reserve(rows.size());
            for (int i = 0; i < rows.size(); ++i)
                visible.append(i);
        }
        pos = 0;
        eof = visible.isEmpty();
    }

    void toFirst()
    {
        if (lazy)
            lazyFirst();
        else
            memoryFilter();
    }

    void checkBrowseMode(Query& q)
    {
        if (editing)
            q.post();
    }

    void reset()
    {
        active = false;
        lazy = false;
        fields.clear();
        table.clear();
        rowidName.clear();
        current.reset();
        ahead.clear();
        exhausted = false;
        rows.clear();
        visible.clear();
        pos = 0;
        eof = true;
        editing = false;
        changes.clear();
    }
};

Query::Query(Connection& connection, const QString& name)
    : d(std::make_unique<Impl>())
{
    d->con = &connection;
    d->name = name;
    connection.attach(this);
}

Query::~Query()
{
    if (d->con)
        d->con->detach(this);
}

void Query::detachFromConnection()
{
    close();
    d->con = nullptr;
}

QString Query::name() const { return d->name; }

Connection& Query::connection() const { return d->connection(); }

QStringList Query::sql() const { return d->lines; }

void Query::setSql(const QStringList& lines)
{
    close();
    d->lines = lines;
}

void Query::setSql(const QString& line) { setSql(QStringList{line}); }

void Query::clearSql() { setSql(QStringList{}); }

void Query::addSql(const QString& line)
{
    close();
    d->lines << line;
}

QString Query::statement() const { return d->lines.join(u'\n'); }

void Query::open()
{
    if (d->active)
        return;
    const QString st = statement();
    if (st.trimmed().isEmpty())
        throw d->error(QStringLiteral("the query has no statement"));
    QSqlDatabase db = d->db();
    const Plan plan = analyze(db, st);
    try {
        if (plan.lazy) {
            d->lazy = true;
            d->fields = plan.fields;
            d->table = plan.table;
            d->rowidName = plan.rowidName;
        } else {
            d->openMemory(st, plan);
        }
        d->active = true;
        d->toFirst();
    } catch (...) {
        d->reset();
        throw;
    }
}

void Query::close() { d->reset(); }

bool Query::isActive() const { return d->active; }

void Query::first()
{
    d->requireActive();
    d->checkBrowseMode(*this);
    d->toFirst();
}

void Query::next()
{
    d->requireActive();
    d->checkBrowseMode(*this);
    if (d->lazy) {
        d->lazyNext();
    } else if (d->pos + 1 < d->visible.size()) {
        ++d->pos;
        d->eof = false;
    } else {
        d->eof = true; // the last row stays current
    }
}

bool Query::eof() const { return !d->active || d->eof; }

int Query::recordCount() const
{
    d->requireActive();
    if (!d->lazy)
        return d->visible.size();
    QString sql = QStringLiteral("SELECT count(*) FROM %1").arg(d->quotedTable());
    if (d->filterOn())
        sql += QStringLiteral(" WHERE ") + d->filterSql();
    QSqlQuery q(d->db());
    Finisher fin{q};
    q.setForwardOnly(true);
    if (!q.exec(sql) || !q.next())
        throw DbError(engineMessage(q.lastError()));
    return q.value(0).toInt();
}

QStringList Query::fieldNames() const
{
    d->requireActive();
    return d->fields;
}

bool Query::hasField(const QString& name) const
{
    d->requireActive();
    return d->fields.contains(name, Qt::CaseInsensitive);
}

QVariant Query::value(const QString& name) const
{
    d->requireActive();
    const int idx = d->fieldIndex(name);
    if (d->editing) {
        const auto it = d->changes.constFind(idx);
        if (it != d->changes.constEnd())
            return *it;
    }
    const Row* row = d->currentRow();
    return row ? row->values.value(idx) : QVariant();
}

QString Query::asString(const QString& name) const
{
    const QVariant v = value(name);
    return v.isNull() ? QString() : v.toString();
}

qlonglong Query::asInteger(const QString& name) const
{
    const QVariant v = value(name);
    if (v.isNull())
        return 0;
    if (isInteger(v))
        return v.toLongLong();
    if (isNumeric(v)) {
        const double x = v.toDouble();
        if (std::isfinite(x) && std::fabs(x) < 9.2e18)
            return std::llrint(x);
    } else {
        bool ok = false;
        const qlonglong n = v.toString().trimmed().toLongLong(&ok);
        if (ok)
            return n;
    }
    throw d->error(QStringLiteral("'%1' is not a valid integer value (field %2)").arg(v.toString(), name));
}

void Query::edit()
{
    d->requireActive();
    if (d->editing)
        return;
    if (!d->currentRow())
        throw d->error(QStringLiteral("Cannot perform this operation on an empty dataset"));
    d->editing = true;
    d->changes.clear();
}

void Query::setValue(const QString& name, const QVariant& value)
{
    d->requireActive();
    const int idx = d->fieldIndex(name);
    if (!d->editing)
        throw d->error(QStringLiteral("Dataset not in edit or insert mode"));
    d->changes[idx] = value;
}

void Query::setInteger(const QString& name, qlonglong value) { setValue(name, QVariant(value)); }

bool Query::isEditing() const { return d->editing; }

void Query::cancel()
{
    d->editing = false;
    d->changes.clear();
}

void Query::post()
{
    if (!d->active || !d->editing)
        return;
    if (d->changes.isEmpty()) {
        cancel();
        return;
    }
    Row* row = d->currentRow();
    if (!row || d->table.isEmpty() || d->rowidName.isEmpty() || !row->hasRowid)
        throw d->error(QStringLiteral(
            "this result cannot be updated: its rows do not come from one table with a rowid "
            "(a view, a join, grouping or a table without rowid)"));

    QStringList sets;
    QVariantList binds;
    for (auto it = d->changes.cbegin(); it != d->changes.cend(); ++it) {
        sets << quoteIdentifier(d->fields[it.key()]) + QStringLiteral(" = ?");
        binds << it.value();
    }
    binds << row->rowid;
    const QString sql = QStringLiteral("UPDATE %1 SET %2 WHERE %3 = ?")
                            .arg(d->quotedTable(), sets.join(QStringLiteral(", ")), d->rowidName);
    QSqlDatabase db = d->db();
    {
        QSqlQuery q(db);
        Finisher fin{q};
        execPrepared(q, sql, binds);
        if (q.numRowsAffected() < 1)
            throw d->error(QStringLiteral("the row to update no longer exists in table %1").arg(d->table));
    }

    // Read the row back: the column's affinity decides what was stored.
    bool reread = false;
    {
        QSqlQuery q(db);
        Finisher fin{q};
        q.setForwardOnly(true);
        q.prepare(QStringLiteral("SELECT %1, * FROM %2 WHERE %1 = ?").arg(d->rowidColumn(), d->quotedTable()));
        q.addBindValue(row->rowid);
        if (q.exec() && q.record().count() == d->fields.size() + 1 && q.next()) {
            *row = d->readRow(q, true);
            reread = true;
        }
    }
    if (!reread) {
        for (auto it = d->changes.cbegin(); it != d->changes.cend(); ++it)
            row->values[it.key()] = it.value();
    }
    cancel();
}

bool Query::locate(const QString& field, const QString& value)
{
    d->requireActive();
    d->checkBrowseMode(*this);
    const int idx = d->fieldIndex(field);
    const std::optional<Number> number = parseNumber(value);

    if (d->lazy) {
        // Bound as text, the value takes the column's affinity; a column without
        // one holding a number is compared with the number itself.
        const QString col = quoteIdentifier(d->fields[idx]);
        QString cond = QStringLiteral("%1 = ?").arg(col);
        QVariantList binds{value};
        if (number) {
            cond = QStringLiteral("%1 = ? OR (typeof(%1) IN ('integer', 'real') AND %1 = ?)").arg(col);
            binds << (number->isInteger ? QVariant(number->integer) : QVariant(number->real));
        }
        QVector<Row> got = d->fetchTable({cond}, binds, 1);
        if (got.isEmpty())
            return false;
        d->current = got.takeFirst();
        d->ahead.clear();
        d->exhausted = false;
        d->eof = false;
        return true;
    }

    for (int i = 0; i < d->visible.size(); ++i) {
        if (locateMatches(d->rows[d->visible[i]].values[idx], value, number)) {
            d->pos = i;
            d->eof = false;
            return true;
        }
    }
    return false;
}

void Query::setFilter(const QString& expression)
{
    std::optional<Filter> parsed;
    if (!expression.trimmed().isEmpty())
        parsed = parseFilter(expression);
    if (d->active)
        d->checkBrowseMode(*this);
    d->filterText = expression;
    d->filter = parsed;
    if (d->active && d->filtered)
        d->toFirst();
}

QString Query::filter() const { return d->filterText; }

void Query::setFiltered(bool on)
{
    if (on == d->filtered)
        return;
    if (d->active)
        d->checkBrowseMode(*this);
    d->filtered = on;
    if (d->active)
        d->toFirst();
}

bool Query::isFiltered() const { return d->filtered; }

int Query::execSql(const QVariantList& bindValues)
{
    const QString sql = translateStatement(statement());
    if (sql.trimmed().isEmpty())
        throw d->error(QStringLiteral("the query has no statement"));
    QSqlQuery q(d->db());
    Finisher fin{q};
    execPrepared(q, sql, bindValues);
    // The driver reports the last change count of the connection, so a
    // statement that changes no rows itself must not read it.
    static const QStringList changers = {QStringLiteral("insert"), QStringLiteral("update"),
                                         QStringLiteral("delete"), QStringLiteral("replace"),
                                         QStringLiteral("with")};
    if (q.isSelect() || !changers.contains(firstKeyword(sql)))
        return 0;
    return q.numRowsAffected();
}

void Query::saveToFile(const QString& path) const
{
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    QStringEncoder encoder(QStringConverter::System);
    QByteArray bytes;
    for (const QString& line : d->lines) {
        for (const QString& part : line.split(lineBreak)) {
            bytes += encoder.encode(part);
            bytes += "\r\n";
        }
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw DbError(QStringLiteral("Cannot write the file \"%1\": %2").arg(path, file.errorString()));
    if (file.write(bytes) != bytes.size() || !file.flush())
        throw DbError(QStringLiteral("Cannot write the file \"%1\": %2").arg(path, file.errorString()));
    file.close();
}

qint64 Query::rowsFetched() const { return d->fetched; }

} // namespace db
