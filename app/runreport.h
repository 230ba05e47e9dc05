#pragma once

#include "app/commandline.h"

#include <QString>

namespace app {

// REPORT=path: after an unattended run, quorvel-report (found next to this
// program) writes the calibration report of the run's project. Returns false
// and says why in `message` when no report was written; on success `message`
// is the log line.
bool writeRunReport(const CommandLine& cl, QString* message);

} // namespace app
