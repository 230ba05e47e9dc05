/*
 * Joins a query's statement lines, filter and pending edit to one cursor, which exists just while
 * the query is open. open() analyzes the statement, picks a paging or an in-memory cursor and
 * moves to the first visible row; reading and navigation then go through that cursor. Before the
 * current row or the filter changes, a pending edit is posted, because it belongs to whatever row
 * is current when it is written. execSql() works beside all this with a statement of its own.
 */
#include "db/query.h"

#include "db/connection.h"
#include "db/cursor.h"
#include "db/dberror.h"
#include "db/filter.h"
#include "db/rowedit.h"
#include "db/sqlanalysis.h"
#include "db/sqlrun.h"
#include "db/statementlines.h"

#include <cmath>
#include <memory>
#include <optional>

namespace db {

struct Query::Impl {
    Connection* con = nullptr;
    QString name;
    QStringList lines;

    QString filterText;
    std::optional<Filter> filter;
    bool filtered = false;

    std::unique_ptr<Cursor> cursor; // set while the query is open
    RowEdit edit;
    // Handed by reference to each cursor, so the count runs on when the query is closed and opened
    // again.
    qint64 fetched = 0;

    QString prefix() const { return name.isEmpty() ? QString() : name + QStringLiteral(": "); }
    common::Error error(const QString& text) const { return dbError(prefix() + text); }

    Connection& connection() const
    {
        if (!con)
            throw error(QStringLiteral("the query has no connection"));
        return *con;
    }

    bool active() const { return cursor != nullptr; }

    // Doubles as the guard of the public methods: calling it and dropping the result just throws
    // when the query is closed.
    Cursor& open() const
    {
        if (!cursor)
            throw error(QStringLiteral("Cannot perform this operation on a closed dataset"));
        return *cursor;
    }

    // A stored filter has no effect until filtering is switched on; null tells the cursor that all
    // rows are visible.
    const Filter* activeFilter() const { return filtered && filter ? &*filter : nullptr; }

    // Needs an open cursor; callers test for that first.
    void toFirst() { cursor->first(activeFilter()); }

    // Moving away from a row posts its pending edit.
    void checkBrowseMode()
    {
        if (edit.isEditing())
            edit.post(*cursor);
    }

