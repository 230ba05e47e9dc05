/*
 * Keeps one named Qt SQL connection to a SQLite file and opens it on demand: handle() runs
 * ensureOpen(), so the statements below need no open() first. open() checks the file before the
 * engine sees it and reads the schema after, and emits afterConnect() only when both succeed.
 * Attached queries are held as plain pointers; close() closes them before the database, the
 * destructor detaches them. inTransaction() and inSavepoint() build on the same handle and ask the
 * engine, not a flag of their own, whether a transaction still stands.
 */
#include "db/connection.h"

#include "common/accessheader.h"
#include "db/dberror.h"
#include "db/query.h"
#include "db/sqlrun.h"

#include <QAtomicInteger>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>

#include <cstring>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace db {

namespace {

// Qt registers connections by name for the whole process, and adding a name twice replaces the
// earlier one; the counter keeps names apart, also across threads.
QAtomicInteger<quint64> connectionCounter;

// The length is given because the closing zero byte belongs to the header; without it the array
// would end at 15 bytes.
const QByteArray sqliteHeader("SQLite format 3\0", 16);

// Both arguments go in with one arg() call, so a "%2" inside the path is left as it is.
QString badFile(const QString& path, const QString& reason)
{
    return QStringLiteral("Cannot open the database \"%1\": %2").arg(QDir::toNativeSeparators(path), reason);
}

// SQLite URI of an existing file. mode=rw makes SQLite fail instead of creating
// the file should it vanish between the check and the open.
QString sqliteUri(const QString& path)
{
    QString abs = QDir::fromNativeSeparators(QFileInfo(path).absoluteFilePath());
    if (!abs.startsWith(u'/'))
        abs.prepend(u'/'); // a Windows drive letter: file:///C:/...
    // A "?", "#" or "%" in a file name would be read as URI syntax, so it is encoded: a?b.db
    // becomes a%3Fb.db.
    const QByteArray encoded = QUrl::toPercentEncoding(abs, "/-._~!$&'()*+,;=:@");
    return QStringLiteral("file://") + QString::fromLatin1(encoded) + QStringLiteral("?mode=rw");
}

} // namespace

// Only registers the connection; no file is touched until open().
Connection::Connection(QObject* parent)
    : QObject(parent),
      m_connectionName(QStringLiteral("quorvel-db-%1").arg(++connectionCounter))
{
    QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
}

Connection::~Connection()
{
    for (Query* query : std::as_const(m_queries))
        query->detachFromConnection();
    m_queries.clear();
    {
        // This handle must go out of scope before removeDatabase(), which otherwise finds the
        // connection still in use.
        QSqlDatabase db = database();
        if (db.isOpen())
            db.close();
    }
    QSqlDatabase::removeDatabase(m_connectionName);
}

QString Connection::connectionName() const
{
    return m_connectionName;
}

QSqlDatabase Connection::database() const
{
    // False stops Qt from opening the connection by itself, which would bypass the checks in
    // open().
    return QSqlDatabase::database(m_connectionName, false);
}

void Connection::attach(Query* query)
{
    // A query is listed once however often it attaches.
    if (!m_queries.contains(query))
        m_queries.append(query);
}

void Connection::detach(Query* query)
{
    m_queries.removeAll(query);
}

void Connection::setDatabasePath(const QString& path)
{
    if (path == m_path)
        return;
    // Closes under the old path, so no query keeps rows of the former file; the next handle()
    // opens the new one. Paths are compared as text, so another spelling of the same file also
    // closes it.
    close();
    m_path = path;
}

QString Connection::databasePath() const
{
    return m_path;
}

void Connection::setBusyTimeout(int ms)
{
    m_busyTimeoutMs = qMax(0, ms);
    QSqlDatabase db = database();
    if (db.isOpen()) {
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(m_busyTimeoutMs)))
            throw dbError(engineMessage(q.lastError()));
        q.finish();
    }
}

int Connection::busyTimeout() const
{
    return m_busyTimeoutMs;
}

