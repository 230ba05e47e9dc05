#include "run/stepadvance.h"

#include "db/connection.h"
#include "db/dberror.h"
#include "db/names.h"
#include "db/query.h"
#include "run/runhost.h"

#include <stdexcept>

namespace run {

namespace {

void setState(db::Query& master, int code)
{
    master.edit();
    master.setInteger(db::names::state, code);
    master.post();
}

// The row of the last step was skipped meanwhile (its treatment checked while it
// ran): go on with the first unskipped row after it, rather than from the top
// of the list, which would run every step again. Leaves that row current (or
// the end reached) and returns true; false when no row holds `id` at all.
bool resumeAfterSkipped(db::Query& master, const QString& controlField, const QString& id)
{
    master.setFiltered(false);
    if (!master.locate(controlField, id)) {
        master.setFiltered(true);
        return false;
    }
    do
        master.next();
    while (!master.eof() && master.asInteger(db::names::state) <= db::names::stateSkipped);
    return true;
}

} // namespace

// The column is qualified: SQLite would take an unknown bare "name" for a
// string and quietly match nothing instead of failing.
QString parameterInsertStatement(const QString& controlField)
{
    return QStringLiteral("insert into parm_int (FNAME, PNAME, MINIMUM, MAXIMUM, IVAL, STEP, SELECTION, alias)"
                          " select FNAME, PNAME, MINIMUM, MAXIMUM, IVAL, STEP, SELECTION, alias"
                          " from master_int where master_int.%1 = ?")
        .arg(db::quoteIdentifier(controlField));
}

bool prepareNextStep(RunHost& host, db::Query& master, db::Query& interf, QString* stepId)
{
    const QString controlField = host.controlField();

    master.setFiltered(false);
    master.setFilter(QStringLiteral("state>-99"));
    master.setFiltered(true);
    if (!master.isActive())
        master.open();
    master.first();

    // A mistyped ID is reported even when no unskipped row is left.
    const QString last = host.stepText();
    if (last == QLatin1String("-1")) {
        if (master.eof())
            return false;
        setState(master, db::names::stateInWork);
    } else if (!master.eof() && master.locate(controlField, last)) {
        setState(master, db::names::stateIdle);
        if (!master.eof())
            master.next();
    } else if (!resumeAfterSkipped(master, controlField, last)) {
        // A mistyped ID would otherwise set the first row to 0 and skip it unseen.
        const QString message = QStringLiteral("ID ") + last
                                + QStringLiteral(" not found in the master table; the run stops");
        host.appendLog(message, true);
        throw std::runtime_error(message.toStdString());
    }
    // After resumeAfterSkipped the skipped row keeps its state.
    if (master.eof())
        return false;

    setState(master, db::names::stateInWork);
    const QString id = master.asString(controlField);
    host.setStepText(id);
    if (stepId)
        *stepId = id;

    interf.close();
    interf.clearSql();
    interf.setSql(QStringLiteral(" delete * from parm_int"));
    interf.execSql();
    host.processEventsOnce();
    host.appendLog(QStringLiteral("parm_int cleared"), false);

    interf.close();
    interf.clearSql();
    interf.setSql(parameterInsertStatement(controlField));
    int count = 0;
    QString failure;
    try {
        count = interf.execSql({id});
    } catch (const db::DbError& e) {
        // The step goes on with an empty parm_int; the message says why.
        count = 0;
        failure = e.message();
    }
    host.appendLog(QString::number(count) + QStringLiteral(" new parameter records inserted"), false);
    if (!failure.isEmpty())
        host.appendLog(failure, false);
    host.processEventsOnce();
    return true;
}

} // namespace run
