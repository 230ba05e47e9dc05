#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <optional>

#include "db/connection.h"
#include "db/query.h"
#include "launcher/stepprocess.h"
#include "run/rundriver.h"
#include "run/runhost.h"
#include "run/runsettings.h"

namespace exclusion {
class MarkList;
}

namespace run {

// A run with everything it owns: the project connection, its queries, the
// step's process, the settings and the last step's ID. It needs no window:
// the window shows it and passes the user's edits in, an unattended start
// prints what it tells.
class Run : public QObject, public RunHost {
    Q_OBJECT
public:
    explicit Run(QObject* parent = nullptr);
    ~Run() override;

    RunSettings& settings() { return m_settings; }
    const RunSettings& settings() const { return m_settings; }

    // Opens `path` as the project, closing the one open before.
    void openProject(const QString& path);
    QStringList tableNames() { return m_connection.tableNames(); }

    enum class TableChoice {
        Chosen,
        MasterTableMissing,
        MasterIntMissing
    };
    // Opens the master table once for its field names, and master_int to
    // prove it is there.
    TableChoice chooseMasterTable(const QString& table, QStringList* fieldNames);
    // Lists the master table's rows, ordered by `field`, in `marks`; throws
    // naming each column of the treatment list the master table lacks.
    void chooseControlField(const QString& field, exclusion::MarkList& marks);
    // Treatment exclusion on the chosen master table.
    void saveMark(const QString& entry, bool checked);
    using MarkOperation = void (*)(db::Query& treatments, db::Query& marks, const QString& table,
                                   exclusion::MarkList& list);
    void mark(MarkOperation operation, exclusion::MarkList& list);

    // Begins the whole list; finished() tells how it ended.
    void start() { m_driver.start(); }
    void abort() { m_driver.abort(); }
    RunDriver& driver() { return m_driver; }
    const RunDriver& driver() const { return m_driver; }
    db::Connection& connection() { return m_connection; }
    launcher::StepProcess& stepProcess() { return m_stepProcess; }

    // RunHost.
    RunSettings readSettings() const override { return m_settings; }
    QString lastStepId() const override { return m_lastStepId; }
    void setLastStepId(const QString& id) override;

Q_SIGNALS:
    void lastStepIdChanged(const QString& id);
    // The driver's, passed on.
    void logged(const QString& line, bool select);
    void progressed(const run::RunProgress& progress, run::RunProgress::Event event);
    void finished(run::RunDriver::Outcome outcome, const QString& message);

private:
    RunSettings m_settings;
    QString m_lastStepId = noStepId;
    db::Connection m_connection;
    db::Query m_masterQuery {m_connection, QStringLiteral("master")};
    db::Query m_treatmentQuery {m_connection, QStringLiteral("treatments")};
    db::Query m_parameterQuery {m_connection, QStringLiteral("parameters")};
    db::Query m_writeBackQuery {m_connection, QStringLiteral("writeBack")};
    launcher::StepProcess m_stepProcess {this};
    RunDriver m_driver {*this, m_connection, m_masterQuery, m_parameterQuery, m_writeBackQuery, m_stepProcess};
};

// The run's progress line as the window shows it: the numbers, and after the
// run how it ended.
QString progressText(const RunProgress& progress, RunDriver::Outcome outcome);

} // namespace run

namespace run {

// An unattended run's progress on a stream (stderr): a line per ended step,
// as quorvel-parallel writes them, and on a terminal a bar under them.
class ProgressOnStream {
public:
    explicit ProgressOnStream(std::FILE* out)
        : m_out(out)
    {
    }
    void show(const RunProgress& progress, RunProgress::Event event, RunDriver::Outcome outcome);
    // Redraws the bar with the time gone by.
    void redraw(const RunProgress& progress, RunDriver::Outcome outcome);

private:
    std::FILE* m_out;
    std::optional<ProgressPrinter> m_printer; // from the run's start to its end
};

} // namespace run
