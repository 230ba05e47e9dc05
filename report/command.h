#pragma once

#include "report/projectdata.h"

#include <QString>
#include <QStringList>

namespace report {

// The command line of quorvel-report:
//   DB=database MT=master-table MF=control-field [OUT=report.html] [ID=step] [PRS=symbol]
// The keys are those of commandline/keys.h; ID= names the one step to report.
struct Command {
    ReadOptions options;
    QString output = QStringLiteral("report.html");
    QString error; // empty when the command line is good
    bool ok() const { return error.isEmpty(); }
};

Command parseCommand(const QStringList& args);

QString usage();

} // namespace report
