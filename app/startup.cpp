#include "app/startup.h"

#include "common/error.h"
#include "common/folderfiles.h"
#include "run/run.h"
#include "run/templatefile.h"

#include <QFileInfo>

namespace app {

namespace {

// Keeps the view in step with the settings however the start-up ends.
struct ShowSettingsAtEnd {
    StartupView& view;
    ~ShowSettingsAtEnd() { view.showSettings(); }
};

void applyKeys(run::Run& run, const commandline::Values& keys)
{
    // A mistyped key would otherwise surface later as some other, puzzling error.
    if (!keys.unknownKeys.isEmpty())
        throw common::Error(QStringLiteral("unknown key \"%1\"").arg(keys.unknownKeys.first()),
                            common::Error::Kind::Usage);
    // Said before anything tries to open a file without a name.
    if (keys.database && keys.database->trimmed().isEmpty())
        throw common::Error(QStringLiteral("DB= names no project database; give its file, e.g. DB=project.sqlite"),
                            common::Error::Kind::Usage);
    if (keys.parameterSymbol)
        run.settings().parameterSymbol = *keys.parameterSymbol;
    if (keys.stepId)
        run.setLastStepId(*keys.stepId);
    // Every number is checked before any model runs, by the optimizer's own wording.
    const commandline::RunKeys typed = commandline::runKeys(keys);
    run::RunSettings& s = run.settings();
    s.timeLimit = typed.timeLimit.value_or(0.0);
    s.workers = typed.workers.value_or(1);
    if (typed.iterationLimit)
        s.iterationLimit = QString::number(*typed.iterationLimit);
    // The field shows the criterion as the user wrote it ("0.0001", not "1e-04").
    if (typed.criterion)
        s.criterion = keys.criterion->trimmed();
    s.fit = typed.fit;
    // Checked here: the optimizer would refuse them only once a step starts.
    common::checkedPatterns(QStringLiteral("LEAVE"), keys.leave.value_or(QString()));
    common::checkedPatterns(QStringLiteral("LINK"), keys.link.value_or(QString()));
    s.workerLeave = keys.leave.value_or(QString());
    s.workerLink = keys.link.value_or(QString());
}

// False after "Program Stop".
bool chooseTableAndField(run::Run& run, const commandline::Values& keys, StartupView& view, const QStringList& tables)
{
    QStringList fields;
    if (keys.masterTable) {
        const QString table = entryMatching(tables, *keys.masterTable);
        switch (run.chooseMasterTable(table, &fields)) {
        case run::Run::TableChoice::MasterTableMissing:
            view.programStop(QStringLiteral("master table missing in DB"));
            return false;
        case run::Run::TableChoice::MasterIntMissing:
            view.showMasterTable(table, fields);
            view.programStop(QStringLiteral("master_int missing in DB"));
            return false;
        case run::Run::TableChoice::Chosen:
            view.showMasterTable(table, fields);
            break;
        }
    }
    if (keys.controlField) {
        const QString field = entryMatching(fields, *keys.controlField);
        // Said in the user's terms, not as the failed query's "no such column".
        if (field.isEmpty()) {
            const QString table = run.settings().masterTable;
            throw common::Error(
                table.isEmpty()
                    ? QStringLiteral("no field \"%1\": no master table is chosen (MT=)").arg(*keys.controlField)
                    : QStringLiteral("no field \"%1\" in table \"%2\"").arg(*keys.controlField, table));
        }
        view.showControlField(field);
        // A run is coming: every column it needs is named at once, before anything else.
        if (keys.go)
            run.driver().checkColumns(field);
        run.chooseControlField(field, view.marks());
    }
    return true;
}

void loadTemplates(run::Run& run, const commandline::Values& keys)
{
    run::RunSettings& s = run.settings();
    // The default model template is loaded only when it is there.
    if (QFileInfo::exists(s.workingDirectory + s.modelFile))
        s.modelTemplate = run::readTemplateFile(s.workingDirectory + s.modelFile);
    if (keys.modelFile) {
        s.modelFile = *keys.modelFile;
        s.modelTemplate = run::readTemplateFile(s.workingDirectory + s.modelFile);
    }
    if (keys.postCallFile) {
        s.postCallFile = *keys.postCallFile;
        s.postCallTemplate = run::readTemplateFile(s.workingDirectory + s.postCallFile);
    }
}

} // namespace

QString entryMatching(const QStringList& entries, const QString& name)
{
    for (const QString& entry : entries)
        if (entry.compare(name, Qt::CaseInsensitive) == 0)
            return entry;
    return QString();
}

void startUp(run::Run& run, const commandline::Values& keys, StartupView& view)
{
    ShowSettingsAtEnd atEnd {view};
    applyKeys(run, keys);
    view.showSettings();

    QString database = keys.database.value_or(QString());
    if (!keys.database)
        database = view.chooseProject();
    if (!database.isEmpty())
        database = view.projectFor(database);
    QStringList tables;
    if (!database.isEmpty()) {
        run.settings().database = database;
        run.openProject(database);
        tables = run.tableNames();
        view.showTables(tables);
    }
    if (!chooseTableAndField(run, keys, view, tables))
        return;

    run.settings().workingDirectory = run::folderOf(database);
    loadTemplates(run, keys);
    view.showSettings();

    if (keys.go)
        view.go();
}

} // namespace app
