/*
 * Wraps SQLite's C interface in objects that close, finalize or roll back by themselves, and turns
 * failures to open, prepare, step or execute into common::Error. SqliteFile owns the connection;
 * Statement and Transaction keep a reference to it and must not outlive it. A Statement is bound,
 * stepped while step() returns true, read by column between steps, and reset before it is bound
 * anew.
 */
#include "parallel/sqlitefile.h"

#include "optimizer/project.h"

#include <QFile>

#include <sqlite3.h>

namespace parallel {

namespace {

// How long SQLite retries on a lock held by another connection before a call fails as busy.
constexpr int busyTimeoutMs = 30000;

common::Error failure(const QString& path, const QString& what, const QString& reason)
{
    return common::Error(QStringLiteral("%1 (%2): %3").arg(what, path, reason));
}

} // namespace

SqliteFile::SqliteFile(const QString& path, Mode mode) : m_path(path)
{
    int flags = SQLITE_OPEN_READONLY;
    if (mode == Mode::ReadWrite)
        flags = SQLITE_OPEN_READWRITE;
    else if (mode == Mode::Create)
        flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    const QByteArray file = QFile::encodeName(path);
    const int rc = sqlite3_open_v2(file.constData(), &m_db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which carries the message and has to be
        // closed. It is null only when SQLite had no memory for it; then the code alone gives the
        // text.
        const QString reason = m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QString::fromUtf8(sqlite3_errstr(rc));
        sqlite3_close(m_db);
        m_db = nullptr;
        throw failure(path, QStringLiteral("cannot open the database"), reason);
    }
    sqlite3_busy_timeout(m_db, busyTimeoutMs);
    // A quoted name that is no column must fail, not turn into a text value.
    sqlite3_db_config(m_db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    // A slice killed with kill -9 can leave a hot journal in its copy.
    if (mode == Mode::ReadOnly) {
        try {
            optimizer::rollBackInterruptedWrite(m_db, path);
        } catch (const optimizer::ProjectError& e) {
            // The destructor does not run when the constructor throws, so the connection is closed
            // here.
            sqlite3_close(m_db);
            throw common::Error(e.message());
        }
    }
}

SqliteFile::~SqliteFile()
{
    sqlite3_close_v2(m_db);
}

QString SqliteFile::lastError() const
{
    return QString::fromUtf8(sqlite3_errmsg(m_db));
}

void SqliteFile::exec(const QString& sql)
{
    if (sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, nullptr) != SQLITE_OK)
        throw failure(m_path, sql, lastError());
}

bool SqliteFile::hasTable(const QString& name)
{
    // Views count as tables, and case is ignored for ASCII letters.
    Statement q(*this, QStringLiteral("SELECT 1 FROM sqlite_master WHERE type IN ('table', 'view') AND name = ?1 COLLATE NOCASE"));
    q.bind(1, name);
    return q.step();
}

QStringList SqliteFile::columns(const QString& table)
{
    Statement q(*this, QStringLiteral("SELECT name FROM pragma_table_info(?1)"));
    q.bind(1, table);
    QStringList names;
    while (q.step())
        names << q.text(0);
    return names;
}

void ValueFree::operator()(sqlite3_value* v) const
{
    sqlite3_value_free(v);
}

Statement::Statement(SqliteFile& db, const QString& sql) : m_db(db), m_sql(sql)
{
    const QByteArray text = sql.toUtf8();
    // On failure SQLite leaves the statement null, so nothing needs finalizing when this throws.
    if (sqlite3_prepare_v2(db.handle(), text.constData(), int(text.size()), &m_stmt, nullptr) != SQLITE_OK)
        throw failure(db.path(), sql, db.lastError());
}

Statement::~Statement()
{
    sqlite3_finalize(m_stmt);
}

void Statement::bind(int index, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the text, which is needed because `utf8` ends with this
    // function. Parameter indexes start at 1.
    sqlite3_bind_text(m_stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
}

void Statement::bind(int index, qint64 number)
{
    sqlite3_bind_int64(m_stmt, index, number);
}

void Statement::bind(int index, const Value& value)
{
    // An empty Value stands for NULL.
    if (value)
        sqlite3_bind_value(m_stmt, index, value.get());
    else
        sqlite3_bind_null(m_stmt, index);
}

bool Statement::step()
{
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    throw failure(m_db.path(), m_sql, m_db.lastError());
}

void Statement::reset()
{
    // A reset alone keeps the old bindings; after clearing, a parameter that is not bound again is
    // NULL.
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

int Statement::columnCount() const
{
    return sqlite3_column_count(m_stmt);
}

QString Statement::columnName(int col) const
{
    return QString::fromUtf8(sqlite3_column_name(m_stmt, col));
}

bool Statement::isNull(int col) const
{
    return sqlite3_column_type(m_stmt, col) == SQLITE_NULL;
}

QString Statement::text(int col) const
{
    // The text must be fetched before its byte count, since the conversion to UTF-8 can change the
    // length. NULL gives a null QString.
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, col));
    return t ? QString::fromUtf8(t, sqlite3_column_bytes(m_stmt, col)) : QString();
}

qint64 Statement::integer(int col) const
{
    return sqlite3_column_int64(m_stmt, col);
}

Value Statement::value(int col) const
{
    // The column's own value is valid only until the next step or reset; the duplicate belongs to
    // the caller.
    return Value(sqlite3_value_dup(sqlite3_column_value(m_stmt, col)));
}

void backupDatabase(const QString& from, const QString& to)
{
    try {
        optimizer::backupDatabase(from, to);
    } catch (const optimizer::ProjectError& e) {
        throw common::Error(e.message());
    }
}

Transaction::Transaction(SqliteFile& db) : m_db(db)
{
    // Takes the write lock at once, so waiting for another writer happens here and not at the
    // first change.
    m_db.exec(QStringLiteral("BEGIN IMMEDIATE"));
}

Transaction::~Transaction()
{
    // Calls SQLite directly because exec() throws, which a destructor must not do.
    if (m_open)
        sqlite3_exec(m_db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit()
{
    // If this throws, m_open stays true and the destructor rolls back.
    m_db.exec(QStringLiteral("COMMIT"));
    m_open = false;
}

} // namespace parallel
