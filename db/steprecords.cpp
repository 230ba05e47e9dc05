#include "db/steprecords.h"

#include "db/connection.h"
#include "db/dberror.h"
#include "db/names.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QSysInfo>
#include <QVariant>

namespace db::steprecords {

namespace {

QString engineMessage(const QSqlError& error)
{
    const QString text = error.databaseText().trimmed();
    return text.isEmpty() ? error.driverText().trimmed() : text;
}

// Prepares, binds in order and runs one statement; returns the spent query for reading.
QSqlQuery run(QSqlDatabase db, const QString& sql, const QVariantList& binds = {})
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.prepare(sql))
        throw DbError(engineMessage(q.lastError()));
    for (const QVariant& v : binds)
        q.addBindValue(v);
    if (!q.exec())
        throw DbError(engineMessage(q.lastError()));
    return q;
}

QVariant orNull(const QString& text)
{
    return text.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(text);
}

} // namespace

QStringList createStatements()
{
    return {
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1 ("
                       " run_id TEXT PRIMARY KEY, started TEXT NOT NULL, ended TEXT,"
                       " master_table TEXT NOT NULL, control_field TEXT NOT NULL,"
                       " host TEXT, pid INTEGER, outcome TEXT)")
            .arg(names::runsTable),
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1 ("
                       " run_id TEXT NOT NULL, step_id TEXT NOT NULL, started TEXT NOT NULL, ended TEXT,"
                       " status INTEGER, saved INTEGER NOT NULL DEFAULT 0, reason TEXT,"
                       " objective REAL, model_runs INTEGER, iterations INTEGER,"
                       " PRIMARY KEY (run_id, step_id))")
            .arg(names::stepsTable),
        QStringLiteral("CREATE TABLE IF NOT EXISTS %1 ("
                       " run_id TEXT NOT NULL, step_id TEXT NOT NULL, iteration INTEGER NOT NULL,"
                       " objective REAL, model_runs INTEGER NOT NULL, parameters TEXT NOT NULL,"
                       " PRIMARY KEY (run_id, step_id, iteration))")
            .arg(names::iterationsTable),
    };
}

void ensureTables(QSqlDatabase db)
{
    for (const QString& sql : createStatements())
        run(db, sql);
}

QString runId()
{
    const QString given = qEnvironmentVariable("QUORVEL_RUN_ID");
    if (!given.isEmpty())
        return given;
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")) + QLatin1Char('-')
           + QString::number(QCoreApplication::applicationPid());
}

QString now()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

bool beginRun(QSqlDatabase db, const QString& runId, const QString& masterTable, const QString& controlField)
{
    ensureTables(db);
    const QSqlQuery q = run(db,
        QStringLiteral("INSERT INTO %1 (run_id, started, master_table, control_field, host, pid)"
                       " VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (run_id) DO NOTHING")
            .arg(names::runsTable),
        {runId, now(), masterTable.isNull() ? QStringLiteral("") : masterTable,
         controlField.isNull() ? QStringLiteral("") : controlField, QSysInfo::machineHostName(),
         QCoreApplication::applicationPid()});
    return q.numRowsAffected() > 0;
}

void finishRun(QSqlDatabase db, const QString& runId, const QString& outcome)
{
    run(db, QStringLiteral("UPDATE %1 SET ended = ?, outcome = ? WHERE run_id = ?").arg(names::runsTable),
        {now(), outcome, runId});
}

void beginStep(QSqlDatabase db, const QString& runId, const QString& stepId)
{
    run(db,
        QStringLiteral("INSERT OR REPLACE INTO %1 (run_id, step_id, started, saved) VALUES (?, ?, ?, 0)")
            .arg(names::stepsTable),
        {runId, stepId, now()});
}

void finishStep(QSqlDatabase db, const QString& runId, const QString& stepId, std::optional<int> status,
                bool saved, const QString& reason)
{
    run(db,
        QStringLiteral("UPDATE %1 SET ended = ?, status = ?, saved = ?, reason = ? WHERE run_id = ? AND step_id = ?")
            .arg(names::stepsTable),
        {now(), status ? QVariant(*status) : QVariant(QMetaType(QMetaType::Int)), saved ? 1 : 0, orNull(reason),
         runId, stepId});
}

QList<StepRecord> steps(QSqlDatabase db, const QString& runId)
{
    QSqlQuery q = run(db,
        QStringLiteral("SELECT step_id, started, ended, status, saved, reason FROM %1"
                       " WHERE run_id = ? ORDER BY started, rowid")
            .arg(names::stepsTable),
        {runId});
    QList<StepRecord> out;
    while (q.next()) {
        StepRecord r;
        r.stepId = q.value(0).toString();
        r.started = q.value(1).toString();
        r.ended = q.value(2).toString();
        if (!q.value(3).isNull())
            r.status = q.value(3).toInt();
        r.saved = q.value(4).toInt() != 0;
        r.reason = q.value(5).toString();
        out.append(r);
    }
    return out;
}

Summary summarize(QSqlDatabase db, const QString& runId)
{
    Summary s;
    for (const StepRecord& r : steps(db, runId)) {
        ++s.steps;
        if (!r.saved)
            s.failed.append(r.stepId);
    }
    return s;
}

QString finishedLine(const Summary& summary)
{
    QString line = QStringLiteral("list finished");
    if (summary.failed.isEmpty())
        return line;
    constexpr int shown = 10;
    line += QStringLiteral("; %1 of %2 steps failed: ").arg(summary.failed.size()).arg(summary.steps);
    line += QStringList(summary.failed.mid(0, shown)).join(QStringLiteral(", "));
    if (summary.failed.size() > shown)
        line += QStringLiteral(", …");
    return line;
}

} // namespace db::steprecords
