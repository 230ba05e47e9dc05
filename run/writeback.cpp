#include "run/writeback.h"

#include "db/connection.h"
#include "db/dberror.h"
#include "project/names.h"
#include "db/query.h"
#include "run/stepscope.h"
#include "run/textfile.h"

#include <QDir>
#include <QSqlError>
#include <QSqlQuery>

#include <chrono>
#include <cstdio>
#include <thread>

namespace run {

QString sqlStringLiteral(const QString& value)
{
    QString doubled = value;
    doubled.replace(QLatin1Char('\''), QLatin1String("''"));
    return QLatin1Char('\'') + doubled + QLatin1Char('\'');
}

// Both statements take the rows where the optimizer left a value: a value and
// its error travel as a pair, a null error included, so master_int never holds
// a new value beside the error of an earlier fit.
QStringList writeBackStatement(const QString& target, const QString& source, const QString& controlField,
                               const QString& idPlaceholder)
{
    namespace n = project::names;
    return {
        QStringLiteral("UPDATE %1 SET %2 = p.%3 FROM %4 AS p WHERE p.%5 = %1.%5 AND p.%6 = %1.%6")
            .arg(n::masterInt, target, source, n::parmInt, n::selection, n::pname),
        QStringLiteral(" AND p.%1 = %2.%1 AND p.%3 IS NOT NULL AND %2.%4 = %5")
            .arg(n::fname, n::masterInt, n::aval, db::quoteIdentifier(controlField), idPlaceholder),
    };
}

namespace {

// Each parameter of the step takes the one parm_int row with its key, matched
// as the write-back matches it: a second row or none means the model or the
// post-call added, removed or renamed rows, and no value can be trusted to be
// the optimizer's.
void checkStagedRows(db::Connection& connection, const QString& controlField, const QString& stepId)
{
    namespace n = project::names;
    QSqlQuery q(connection.handle());
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT DISTINCT m.%1, m.%2, m.%3, (SELECT count(*) FROM %4 AS p WHERE p.%3 = m.%3"
                             " AND p.%2 = m.%2 AND p.%1 = m.%1) FROM %5 AS m WHERE m.%6 = ?")
                  .arg(n::fname, n::pname, n::selection, n::parmInt, n::masterInt, db::quoteIdentifier(controlField)));
    q.addBindValue(stepId);
    if (!q.exec())
        throw db::dbError(q.lastError().databaseText().isEmpty() ? q.lastError().text() : q.lastError().databaseText());
    QStringList problems;
    while (q.next()) {
        const int rows = q.value(3).toInt();
        if (rows == 1)
            continue;
        const QString key = QStringLiteral("%1 (%2 %3, %4 %5)")
                                .arg(q.value(1).toString(), n::fname, q.value(0).toString(), n::selection,
                                     q.value(2).isNull() ? QStringLiteral("NULL") : q.value(2).toString());
        problems << (rows == 0 ? QStringLiteral("no row for ") + key
                               : QString::number(rows) + QStringLiteral(" rows for ") + key);
    }
    if (problems.isEmpty())
        return;
    QString shown = QStringList(problems.mid(0, 3)).join(QStringLiteral(", "));
    if (problems.size() > 3)
        shown += QStringLiteral(" and %1 more").arg(problems.size() - 3);
    throw common::Error(n::parmInt + QStringLiteral(" holds ") + shown + QStringLiteral(", where the step staged one"),
                        common::Error::Kind::StagedRowsChanged);
}

int runOne(StepScope& host, db::Query& writeBackQuery, const QStringList& lines, const QStringList& record,
           const QString& recordFile, const QString& stepId)
{
    writeBackQuery.close();
    writeBackQuery.clearSql();
    writeBackQuery.setSql(lines);
    // The record only shows what ran; a folder that takes no file must not cost the step its values.
    try {
        writeTextFile(QDir::current().filePath(recordFile), record);
    } catch (const std::exception& e) {
        host.log(QString::fromUtf8(e.what()) + QStringLiteral(" The values are saved all the same."), false);
    }
    return writeBackQuery.execSql({stepId});
}

// Test hook for the fault tests, compiled only with QUORVEL_FAULT_HOOKS:
// QUORVEL_FAULT_PAUSE_WRITEBACK="<seconds>" or "<seconds>:<step ID>" makes the
// write-back (of every step, or of that step) stop between its two statements,
// inside the open transaction, so that a test can kill the program exactly there.
void faultPause(const QString& stepId)
{
#ifndef QUORVEL_FAULT_HOOKS
    Q_UNUSED(stepId);
#else
    static const QString setting = qEnvironmentVariable("QUORVEL_FAULT_PAUSE_WRITEBACK");
    if (setting.isEmpty())
        return;
    const int colon = setting.indexOf(QLatin1Char(':'));
    if (colon >= 0 && setting.mid(colon + 1) != stepId)
        return;
    const int seconds = setting.left(colon).toInt();
    std::fprintf(stderr, "writeback paused at step %s\n", stepId.toLocal8Bit().constData());
    std::fflush(stderr);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
#endif
}

} // namespace

WriteBackCounts writeBack(StepScope& host, db::Connection& connection, db::Query& writeBackQuery,
                          const QString& controlField, const QString& stepId,
                          const std::function<void()>& alsoInTransaction)
{
    const QString literal = sqlStringLiteral(stepId);
    const QString& aval = project::names::avalMaster;
    const QString& avalSource = project::names::aval;
    const QString& error = project::names::error;

    WriteBackCounts counts;
    connection.ensureOpen();
    db::inTransaction(connection, [&] {
        checkStagedRows(connection, controlField, stepId);
        counts.values = runOne(
            host, writeBackQuery, writeBackStatement(aval, avalSource, controlField, QStringLiteral("?")),
            writeBackStatement(aval, avalSource, controlField, literal), QStringLiteral("update_pres1.sql"), stepId);
        faultPause(stepId);
        counts.errors = runOne(host, writeBackQuery, writeBackStatement(error, error, controlField, QStringLiteral("?")),
                               writeBackStatement(error, error, controlField, literal),
                               QStringLiteral("update_pres2.sql"), stepId);
        if (alsoInTransaction)
            alsoInTransaction();
    });
    const QString head = QStringLiteral(" step ") + stepId + QStringLiteral(" finished; ");
    host.log(head + QString::number(counts.values) + QStringLiteral(" parameter records saved"), true);
    host.log(head + QString::number(counts.errors) + QStringLiteral(" parameter errors saved"), true);
    return counts;
}

} // namespace run
