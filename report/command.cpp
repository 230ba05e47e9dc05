#include "command.h"

namespace report {

Command parseCommand(const QStringList& args)
{
    Command c;
    const std::pair<const char*, QString*> keys[] = {
        {"DB=", &c.options.databasePath}, {"MT=", &c.options.masterTable}, {"MF=", &c.options.controlField},
        {"OUT=", &c.output}, {"ID=", &c.options.onlyStep}, {"PRS=", &c.options.symbol}};
    for (const QString& arg : args) {
        bool known = false;
        for (const auto& [key, target] : keys) {
            const QLatin1StringView k(key);
            if (!arg.startsWith(k, Qt::CaseInsensitive))
                continue;
            known = true;
            const QString value = arg.mid(k.size());
            if (value != QLatin1String("?"))
                *target = value;
        }
        if (!known) {
            c.error = QStringLiteral("unknown argument: %1").arg(arg);
            return c;
        }
    }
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