void Connection::checkDatabaseFile(const QString& path)
{
    if (path.trimmed().isEmpty())
        throw dbError(QStringLiteral("Cannot open the database: no database file was given."));
    // The usual case, a regular file with the header, in three system calls; the
    // rest tells the user what else stands there.
    {
        // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer.
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            struct stat st {};
            char head[16];
            // The order matters: only a regular file is read, and head is compared only when all
            // 16 bytes arrived.
            const bool sqlite = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)
                && ::pread(fd, head, sizeof head, 0) == ssize_t(sizeof head)
                && std::memcmp(head, sqliteHeader.constData(), sizeof head) == 0;
            ::close(fd);
            if (sqlite)
                return;
        }
    }
    const QFileInfo info(path);
    if (!info.exists())
        throw dbError(badFile(path, QStringLiteral("the file does not exist.")));
    if (info.isDir())
        throw dbError(badFile(path, QStringLiteral("it is a folder, not a database file.")));

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw dbError(badFile(path, QStringLiteral("the file cannot be read (%1).").arg(file.errorString())));
    const QByteArray head = file.read(100);
    file.close();

    if (head.startsWith(sqliteHeader))
        return;

    const QString suffix = info.suffix().toLower();
    // Tested after the SQLite header, so a SQLite file named x.mdb has already passed, and before
    // the empty test, so an empty x.mdb is reported as Access.
    if (common::isAccessHeader(head) || suffix == QLatin1String("mdb") || suffix == QLatin1String("accdb"))
        throw dbError(badFile(path,
                              QStringLiteral("it is a Microsoft Access database. This build of Quorvel opens SQLite "
                                             "project databases only; import the Access file into a SQLite database "
                                             "first.")));
    if (head.isEmpty())
        throw dbError(badFile(path, QStringLiteral("the file is empty, not a SQLite database.")));
    throw dbError(badFile(path,
                          QStringLiteral("it is not a SQLite database (the file does not start "
                                         "with the SQLite header).")));
}

void Connection::open()
{
    // Copies of a QSqlDatabase share one connection, so opening this one opens it for later
    // database() calls too.
    QSqlDatabase db = database();
    if (db.isOpen())
        return;
    if (!db.isValid())
        throw dbError(QStringLiteral("The Qt SQLite driver (QSQLITE) is not available."));

    checkDatabaseFile(m_path);

    db.setDatabaseName(sqliteUri(m_path));
    db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=%1").arg(m_busyTimeoutMs));
    if (!db.open())
        throw dbError(badFile(m_path, engineMessage(db.lastError())));

    // The header alone does not prove a readable schema (a damaged or encrypted
    // file fails only here).
    {
        QSqlQuery q(db);
        const bool ok = q.exec(QStringLiteral("SELECT count(*) FROM sqlite_master"));
        const QString message = ok ? QString() : engineMessage(q.lastError());
        q.finish();
        if (!ok) {
            // Drops the statement before the close. A failed open thus leaves the connection
            // closed, and the next call starts afresh.
            q = QSqlQuery();
            db.close();
            throw dbError(badFile(m_path, message));
        }
    }

    // Emitted once for each real opening, as a call on an open connection returns early; slots can
    // already run statements.
    emit afterConnect();
}

void Connection::close()
{
    // Results are held in memory, never as open statements; closing the queries
    // drops them and discards pending edits, as a reconnect invalidates rows.
    const QList<Query*> queries = m_queries;
    // Walks the copy, so a query that attaches or detaches meanwhile changes m_queries without
    // upsetting this loop.
    for (Query* query : queries)
        query->close();
    QSqlDatabase db = database();
    if (db.isOpen())
        db.close(); // the driver finalizes any statement still prepared on it
}

bool Connection::isOpen() const
{
    return database().isOpen();
}

void Connection::ensureOpen()
{
    if (!isOpen())
        open();
}

QSqlDatabase Connection::handle()
{
    ensureOpen();
    return database();
}

