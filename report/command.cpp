/*
 * Lays each key given on the command line over the default a Command already holds, then checks
 * that no required option is empty, leaving any failure in the error text that ok() tests.
 */
#include "report/command.h"

#include "commandline/keys.h"

namespace report {

Command parseCommand(const QStringList& args)
{
    Command c;
    const commandline::Values keys = commandline::parse(args, commandline::Program::Report);
    // Returns before any key is copied, so the options keep their defaults, and only the first
    // unknown argument is named.
    if (!keys.unknownArguments.isEmpty()) {
        c.error = QStringLiteral("unknown argument: %1").arg(keys.unknownArguments.first());
        return c;
    }
    c.options.databasePath = keys.database.value_or(c.options.databasePath);
    c.options.masterTable = keys.masterTable.value_or(c.options.masterTable);
    c.options.controlField = keys.controlField.value_or(c.options.controlField);
    c.output = keys.output.value_or(c.output);
    c.options.onlyStep = keys.stepId.value_or(c.options.onlyStep);
    c.options.symbol = keys.parameterSymbol.value_or(c.options.symbol);
    // Gathers every absent key so that one message names them all, as in "missing DB=, MT=". OUT=
    // has a default and lands here only when given as empty text.
    QStringList missing;
    if (c.options.databasePath.isEmpty())
        missing << QStringLiteral("DB=");
    if (c.options.masterTable.isEmpty())
        missing << QStringLiteral("MT=");
    if (c.options.controlField.isEmpty())
        missing << QStringLiteral("MF=");
    if (c.output.isEmpty())
        missing << QStringLiteral("OUT=");
    if (!missing.isEmpty())
        c.error = QStringLiteral("missing %1").arg(missing.join(QStringLiteral(", ")));
    return c;
}

QString usage()
{
    return QStringLiteral("usage: quorvel-report DB=project.sqlite MT=master-table MF=control-field "
                          "[OUT=report.html] [ID=step] [PRS=$P]");
}

} // namespace report
