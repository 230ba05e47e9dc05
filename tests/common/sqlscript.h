#pragma once

// Runs statements on a SQLite file through a connection of its own (made and
// dropped here), so fixtures never share the program's connection.

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariantList>
#include <QString>
#include <QStringList>
#include <QtTest>

namespace fixture {

inline void runSql(const QString& path, const QStringList& statements)
{
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fixture"));
        db.setDatabaseName(path);
        QVERIFY(db.open());
        QSqlQuery q(db);
        for (const QString& s : statements)
            QVERIFY2(q.exec(s), qPrintable(q.lastError().text() + " in " + s));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fixture"));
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
    static int counter = 0;
    const QString name = QStringLiteral("fixture-rows-%1").arg(++counter);
    QList<QVariantList> out;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (!db.open()) {
            if (error)
                *error = db.lastError().text();
        } else {
            QSqlQuery q(db);
            if (!q.exec(sql) && error)
                *error = q.lastError().text() + QStringLiteral(" in ") + sql;
            out = allRows(q);
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return out;
}

} // namespace fixture
