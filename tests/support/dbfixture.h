#pragma once

// Small SQLite fixtures for the data layer tests, made through a Qt SQL
// connection of their own (the "other process" of the tests).

#include <QDir>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtTest>

#include "tests/support/sqlscript.h"

namespace fixture {

// A second connection to a database file, with its own busy timeout (0: a
// lock held elsewhere makes its statements fail at once).
class Peer {
public:
    explicit Peer(const QString& path, int busyTimeoutMs = 0)
        : m_con(path, QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs))
    {
        if (!m_con.isOpen())
            qFatal("fixture: cannot open %s: %s", qPrintable(path), qPrintable(m_con.errorText()));
        exec(QStringLiteral("PRAGMA synchronous = OFF")); // fixtures need no durability
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Runs one statement; on failure returns false and the engine's message.
    bool exec(const QString& sql, QString* error = nullptr, const QVariantList& binds = {})
    {
        QSqlQuery q(m_con.db());
        bool ok = q.prepare(sql);
        for (const QVariant& v : binds)
            q.addBindValue(v);
        ok = ok && q.exec();
        if (!ok && error)
            *error = q.lastError().databaseText();
        q.finish();
        return ok;
    }

    // Runs statements in one transaction (one write to disk, not one each).
    void run(const QStringList& statements)
    {
        QStringList all = statements;
        if (all.size() > 1) {
            all.prepend(QStringLiteral("BEGIN"));
            all.append(QStringLiteral("COMMIT"));
        }
        for (const QString& s : std::as_const(all)) {
            QString error;
            if (!exec(s, &error))
                qFatal("fixture: %s failed: %s", qPrintable(s), qPrintable(error));
        }
    }

    // The first column of every row of a statement.
    QVariantList column(const QString& sql)
    {
        QSqlQuery q(m_con.db());
        if (!q.exec(sql))
            qFatal("fixture: %s failed: %s", qPrintable(sql), qPrintable(q.lastError().text()));
        QVariantList out;
        while (q.next())
            out << q.value(0);
        q.finish();
        return out;
    }

    QStringList texts(const QString& sql)
    {
        QStringList out;
        for (const QVariant& v : column(sql))
            out << (v.isNull() ? QStringLiteral("<null>") : v.toString());
        return out;
    }

private:
    FileConnection m_con;
};

// Creates (or extends) a database file with the given statements.
inline void makeDatabase(const QString& path, const QStringList& statements)
{
    Peer peer(path, 1000);
    peer.run(statements);
}

// The file names in a folder, to show that opening created none.
inline QStringList filesIn(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

} // namespace fixture
