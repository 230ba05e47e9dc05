#pragma once

#include <QString>
#include <QStringList>

#include "commandline/keys.h"

namespace exclusion {
class MarkList;
}
namespace run {
class Run;
}

namespace app {

// Whoever shows the start-up: the window, or an unattended start that prints it.
class StartupView {
public:
    virtual ~StartupView() = default;

    // The project file the user picks; empty when none was picked.
    virtual QString chooseProject() = 0;
    // The SQLite project to open for `path` (an Access file is converted
    // first); empty when the user declined.
    virtual QString projectFor(const QString& path) = 0;
    // "Program Stop": `title` names what is missing; the start-up ends.
    virtual void programStop(const QString& title) = 0;
    virtual exclusion::MarkList& marks() = 0;
    // The project's tables, the chosen table's fields, the chosen field.
    virtual void showTables(const QStringList&) {}
    virtual void showMasterTable(const QString& /*table*/, const QStringList& /*fields*/) {}
    virtual void showControlField(const QString&) {}
    // The run's settings changed.
    virtual void showSettings() {}
    // "go": begins the list; the view hears of its end from the run.
    virtual void go() = 0;
};

// The entry of `entries` equal to `name` in any case, as the list spells it;
// empty when there is none.
QString entryMatching(const QStringList& entries, const QString& name);

// The start-up sequence: the keys given, the project (asked for when DB= is
// missing), the master table and control field, the templates, and "go" for
// GO. Throws common::Error for what the user must hear about.
void startUp(run::Run& run, const commandline::Values& keys, StartupView& view);

// The keys of quorvel.
inline commandline::Values parseCommandLine(const QStringList& args)
{
    return commandline::parse(args, commandline::Program::Quorvel);
}

} // namespace app
