/*
 * Ties the project connection, its queries and the step's process to one driver, passes that
 * driver's signals on, and turns its progress into text for a window or a stream. The calls build
 * on each other: a project is opened, then a master table is chosen, and the control field and the
 * exclusion marks work on the table name stored by that choice. On a stream, a printer exists only
 * between the run's Started and Finished events.
 */
#include "run/run.h"

#include "run/selection.h"
#include "exclusion/exclusion.h"
#include "common/error.h"
#include "project/projectcolumns.h"

namespace run {

QString folderOf(const QString& path)
{
#ifdef Q_OS_WIN
    // The colon counts as a separator here, so a drive-relative "C:a.db" gives "C:" and not an
    // empty folder.
    const qsizetype cut = std::max({path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'), path.lastIndexOf(u':')});
#else
    const qsizetype cut = path.lastIndexOf(u'/');
#endif
    // The separator stays on, so a file name can be appended directly: "/p/a.db" gives "/p/". With
    // no separator the cut is -1 and the result is empty.
    return path.left(cut + 1);
}

Run::Run(QObject* parent)
    : QObject(parent)
{
    connect(&m_driver, &RunDriver::logged, this, &Run::logged);
    connect(&m_driver, &RunDriver::progressed, this, &Run::progressed);
    connect(&m_driver, &RunDriver::finished, this, &Run::finished);
}

Run::~Run() = default;

void Run::openProject(const QString& path)
{
    m_connection.close();
    m_connection.setDatabasePath(path);
    m_connection.open();
}

Run::TableChoice Run::chooseMasterTable(const QString& table, QStringList* fieldNames)
{
    // Stored before the table is tried, so the settings name it even when MasterTableMissing is
    // returned.
    m_settings.masterTable = table;
    m_masterQuery.close();
    m_masterQuery.setSql(masterTableStatement(table));
    try {
        m_masterQuery.open();
    } catch (const std::exception&) {
        return TableChoice::MasterTableMissing;
    }
    if (fieldNames)
        *fieldNames = m_masterQuery.fieldNames();
    m_masterQuery.close();

    m_parameterQuery.close();
    m_parameterQuery.setSql(masterIntStatement());
    try {
        m_parameterQuery.open();
    } catch (const std::exception&) {
        return TableChoice::MasterIntMissing;
    }
    // The parameter query is left open, unlike the master query, which was opened only for its
    // field names; saveMark and mark use this same query.
    return TableChoice::Chosen;
}

void Run::chooseControlField(const QString& field, exclusion::MarkList& marks)
{
    m_settings.controlField = field;
    // Named with its table, not as the treatment query's missing field.
    const QString missing = project::missingColumnsMessage(
        RunDriver::missingColumns(m_connection, {{m_settings.masterTable, project::treatmentColumns(), {}}}));
    if (!missing.isEmpty())
        throw common::Error(missing);
    exclusion::loadTreatments(m_treatmentQuery, m_settings.masterTable, field, marks);
}

void Run::saveMark(const QString& entry, bool checked)
{
    exclusion::saveMark(m_parameterQuery, m_settings.masterTable, entry, checked);
}

void Run::mark(MarkOperation operation, exclusion::MarkList& list)
{
    operation(m_treatmentQuery, m_parameterQuery, m_settings.masterTable, list);
}

void Run::setLastStepId(const QString& id)
{
    // Setting the same ID again emits nothing, so listeners hear only of real changes.
    if (id == m_lastStepId)
        return;
    m_lastStepId = id;
    Q_EMIT lastStepIdChanged(id);
}

QString progressText(const RunProgress& p, RunDriver::Outcome outcome)
{
    QString text = p.summary();
    // The outcome matters only once the run has ended; until then the numbers stand alone.
    if (p.running)
        return text;
    switch (outcome) {
    case RunDriver::Outcome::Finished:
    case RunDriver::Outcome::FinishedWithFailures:
        text += QStringLiteral("; list finished");
        break;
    case RunDriver::Outcome::Cancelled:
        text += QStringLiteral("; run cancelled");
        break;
    case RunDriver::Outcome::Stopped:
        text += QStringLiteral("; run stopped");
        break;
    case RunDriver::Outcome::None:
        break;
    }
    return text;
}

} // namespace run

namespace run {

void ProgressOnStream::show(const RunProgress& p, RunProgress::Event event, RunDriver::Outcome outcome)
{
    using Event = RunProgress::Event;
    if (event == Event::Started)
        m_printer.emplace(m_out);
    // Events outside a run, before Started or after Finished, print nothing.
    if (!m_printer)
        return;
    if (event == Event::StepEnded) {
        // Read once, so that the elapsed time and the time left in the line belong to the same
        // moment.
        const qint64 elapsed = p.elapsedMs();
        m_printer->line(stepEndLine(p.lastStep, p.lastSaved, p.lastReason,
                                    progressSummary(p.done, p.total, p.failed, elapsed, p.leftMs(elapsed))));
    }
    // Comes after the step's line so that the bar is drawn beneath it. At Finished the driver has
    // already cleared running, so no new bar is drawn before the printer is closed.
    redraw(p, outcome);
    if (event == Event::Finished) {
        m_printer->finish();
        m_printer.reset();
    }
}

void ProgressOnStream::redraw(const RunProgress& p, RunDriver::Outcome outcome)
{
    if (m_printer && p.running)
        m_printer->bar(p.done, p.total, progressText(p, outcome));
}

} // namespace run
