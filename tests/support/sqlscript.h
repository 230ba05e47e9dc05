#pragma once

// Fixture connections: statements run on a SQLite file through a connection
// of the test's own, so fixtures never share the program's connection.

#include <QAtomicInteger>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariantList>
#include <QString>
#include <QStringList>
#include <QtTest>

#include "tests/support/programs.h"

namespace fixture {

// A Qt SQL connection to a SQLite file under a name of its own, opened at once
// (`options` as for QSqlDatabase::setConnectOptions), closed and removed when
// it goes out of scope. Queries on it must end before it does.
class FileConnection {
public:
    explicit FileConnection(const QString& path, const QString& options = {})
    {
        static QAtomicInteger<int> counter;
        m_name = QStringLiteral("fixture-%1").arg(++counter);
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(path);
        if (!options.isEmpty())
            db.setConnectOptions(options);
        if (!db.open())
            m_error = db.lastError().text();
    }
    ~FileConnection()
    {
        {
            QSqlDatabase db = QSqlDatabase::database(m_name, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_name);
    }
    FileConnection(const FileConnection&) = delete;
    FileConnection& operator=(const FileConnection&) = delete;

    bool isOpen() const { return db().isOpen(); }
    QString errorText() const { return m_error; } // why opening failed
    QSqlDatabase db() const { return QSqlDatabase::database(m_name, false); }

private:
    QString m_name;
    QString m_error;
};

inline void runSql(const QString& path, const QStringList& statements)
{
    FileConnection con(path);
    QVERIFY2(con.isOpen(), qPrintable(con.errorText()));
    QSqlQuery q(con.db());
    for (const QString& s : statements)
        QVERIFY2(q.exec(s), qPrintable(q.lastError().text() + " in " + s));
}

// Every row left in an executed query, each as its values in column order.
inline QList<QVariantList> allRows(QSqlQuery& q)
{
    QList<QVariantList> out;
    while (q.isActive() && q.next()) {
        QVariantList row;
        for (int i = 0; i < q.record().count(); ++i)
            row << q.value(i);
        out << row;
    }
    return out;
}

// The rows a statement gives on a fresh connection to the file, as a later
// user of the file would open it; an error comes back in `error`.
inline QList<QVariantList> sqlRows(const QString& path, const QString& sql, QString* error = nullptr)
{
    FileConnection con(path);
    if (!con.isOpen()) {
        if (error)
            *error = con.errorText();
        return {};
    }
    QSqlQuery q(con.db());
    if (!q.exec(sql) && error)
        *error = q.lastError().text() + QStringLiteral(" in ") + sql;
    return allRows(q);
}

// Leaves the file as a writer killed in the middle of a transaction does: a hot
// journal that no read-only connection can read past. The sqlite3 shell writes
// through a one-page cache, so pages reach the file, then kills itself.
inline void leaveInterruptedWrite(const QString& path)
{
    const Ended writer = runProgram(
        {.program = QStringLiteral("sh"),
         .arguments = {QStringLiteral("-c"),
                       QStringLiteral(
                           "printf 'PRAGMA cache_size = 1;\nBEGIN;\nCREATE TABLE interrupted AS WITH RECURSIVE n(i) AS"
                           " (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) SELECT i, hex(randomblob(100)) AS b"
                           " FROM n;\n.shell kill -9 $PPID\n' | sqlite3 \"$1\"; sqlite3 -readonly \"$1\" 'SELECT count(*) FROM"
                           " sqlite_master' 2>&1"),
                       QStringLiteral("sh"), path},
         .timeoutMs = 60000});
    QVERIFY2(writer.finished, qPrintable(writer.describe()));
    QVERIFY2(writer.out.contains("readonly database"), qPrintable(writer.describe()));
}

} // namespace fixture
