#include "run/writeback.h"

#include "db/connection.h"
#include "db/query.h"
#include "run/runhost.h"
#include "run/textfile.h"

#include <QDir>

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

QStringList writeBackStatement(const QString& target, const QString& source,
                               const QString& controlField, const QString& idPlaceholder)
{
    return {
        QStringLiteral("UPDATE master_int SET %1 = p.%2 FROM parm_int AS p"
                       " WHERE p.SELECTION = master_int.SELECTION AND p.PNAME = master_int.PNAME")
            .arg(target, source),
        QStringLiteral(" AND p.FNAME = master_int.FNAME AND p.%1 IS NOT NULL AND master_int.%2 = %3")
            .arg(source, db::quoteIdentifier(controlField), idPlaceholder),
    };
}

namespace {

int runOne(db::Query& hQry1, const QStringList& lines, const QStringList& record,
           const QString& recordFile, const QString& stepId)
{
    hQry1.close();
    hQry1.clearSql();
    hQry1.setSql(lines);
    writeTextFile(QDir::current().filePath(recordFile), record);
    return hQry1.execSql({stepId});
}

// Test hook for the fault tests only: QUORVEL_FAULT_PAUSE_WRITEBACK="<seconds>"
// or "<seconds>:<step ID>" makes the write-back (of every step, or of that
// step) stop between its two statements, inside the open transaction, so that
// a test can kill the program exactly there. Unset, it costs one look-up.
void faultPause(const QString& stepId)
{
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
}

} // namespace

WriteBackCounts writeBack(RunHost& host, db::Connection& connection, db::Query& hQry1,
                          const QString& controlField, const QString& stepId)
{
    const QString literal = sqlStringLiteral(stepId);
    const QString aval = QStringLiteral("aVAL");
    const QString avalSource = QStringLiteral("AVAL");
    const QString error = QStringLiteral("error");

    WriteBackCounts counts;
    connection.ensureOpen();
    connection.transaction();
    try {
        counts.values = runOne(hQry1, writeBackStatement(aval, avalSource, controlField, QStringLiteral("?")),
                               writeBackStatement(aval, avalSource, controlField, literal),
                               QStringLiteral("update_pres1.sql"), stepId);
        faultPause(stepId);
        counts.errors = runOne(hQry1, writeBackStatement(error, error, controlField, QStringLiteral("?")),
                               writeBackStatement(error, error, controlField, literal),
                               QStringLiteral("update_pres2.sql"), stepId);
        connection.commit();
    } catch (...) {
        try {
            connection.rollback();
        } catch (...) {
            // The first error is the one to show.
        }
        throw;
    }
    const QString head = QStringLiteral(" step ") + stepId + QStringLiteral(" finished; ");
    host.appendLog(head + QString::number(counts.values) + QStringLiteral(" parameter records saved"), true);
    host.appendLog(head + QString::number(counts.errors) + QStringLiteral(" parameter errors saved"), true);
    return counts;
}

} // namespace run
