#pragma once

#include <QSqlQuery>
#include <QString>
#include <QVariantList>

class QSqlError;

// Running one statement through Qt SQL, as every part of the data layer does.
namespace db {

// The engine's message for a failed call. The driver's own refusals (several
// statements, parameter count) carry SQLite's "not an error" as database
// text; the driver's text says what went wrong then.
QString engineMessage(const QSqlError& error);

// Every statement is finished on every path: a statement left unfinished keeps
// a read transaction open and would block the optimizer's writes.
struct Finisher {
    QSqlQuery& q;
    ~Finisher() { q.finish(); }
};

// Prepares `sql`, binds the values in order and runs it; errors carry the engine's message.
void execPrepared(QSqlQuery& q, const QString& sql, const QVariantList& binds);

} // namespace db
