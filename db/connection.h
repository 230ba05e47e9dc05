#pragma once

#include <QList>
#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>

#include "common/sqlidentifier.h"

namespace db {

class Query;

// The project database connection: one SQLite file.
// Opening never creates a file; a path that is not an existing SQLite database,
// or an Access file, is an error naming the path and the reason.
class Connection : public QObject {
    Q_OBJECT
public:
    explicit Connection(QObject* parent = nullptr);
    ~Connection() override;

    void setDatabasePath(const QString& path);
    QString databasePath() const;

    // Busy timeout in milliseconds: a lock held by the optimizer or the model is
    // waited for this long before a statement fails.
    void setBusyTimeout(int ms);
    int busyTimeout() const;

    // Opens the database named by databasePath(): `file:PATH?mode=rw` with
    // QSQLITE_OPEN_URI, so that no file is ever created. Does nothing when open.
    void open(); // throws a database error
    // Closes every query on this connection (their results are dropped, pending
    // edits discarded), then the database: the file is released for other
    // processes. Does nothing when closed.
    void close(); // releases the file for other processes
    bool isOpen() const;
    void ensureOpen(); // opens again when closed (queries call this)

    // Tables and views of the database, without SQLite's own tables.
    QStringList tableNames();

    // Column names of a table or view, in column order.
    QStringList columnNames(const QString& table);

    // One transaction around several statements; each throws a database error on failure.
    void transaction();
    void commit();
    void rollback();
    // Whether a transaction is open on this connection. SQLite ends one of its
    // own accord on RAISE(ROLLBACK) and may on a full disk.
    bool transactionOpen();

    // The Qt SQL handle, opened when needed.
    QSqlDatabase handle();

    // Raises a bad-file error when `path` is no SQLite database (Access file,
    // missing file, other content); does nothing when it is one.
    // The error names the path and the reason. A file with the SQLite header is
    // accepted whatever its extension; an Access file is known by its Jet/ACE
    // header bytes or, lacking the SQLite header, by the extension .mdb/.accdb.
    static void checkDatabaseFile(const QString& path);

    // The Qt SQL connection name of this connection (unique per Connection).
    QString connectionName() const;

Q_SIGNALS:
    void afterConnect();

private:
    friend class Query;
    QSqlDatabase database() const; // the Qt handle, open or not
    void attach(Query* query);
    void detach(Query* query);

    QString m_connectionName;
    QString m_path;
    int m_busyTimeoutMs = 10000;
    QList<Query*> m_queries; // queries on this connection, closed by close()
};

// Runs `work` in one transaction: committed when it returns, rolled back when
// it throws (the first error is the one that goes on).
void inTransaction(Connection& connection, const std::function<void()>& work);

// Runs `work` inside the open transaction under a savepoint. When it throws,
// only its own changes are undone and its error is returned. When the database
// ended the whole transaction meanwhile (RAISE(ROLLBACK), a full disk), or its
// changes cannot be undone, an error is thrown: the database's own where it
// has one; the transaction must not commit.
std::exception_ptr inSavepoint(Connection& connection, const QString& name, const std::function<void()>& work);

// Table and field names in statements of the data layer and its users.
using common::quoteIdentifier;

} // namespace db