QStringList Connection::tableNames()
{
    QSqlQuery q(handle());
    q.setForwardOnly(true);
    // A bare underscore in LIKE matches any character; escaped, it hides sqlite_sequence but keeps
    // a table named sqliteX.
    if (!q.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type IN ('table', 'view') "
                               "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name COLLATE NOCASE")))
        throw dbError(engineMessage(q.lastError()));
    QStringList names;
    while (q.next())
        names << q.value(0).toString();
    q.finish();
    return names;
}

QStringList Connection::columnNames(const QString& table)
{
    QSqlQuery q(handle());
    q.setForwardOnly(true);
    if (!q.exec(QStringLiteral("PRAGMA table_info(%1)").arg(quoteIdentifier(table))))
        throw dbError(engineMessage(q.lastError()));
    QStringList names;
    while (q.next())
        names << q.value(1).toString();
    q.finish();
    // SQLite gives no rows and no error for an unknown table, so an empty list is the only sign of
    // one.
    if (names.isEmpty())
        throw dbError(QStringLiteral("no such table: %1").arg(table));
    return names;
}

bool Connection::transactionOpen()
{
    // Uses database(), not handle(): asking must not open a closed connection.
    const QSqlDatabase qt = database();
    if (!qt.isOpen())
        return false;
    const QVariant handle = qt.driver()->handle();
    // The cast below is valid only if the variant really holds a sqlite3*; data() points at that
    // stored pointer, hence the extra dereference.
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return false;
    sqlite3* const db = *static_cast<sqlite3* const*>(handle.data());
    // SQLite leaves autocommit mode while a transaction is open, so 0 means one is.
    return db && sqlite3_get_autocommit(db) == 0;
}

void Connection::transaction()
{
    QSqlDatabase db = handle();
    if (!db.transaction())
        throw dbError(engineMessage(db.lastError()));
}

void Connection::commit()
{
    // If the connection was closed since transaction(), handle() opens a new one with nothing to
    // commit, and this throws.
    QSqlDatabase db = handle();
    if (!db.commit())
        throw dbError(engineMessage(db.lastError()));
}

void Connection::rollback()
{
    QSqlDatabase db = handle();
    if (!db.rollback())
        throw dbError(engineMessage(db.lastError()));
}

void inTransaction(Connection& connection, const std::function<void()>& work)
{
    // Stays outside the try: if a transaction is already open this fails, and the caller's must
    // not be rolled back.
    connection.transaction();
    try {
        work();
        // Inside the try, so a failed commit is rolled back too.
        connection.commit();
    } catch (...) {
        try {
            connection.rollback();
        } catch (...) {
            // The first error is the one to show.
        }
        throw;
    }
}

std::exception_ptr inSavepoint(Connection& connection, const QString& name, const std::function<void()>& work)
{
    const QString quoted = quoteIdentifier(name);
    QSqlQuery q(connection.handle());
    const auto exec = [&](const QString& statement) {
        if (!q.exec(statement + quoted))
            throw dbError(engineMessage(q.lastError()));
    };
    exec(QStringLiteral("SAVEPOINT "));
    std::exception_ptr error;
    try {
        work();
    } catch (...) {
        // With the transaction went the savepoint: the work's error is the one to tell.
        if (!connection.transactionOpen())
            throw;
        // ROLLBACK TO undoes the changes but leaves the savepoint standing, so RELEASE below runs
        // after success and failure alike. If the rollback itself fails, its error is thrown
        // instead of the work's being returned.
        error = std::current_exception();
        exec(QStringLiteral("ROLLBACK TO "));
    }
    // Statements after a rollback the work did not notice ran on their own and are committed.
    if (!connection.transactionOpen())
        throw dbError(QStringLiteral("the database ended the transaction during savepoint %1").arg(name));
    exec(QStringLiteral("RELEASE "));
    // Null when the work succeeded; otherwise the caller decides whether to go on with the
    // transaction.
    return error;
}

} // namespace db
