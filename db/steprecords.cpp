/*
 * Keeps the rows of runs and their steps with plain SQL on the connection the caller passes in.
 * beginRun creates the tables before it inserts the run's row, each step then goes through
 * beginStep and finishStep, and finishRun closes the run's row. Both finishing calls are updates
 * matched on the ids, so without the earlier insert they change nothing and raise no error. For
 * the closing log line, summarize reads the steps back and finishedLine turns the result into
 * text.
 */
#include "db/steprecords.h"

#include "common/runid.h"
#include "project/runtables.h"
#include "db/connection.h"
#include "db/dberror.h"
#include "project/names.h"
#include "db/sqlrun.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QSysInfo>
#include <QVariant>

namespace db::steprecords {

namespace {

// Prepares, binds in order and runs one statement; returns the spent query for reading.
QSqlQuery run(QSqlDatabase db, const QString& sql, const QVariantList& binds = {})
{
    QSqlQuery q(db);
    // Has to be set before the statement runs; readers here only move ahead with next(), so Qt
    // need not cache the rows.
    q.setForwardOnly(true);
    execPrepared(q, sql, binds);
    return q;
}

// Empty text is bound as a typed SQL NULL; steps() turns that NULL back into an empty string.
QVariant orNull(const QString& text)
{
    return text.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(text);
}

} // namespace

QStringList createStatements()
{
    return project::runTableStatements();
}

// Tables that exist already are not touched by the CREATE statements, so columns they lack are
// added in a second pass, which needs the tables to be there. The first callback answers whether a
// query finds a row, the second runs a statement.
void ensureTables(QSqlDatabase db)
{
    for (const QString& sql : createStatements())
        run(db, sql);
    // On the caller's connection: a run writes through its one Qt SQL connection.
    project::addMissingColumns([&db](const QString& query, const QString&) { return run(db, query).next(); },
                               [&db](const QString& statement) { run(db, statement); });
}

QString runId()
{
    static const char* const variable = "QUORVEL_RUN_ID";
    // A refused value throws instead of falling back to a generated id, which would record the
    // work under a run nobody asked for.
    if (qEnvironmentVariableIsSet(variable)) {
        const QString given = qEnvironmentVariable(variable);
        if (!common::runIdProblem(given).isEmpty())
            throw dbError(common::refusedRunIdMessage(QString::fromLatin1(variable), given));
        return given;
    }
    // The quotes keep T and Z as plain letters in the format. The time has whole seconds only, so
    // the pid tells apart two runs started on one machine within the same second.
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")) + QLatin1Char('-')
        + QString::number(QCoreApplication::applicationPid());
}

// The text has a fixed width and is in UTC, so sorting it as text sorts by time; the ORDER BY
// started clauses below depend on that.
QString now()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

bool beginRun(QSqlDatabase db, const QString& runId, const QString& masterTable, const QString& controlField)
{
    ensureTables(db);
    // When the id is taken, the conflict clause drops the insert and 0 rows are affected: the
    // first row keeps its start time, host and pid, and the result is false. Null names become
    // empty text first, because a null QString would be bound as NULL.
    const QSqlQuery q = run(db,
                            QStringLiteral("INSERT INTO %1 (run_id, started, master_table, control_field, host, pid)"
                                           " VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (run_id) DO NOTHING")
                                .arg(project::names::runsTable),
                            {runId, now(), masterTable.isNull() ? QStringLiteral("") : masterTable,
                             controlField.isNull() ? QStringLiteral("") : controlField, QSysInfo::machineHostName(),
                             QCoreApplication::applicationPid()});
    return q.numRowsAffected() > 0;
}

void finishRun(QSqlDatabase db, const QString& runId, const QString& outcome)
{
    run(db, QStringLiteral("UPDATE %1 SET ended = ?, outcome = ? WHERE run_id = ?").arg(project::names::runsTable),
        {now(), outcome, runId});
}

void beginStep(QSqlDatabase db, const QString& runId, const QString& stepId, int workers)
{
    // REPLACE removes the old row as a whole, so the end, status and reason of an earlier attempt
    // do not survive, and a repeated step sorts by its new start time.
    run(db,
        QStringLiteral("INSERT OR REPLACE INTO %1 (run_id, step_id, started, saved, %2) VALUES (?, ?, ?, 0, ?)")
            .arg(project::names::stepsTable, project::stepWorkersColumn),
        {runId, stepId, now(), workers});
}

void finishStep(QSqlDatabase db, const QString& runId, const QString& stepId, std::optional<int> status, bool saved,
                const QString& reason)
{
    // No status is bound as a NULL integer, which keeps it distinct from exit status 0.
    run(db,
        QStringLiteral("UPDATE %1 SET ended = ?, status = ?, saved = ?, reason = ? WHERE run_id = ? AND step_id = ?")
            .arg(project::names::stepsTable),
        {now(), status ? QVariant(*status) : QVariant(QMetaType(QMetaType::Int)), saved ? 1 : 0, orNull(reason), runId,
         stepId});
}

QList<StepRecord> steps(QSqlDatabase db, const QString& runId)
{
    // Steps that started in the same millisecond are put in order by rowid.
    QSqlQuery q = run(db,
                      QStringLiteral("SELECT step_id, started, ended, status, saved, reason FROM %1"
                                     " WHERE run_id = ? ORDER BY started, rowid")
                          .arg(project::names::stepsTable),
                      {runId});
    QList<StepRecord> out;
    while (q.next()) {
        StepRecord r;
        r.stepId = q.value(0).toString();
        r.started = q.value(1).toString();
        r.ended = q.value(2).toString();
        // toInt() gives 0 for NULL, which would read as a real exit status, so status stays unset
        // instead.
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
    // A step that has begun but not ended still has saved = 0 and is counted as failed, so the
    // summary is meaningful only after the last finishStep.
    for (const StepRecord& r : steps(db, runId)) {
        ++s.steps;
        if (!r.saved)
            s.failed.append(r.stepId);
    }
    s.iterationLimit = stoppedAtIterationLimit(db, runId);
    return s;
}

// SQLite rejects a query that names an unknown column, so the column is looked up first; when it
// or the whole table is absent, the lookup finds no row and the list is empty.
QStringList stoppedAtIterationLimit(QSqlDatabase db, const QString& runId)
{
    // Both names are the program's own constants.
    if (!run(db,
             QStringLiteral("SELECT 1 FROM pragma_table_info('%1') WHERE name = '%2'")
                 .arg(project::stepsTable, project::stepStopReasonColumn))
             .next())
        return {};
    // The saved <> 0 condition keeps this list and Summary::failed apart: a step that stopped at
    // the limit without being saved appears only as failed.
    QSqlQuery q = run(db,
                      QStringLiteral("SELECT step_id FROM %1 WHERE run_id = ? AND saved <> 0 AND %2 = ?"
                                     " ORDER BY started, rowid")
                          .arg(project::stepsTable, project::stepStopReasonColumn),
                      {runId, project::stopIterationLimit});
    QStringList ids;
    while (q.next())
        ids << q.value(0).toString();
    return ids;
}

QString finishedLine(const Summary& summary)
{
    constexpr int shown = 10;
    const auto ids = [](const QStringList& list) {
        // mid() returns a shorter list whole. With 12 IDs the text holds ten and the ellipsis;
        // with exactly 10 there is no ellipsis.
        return QStringList(list.mid(0, shown)).join(QStringLiteral(", "))
            + (list.size() > shown ? QStringLiteral(", …") : QString());
    };
    QString line = QStringLiteral("list finished");
    // The IDs are joined on after arg() has filled in the numbers, so a "%1" within a step ID
    // stays plain text.
    if (!summary.failed.isEmpty())
        line += QStringLiteral("; %1 of %2 steps failed: ").arg(summary.failed.size()).arg(summary.steps)
            + ids(summary.failed);
    if (!summary.iterationLimit.isEmpty())
        line += QStringLiteral("; %1 stopped at the iteration limit: ").arg(summary.iterationLimit.size())
            + ids(summary.iterationLimit);
    return line;
}

} // namespace db::steprecords