    // The edit is dropped, not posted: without the cursor there is no row left to write it to.
    void reset()
    {
        cursor.reset();
        edit.cancel();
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
    // Null after detachFromConnection(); the connection must not be called then.
    if (d->con)
        d->con->detach(this);
}

void Query::detachFromConnection()
{
    // The cursor works on the connection, so it goes before the pointer is cleared.
    close();
    d->con = nullptr;
}

QStringList Query::sql() const
{
    return d->lines;
}

void Query::setSql(const QStringList& lines)
{
    close();
    d->lines = lines;
}

void Query::setSql(const QString& line)
{
    setSql(QStringList {line});
}

void Query::clearSql()
{
    setSql(QStringList {});
}

void Query::addSql(const QString& line)
{
    close();
    d->lines << line;
}

QString Query::statement() const
{
    return joinStatement(d->lines);
}

void Query::open()
{
    // Opening an open query keeps its position and its pending edit.
    if (d->active())
        return;
    const QString st = statement();
    if (st.trimmed().isEmpty())
        throw d->error(QStringLiteral("the query has no statement"));
    Connection& con = d->connection();
    const ReadPlan plan = analyze(con.handle(), st);
    try {
        // Rows paged in SQL need the plan alone; the in-memory cursor also gets the statement, to
        // run it as written when the plan has no rowid form.
        if (plan.pagedByRowid)
            d->cursor = std::make_unique<TableCursor>(con, d->prefix(), d->fetched, plan);
        else
            d->cursor = std::make_unique<MemoryCursor>(con, d->prefix(), d->fetched, st, plan);
        d->toFirst();
    } catch (...) {
        // The cursor may already be set when moving to the first row throws. Without the reset the
        // query would count as open with no valid position.
        d->reset();
        throw;
    }
}

void Query::close()
{
    d->reset();
}

bool Query::isActive() const
{
    return d->active();
}

void Query::first()
{
    d->open();
    d->checkBrowseMode();
    d->toFirst();
}

void Query::next()
{
    d->open();
    d->checkBrowseMode();
    d->cursor->next(d->activeFilter());
}

bool Query::eof() const
{
    // A closed query counts as being at its end, so a loop on eof() stops instead of throwing.
    return !d->active() || d->cursor->eof();
}

int Query::recordCount() const
{
    return d->open().count(d->activeFilter());
}

int Query::recordsAfterCurrent() const
{
    return d->open().countAfterCurrent(d->activeFilter());
}

QStringList Query::fieldNames() const
{
    return d->open().fields();
}

bool Query::hasField(const QString& name) const
{
    return d->open().fields().contains(name, Qt::CaseInsensitive);
}

QVariant Query::value(const QString& name) const
{
    const Cursor& cursor = d->open();
    const int idx = cursor.fieldIndex(name);
    // A pending change hides the stored value, so a field reads back what was just set, even
    // before post().
    if (const QVariant* changed = d->edit.changed(idx))
        return *changed;
    const Row* row = cursor.current();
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
    if (isIntegerValue(v))
        return v.toLongLong();
    if (isNumeric(v)) {
        const double x = v.toDouble();
        // The bound lies just under 2^63, about 9.22e18, beyond which llrint() has no defined
        // result. Under the default rounding mode 3.7 gives 4 and 2.5 gives 2, the even neighbour.
        // Infinite, NaN and larger values fall through to the error.
        if (std::isfinite(x) && std::fabs(x) < 9.2e18)
            return std::llrint(x);
    } else {
        bool ok = false;
        // Text has to be a whole integer once trimmed: " 42 " gives 42, while "4.5" or an empty
        // text ends in the error below.
        const qlonglong n = v.toString().trimmed().toLongLong(&ok);
        if (ok)
            return n;
    }
    throw d->error(QStringLiteral("'%1' is not a valid integer value (field %2)").arg(v.toString(), name));
}

void Query::edit()
{
    const Cursor& cursor = d->open();
    if (d->edit.isEditing())
        return;
    // Only an empty result has no current row; past the end the last row can still be edited.
    if (!cursor.current())
        throw d->error(QStringLiteral("Cannot perform this operation on an empty dataset"));
    d->edit.begin();
}

void Query::setValue(const QString& name, const QVariant& value)
{
    const int idx = d->open().fieldIndex(name);
    if (!d->edit.isEditing())
        throw d->error(QStringLiteral("Dataset not in edit or insert mode"));
    d->edit.set(idx, value);
}

void Query::setInteger(const QString& name, qlonglong value)
{
    setValue(name, QVariant(value));
}

bool Query::isEditing() const
{
    return d->edit.isEditing();
}

void Query::cancel()
{
    d->edit.cancel();
}

void Query::post()
{
    if (!d->active() || !d->edit.isEditing())
        return;
    d->edit.post(*d->cursor);
}

bool Query::locate(const QString& field, const QString& value)
{
    d->open();
    d->checkBrowseMode();
    return d->cursor->locate(d->cursor->fieldIndex(field), value, d->activeFilter());
}

void Query::setFilter(const QString& expression)
{
    // Parsed before anything is touched: a bad expression throws and leaves the old filter, the
    // position and the pending edit as they were.
    std::optional<Filter> parsed;
    if (!expression.trimmed().isEmpty())
        parsed = Filter::parse(expression);
    // Posted while the edited row is still current; after toFirst() the changes would land on
    // another row.
    if (d->active())
        d->checkBrowseMode();
    d->filterText = expression;
    d->filter = parsed;
    // With filtering off the new filter changes nothing visible, so the position is kept.
    if (d->active() && d->filtered)
        d->toFirst();
}

QString Query::filter() const
{
    return d->filterText;
}

void Query::setFiltered(bool on)
{
    if (on == d->filtered)
        return;
    if (d->active())
        d->checkBrowseMode();
    d->filtered = on;
    if (d->active())
        d->toFirst();
}

bool Query::isFiltered() const
{
    return d->filtered;
}

int Query::execSql(const QVariantList& bindValues)
{
    const QString sql = sqliteStatement(statement());
    if (sql.trimmed().isEmpty())
        throw d->error(QStringLiteral("the query has no statement"));
    QSqlQuery q(d->connection().handle());
    Finisher fin {q};
    execPrepared(q, sql, bindValues);
    // `with` can begin a query as well as a change and passes changesRows(), so isSelect() has to
    // sort out the queries.
    if (q.isSelect() || !changesRows(sql))
        return 0;
    return q.numRowsAffected();
}

void Query::saveToFile(const QString& path) const
{
    // The lines are saved as they were set, without the rewriting that execSql() applies.
    saveStatementLines(d->lines, path);
}

qint64 Query::rowsFetched() const
{
    return d->fetched;
}

} // namespace db
