#pragma once

#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

namespace db {

// The project database connection (the window's `access_con`): one SQLite file.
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

    void open();            // throws DbError
    void close();           // releases the file for other processes
    bool isOpen() const;
    void ensureOpen();      // opens again when closed (queries call this)

    // Tables and views of the database, without SQLite's own tables.
    QStringList tableNames();

    // Column names of a table or view, in column order.
    QStringList columnNames(const QString& table);

    // One transaction around several statements.
    void transaction();
    void commit();
    void rollback();

    // The Qt SQL handle, opened when needed.
    QSqlDatabase handle();

    // Raises a bad-file error when `path` is no SQLite database (Access file,
    // missing file, other content); does nothing when it is one.
    static void checkDatabaseFile(const QString& path);

Q_SIGNALS:
    void afterConnect();

private:
    QString m_connectionName;
    QString m_path;
    int m_busyTimeoutMs = 10000;
};

// Quotes a table or field name as an SQL identifier ("name", with inner quotes doubled).
QString quoteIdentifier(const QString& name);

} // namespace db
