#include "run/stepadvance.h"

#include "common/error.h"

#include "db/connection.h"
#include "db/dberror.h"
#include "project/names.h"
#include "project/projectcolumns.h"
#include "db/query.h"
#include "run/stepscope.h"

#include <stdexcept>

namespace run {

namespace {

void setState(db::Query& master, int code)
{
    master.edit();
    master.setInteger(project::names::state, code);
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
    while (!master.eof() && master.asInteger(project::names::state) <= project::names::stateSkipped);
    return true;
}

} // namespace

// The column is qualified: SQLite would take an unknown bare "name" for a
// string and quietly match nothing instead of failing.
QString parameterInsertStatement(const QString& controlField, const QStringList& optionColumns)
{
    namespace n = project::names;
    const QString columns = (project::stagedColumns() + optionColumns).join(QStringLiteral(", "));
    return QStringLiteral("insert into %1 (%2) select %2 from %3 where %3.%4 = ?")
        .arg(n::parmInt, columns, n::masterInt, db::quoteIdentifier(controlField));
}

bool prepareNextStep(StepScope& host, db::Query& master, db::Query& parameterQuery, QString* stepId, bool lastFailed,
                     const QStringList& optionColumns)
{
    const QString controlField = host.controlField();

    master.setFiltered(false);
    master.setFilter(project::names::state + QStringLiteral(">") + QString::number(project::names::stateSkipped));
    master.setFiltered(true);
    // Opening leaves the first row current already.
    if (!master.isActive())
        master.open();
    else
        master.first();

    // A mistyped ID is reported even when no unskipped row is left.
    const QString last = host.lastStepId();
    if (last == QLatin1String("-1")) {
        if (master.eof())
            return false;
        setState(master, project::names::stateInWork);
    } else if (!master.eof() && master.locate(controlField, last)) {
        if (!lastFailed)
            setState(master, project::names::stateIdle);
        if (!master.eof())
            master.next();
    } else if (!resumeAfterSkipped(master, controlField, last)) {
        // A mistyped ID would otherwise set the first row to 0 and skip it unseen.
        const QString message = QStringLiteral("ID ") + last
            + QStringLiteral(" not found in the master table; the run stops");
        host.log(message, true);
        throw common::Error(message);
    }
    // After resumeAfterSkipped the skipped row keeps its state.
    if (master.eof())
        return false;

    setState(master, project::names::stateInWork);
    const QString id = master.asString(controlField);
    host.setLastStepId(id);
    if (stepId)
        *stepId = id;

    parameterQuery.close();
    parameterQuery.clearSql();
    parameterQuery.setSql(QStringLiteral(" delete * from ") + project::names::parmInt);
    parameterQuery.execSql();
    host.log(project::names::parmInt + QStringLiteral(" cleared"), false);

    parameterQuery.close();
    parameterQuery.clearSql();
    parameterQuery.setSql(parameterInsertStatement(controlField, optionColumns));
    int count = 0;
    try {
        count = parameterQuery.execSql({id});
    } catch (const common::Error& e) {
        // A step without its parameters can only fail, and so would every one after it.
        throw db::dbError(QStringLiteral("The parameters of step %1 could not be staged into %2: %3")
                              .arg(id, project::names::parmInt, e.message()));
    }
    host.log(QString::number(count) + QStringLiteral(" new parameter records inserted"), false);
    return true;
}

} // namespace run
