/*
 * Opens SQLite files and runs SQL on them, turning the failures it detects into common::Error. A
 * Statement is prepared on a Database, bound, stepped, and its columns read before the next step
 * or reset; values needed for longer are copied out. Statement and Transaction keep a reference to
 * their Database, so it must outlive both. The time limit is shared state on the Database: a
 * progress callback interrupts whichever statement is running, and the step that was cut short
 * words the error. Backups go through a read-only source connection, whose opening first clears up
 * an interrupted write.
 */
#include "project/database.h"

#include <QFile>

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdio>

namespace project {

namespace {

using Kind = common::Error::Kind;

int openFlags(Database::Mode mode)
{
    switch (mode) {
    case Database::Mode::ReadOnly:
        return SQLite::OPEN_READONLY;
    case Database::Mode::ReadWrite:
        return SQLite::OPEN_READWRITE;
    case Database::Mode::Create:
        break;
    }
    return SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE;
}

QString reasonOf(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

// A writer killed in the middle of a transaction leaves a hot journal that only
// a connection allowed to write can roll back; until then a read-only
// connection cannot read the file.
void rollBackInterruptedWrite(sqlite3* db, const QString& path)
{
    // Opening a file does not yet read it; this query does, which is what brings a leftover
    // journal to light. Other errors are left for the caller's first real statement to report.
    const char* probe = "SELECT 1 FROM sqlite_master LIMIT 1";
    if (sqlite3_exec(db, probe, nullptr, nullptr, nullptr) == SQLITE_OK
        || sqlite3_extended_errcode(db) != SQLITE_READONLY_ROLLBACK)
        return;
    // The first read through a writable connection performs the rollback. ReadWrite mode does not
    // come back into this function, so there is no recursion.
    Database writer(path, Database::Mode::ReadWrite, Database::Use::Step);
    writer.exec(QString::fromLatin1(probe));
}

} // namespace

Database::Database(const QString& path, Mode mode, Use use)
    : m_path(path),
      m_use(use)
{
    const QByteArray file = QFile::encodeName(path);
    const int busyMs = use == Use::Copy ? 30000 : 10000;
    try {
        m_db = std::make_unique<SQLite::Database>(file.constData(), openFlags(mode), busyMs);
    } catch (const SQLite::Exception& e) {
        // m_db is still empty here, so the reason has to come from the exception and not from
        // lastError(). In Step use fail() would leave the path out, hence the separate throw.
        if (use == Use::Copy)
            fail(QStringLiteral("cannot open the database"), reasonOf(e));
        throw common::Error(QStringLiteral("cannot open the database %1: %2").arg(path, reasonOf(e)), Kind::Database,
                            reasonOf(e));
    }
    // A quoted name that is no column must fail, not turn into a text value.
    if (use == Use::Copy)
        sqlite3_db_config(handle(), SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    if (mode == Mode::ReadOnly)
        rollBackInterruptedWrite(handle(), path);
}

// Defined here because the header only forward-declares SQLite::Database, and unique_ptr needs the
// full type to delete it.
Database::~Database() = default;

sqlite3* Database::handle() const
{
    return m_db->getHandle();
}

QString Database::lastError() const
{
    return QString::fromUtf8(sqlite3_errmsg(handle()));
}

void Database::fail(const QString& what, const QString& reason) const
{
    if (m_use == Use::Copy)
        throw common::Error(QStringLiteral("%1 (%2): %3").arg(what, m_path, reason), Kind::Database, reason);
    throw common::Error(QStringLiteral("%1: %2").arg(what, reason), Kind::Database, reason);
}

void Database::exec(const QString& sql)
{
    if (sqlite3_exec(handle(), sql.toUtf8().constData(), nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(sql, lastError());
}

bool Database::hasTable(const QString& name)
{
    // NOCASE matches the way SQLite itself compares table names; a view counts as a table too.
    Statement q(
        *this,
        QStringLiteral("SELECT 1 FROM sqlite_master WHERE type IN ('table', 'view') AND name = ?1 COLLATE NOCASE"));
    q.bind(1, name);
    return q.step();
}

QStringList Database::columns(const QString& table)
{
    Statement q(*this, QStringLiteral("SELECT name FROM pragma_table_info(?1)"));
    q.bind(1, table);
    QStringList names;
    while (q.step())
        names << q.text(0);
    return names;
}

qint64 Database::dataVersion()
{
    sqlite3_stmt* stmt = nullptr;
    // -1 marks a failed prepare or step. Numbers are only comparable when read through the same
    // connection, and its own commits do not change them.
    qint64 version = -1;
    if (sqlite3_prepare_v2(handle(), "PRAGMA data_version", -1, &stmt, nullptr) == SQLITE_OK
        && sqlite3_step(stmt) == SQLITE_ROW)
        version = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    if (version < 0)
        throw common::Error(QStringLiteral("cannot read the database's data version: %1").arg(lastError()),
                            Kind::Database, lastError());
    return version;
}

void Database::limitQueryTime(qint64 ms, std::function<QString(const QString&)> overTime)
{
    m_limitMs = ms;
    m_overTime = std::move(overTime);
    m_clock.start();
    // SQLite calls progress about once per 10000 virtual machine instructions, so a statement can
    // run slightly past the limit. The handler keeps this pointer, which holds because a Database
    // cannot be copied.
    sqlite3_progress_handler(handle(), 10000, &Database::progress, this);
}

int Database::progress(void* self)
{
    const auto* db = static_cast<Database*>(self);
    // Non-zero makes the running statement end with SQLITE_INTERRUPT. With a limit of 2000 ms,
    // 1900 ms elapsed gives 0 and 2100 ms gives 1; after stopClock() the result is 0.
    return db->m_clock.isValid() && db->m_clock.hasExpired(db->m_limitMs) ? 1 : 0;
}

void ValueFree::operator()(sqlite3_value* v) const
{
    sqlite3_value_free(v);
}

bool isNull(const Value& value)
{
    return !value || sqlite3_value_type(value.get()) == SQLITE_NULL;
}

qint64 integerOf(const Value& value)
{
    return value ? sqlite3_value_int64(value.get()) : 0;
}

QString textOf(const Value& value)
{
    if (!value)
        return {};
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value.get()));
    // The text call comes first because it may convert the value, and the byte count must be that
    // of the converted UTF-8.
    return text ? QString::fromUtf8(text, sqlite3_value_bytes(value.get())) : QString();
}

Statement::Statement(Database& db, const QString& sql)
    : Statement(db, sql, QString())
{
}

Statement::Statement(Database& db, const QString& sql, const QString& label)
    : m_db(db),
      m_sql(sql),
      m_label(label)
{
    const QByteArray text = sql.toUtf8();
    const char* tail = nullptr;
    // Only the first statement is compiled: "SELECT 1; SELECT 2" leaves "SELECT 2" as the tail.
    // Blank or comment-only text succeeds with a null m_stmt, for which readOnly() returns false.
    if (sqlite3_prepare_v2(db.handle(), text.constData(), int(text.size()), &m_stmt, &tail) != SQLITE_OK)
        fail(label, db.lastError());
    // The tail points into the local buffer, so it is copied before that goes.
    m_tail = QString::fromUtf8(tail).trimmed();
}

Statement::~Statement()
{
    sqlite3_finalize(m_stmt);
}

void Statement::fail(const QString& label, const QString& reason) const
{
    // Null must be tested before empty, since a null QString is also empty. Null comes from the
    // constructor without a label and selects the message with the SQL text.
    if (label.isNull())
        m_db.fail(m_sql, reason);
    if (label.isEmpty())
        throw common::Error(reason, common::Error::Kind::Database, reason);
    throw common::Error(QStringLiteral("%1: %2").arg(label, reason), common::Error::Kind::Database, reason);
}

bool Statement::readOnly() const
{
    return m_stmt && sqlite3_stmt_readonly(m_stmt);
}

void Statement::check(int rc)
{
    if (rc != SQLITE_OK)
        fail(m_label, m_db.lastError());
}

void Statement::bind(int index, const QString& text)
{
    bindText(index, text.toUtf8());
}

void Statement::bind(int index, qint64 number)
{
    check(sqlite3_bind_int64(m_stmt, index, number));
}

void Statement::bind(int index, const Value& value)
{
    // An empty Value pointer and a Value holding SQL null both end up as null.
    check(value ? sqlite3_bind_value(m_stmt, index, value.get()) : sqlite3_bind_null(m_stmt, index));
}

void Statement::bindReal(int index, double number)
{
    check(sqlite3_bind_double(m_stmt, index, number));
}

void Statement::bindNumber(int index, double number)
{
    if (std::isfinite(number))
        bindReal(index, number);
    else
        bindNull(index);
}

void Statement::bindNull(int index)
{
    check(sqlite3_bind_null(m_stmt, index));
}

void Statement::bindText(int index, const QByteArray& utf8)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call; bind() passes a temporary that
    // is gone right after it.
    check(sqlite3_bind_text64(m_stmt, index, utf8.constData(), quint64(utf8.size()), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Statement::bindBlob(int index, const QByteArray& data)
{
    check(sqlite3_bind_blob64(m_stmt, index, data.constData(), quint64(data.size()), SQLITE_TRANSIENT));
}

bool Statement::step()
{
    return step(m_label);
}

bool Statement::step(const QString& label)
{
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // An interrupt without an overTime callback is reported like any other failure.
    if (rc == SQLITE_INTERRUPT && m_db.m_overTime)
        throw common::Error(m_db.m_overTime(label), common::Error::Kind::Database);
    fail(label, m_db.lastError());
}

void Statement::reset()
{
    sqlite3_reset(m_stmt);
    // sqlite3_reset keeps the bindings, so they are cleared separately; a parameter not bound
    // again then reads as null.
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
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, col));
    return t ? QString::fromUtf8(t, sqlite3_column_bytes(m_stmt, col)) : QString();
}

qint64 Statement::integer(int col) const
{
    return sqlite3_column_int64(m_stmt, col);
}

double Statement::number(int col, bool* ok) const
{
    switch (sqlite3_column_type(m_stmt, col)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
        *ok = true;
        return sqlite3_column_double(m_stmt, col);
    case SQLITE_TEXT:
        // " 2.5 " gives 2.5, while "abc" sets *ok to false and gives 0.
        return text(col).trimmed().toDouble(ok);
    default:
        *ok = false;
        return 0.0;
    }
}

Value Statement::value(int col) const
{
    // The column's own value lasts only until the next step, so it is duplicated. A null column
    // gives a Value that holds SQL null, not an empty pointer.
    return Value(sqlite3_value_dup(sqlite3_column_value(m_stmt, col)));
}

QByteArray Statement::exact(int col) const
{
    const int type = sqlite3_column_type(m_stmt, col);
    // The leading type digit keeps integer 1 and real 1.0 apart; a null is that digit alone.
    QByteArray out(1, char('0' + type));
    if (type == SQLITE_INTEGER) {
        const sqlite3_int64 v = sqlite3_column_int64(m_stmt, col);
        out.append(reinterpret_cast<const char*>(&v), sizeof v);
    } else if (type == SQLITE_FLOAT) {
        const double v = sqlite3_column_double(m_stmt, col);
        out.append(reinterpret_cast<const char*>(&v), sizeof v);
    } else if (type != SQLITE_NULL) {
        const char* bytes = static_cast<const char*>(sqlite3_column_blob(m_stmt, col));
        const int n = sqlite3_column_bytes(m_stmt, col);
        // The length prefix keeps joined columns unambiguous: 'ab','c' becomes "32:ab31:c", but
        // 'a','bc' becomes "31:a32:bc".
        out.append(QByteArray::number(n)).append(':').append(bytes, n);
    }
    return out;
}

void backupDatabase(const QString& from, const QString& to)
{
    const QByteArray target = QFile::encodeName(to);
    // The result is ignored because the target need not exist yet.
    std::remove(target.constData());
    Database source(from, Database::Mode::ReadOnly, Database::Use::Step);
    std::unique_ptr<SQLite::Database> copy;
    QString reason;
    try {
        copy = std::make_unique<SQLite::Database>(target.constData(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // Declared after the copy and inside the try, so the backup is finished before either
        // connection closes.
        SQLite::Backup backup(*copy, source.engine());
        // All pages in one go; a busy source is waited for like any statement.
        int rc = SQLITE_OK;
        // SQLITE_DONE ends the loop; codes other than OK, BUSY and LOCKED are thrown by
        // executeStep and handled below.
        do {
            rc = backup.executeStep(-1);
            if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
                sqlite3_sleep(50);
        } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
    } catch (const SQLite::Exception& e) {
        // Backup errors are recorded on the destination connection. If copy is still null, opening
        // the target failed and only the exception has the reason.
        reason = copy ? QString::fromUtf8(sqlite3_errmsg(copy->getHandle())) : reasonOf(e);
    }
    if (!reason.isNull())
        throw common::Error(QStringLiteral("cannot copy the database (%1): %2").arg(to, reason), Kind::Database, reason);
}

Transaction::Transaction(Database& db)
    : m_db(db)
{
    try {
        // IMMEDIATE takes the write lock now, so a competing writer shows up here and not at the
        // first write.
        m_transaction = std::make_unique<SQLite::Transaction>(db.engine(), SQLite::TransactionBehavior::IMMEDIATE);
    } catch (const SQLite::Exception& e) {
        m_db.fail(QStringLiteral("BEGIN IMMEDIATE"), reasonOf(e));
    }
}

Transaction::~Transaction() = default;

void Transaction::commit()
{
    try {
        // If this throws, the transaction still counts as uncommitted and is rolled back on
        // destruction. A second commit() after a successful one fails.
        m_transaction->commit();
    } catch (const SQLite::Exception& e) {
        m_db.fail(QStringLiteral("COMMIT"), reasonOf(e));
    }
}

} // namespace project
