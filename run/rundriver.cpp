#include "run/rundriver.h"

#include "db/connection.h"
#include "db/dberror.h"
#include "db/query.h"
#include "launcher/tvekappexec.h"
#include "run/batchfiles.h"
#include "run/runhost.h"
#include "run/stepadvance.h"
#include "run/writeback.h"

#include <QDir>
#include <QtGlobal>

#include <stdexcept>

namespace run {

namespace {

// SQLite words every busy failure so, whichever statement met the lock.
bool isLockedByOther(const db::DbError& e)
{
    return e.message().contains(QLatin1String("database is locked"));
}

// A lock held past the busy timeout ends the run with a message that says so,
// instead of a bare engine text.
template <typename F>
void withLockMessage(const db::Connection& connection, F&& work)
{
    try {
        work();
    } catch (const db::DbError& e) {
        if (!isLockedByOther(e))
            throw;
        throw db::DbError(QStringLiteral("The project database \"%1\" is locked by another process (database is locked)")
                              .arg(QDir::toNativeSeparators(connection.databasePath())));
    }
}

} // namespace

RunDriver::RunDriver(RunHost& host, db::Connection& connection, db::Query& master,
                     db::Query& interf, db::Query& hQry1, TvekAppExec& optrun)
    : m_host(host), m_connection(connection), m_master(master), m_interf(interf),
      m_hQry1(hQry1), m_optrun(optrun)
{
}

void RunDriver::abort()
{
    if (!m_running)
        return;
    m_aborted = true;
    if (m_optrun.working())
        m_optrun.terminate();
}

void RunDriver::run()
{
    // An event handled during the wait must not start a second run inside the first.
    if (m_running)
        return;
    struct Running {
        bool& flag;
        explicit Running(bool& f) : flag(f) { flag = true; }
        ~Running() { flag = false; }
    } running(m_running);
    m_aborted = false;

    for (;;) {
        QString stepId;
        if (!prepareNextStep(m_host, m_master, m_interf, &stepId))
            break;
        if (!runStep(stepId))
            return;
    }
    m_host.appendLog(QStringLiteral("list finished"), true);
}

bool RunDriver::runStep(const QString& stepId)
{
    // The step's settings and row are read once, when it begins; what the user
    // changes from here on applies to the next step.
    const QString controlField = m_host.controlField();
    const StepRow row = readStepRow(m_master, controlField);
    const StepSettings settings = StepSettings::fromHost(m_host);
    m_host.processEventsOnce();
    if (m_aborted)
        return false;

    writeBatchFiles(composeBatchFiles(row, settings), settings.workingDirectory, &m_host);
    if (m_aborted)
        return false;

    m_optrun.setCurrentDir(settings.workingDirectory);
    m_optrun.setApplicationName(settings.workingDirectory + optiFileName);
    m_connection.close();
    m_optrun.Execute();
    if (m_optrun.ResultCode() != -1) {
        // Nothing runs, so no end will come to wait for.
        const QString message = QStringLiteral("optimizer could not be started: ")
                                + qt_error_string(m_optrun.ResultCode());
        m_connection.open();
        m_host.appendLog(message, true);
        throw std::runtime_error(message.toStdString());
    }
    while (!m_optrun.finished() && !m_aborted)
        m_host.waitForEvents();
    if (m_aborted)
        return false;

    withLockMessage(m_connection, [&] { m_connection.open(); });
    if (!m_optrun.exitedNormally()) {
        m_host.appendLog(QStringLiteral("%1 was ended by signal %2").arg(optiFileName).arg(m_optrun.exitSignal()),
                         true);
    } else if (m_optrun.exitStatus() != 0) {
        m_host.appendLog(QStringLiteral("%1 ended with status %2").arg(optiFileName).arg(m_optrun.exitStatus()),
                         true);
    }
    // Only values the optimizer left are copied, so a failed one erases nothing.
    withLockMessage(m_connection, [&] { writeBack(m_host, m_connection, m_hQry1, controlField, stepId); });
    return true;
}

} // namespace run
