#pragma once

#include "projectdata.h"

#include <QString>

namespace report {

// For REPORT= of quorvel and quorvel-parallel: runs quorvel-report, found next
// to the running program, on the run's project and waits for it. Returns
// false and says why in `message` ("report not written: ...") when no report
// was written; on success `message` is the log line "report written: PATH".
bool runReportProgram(const ReadOptions& options, const QString& output, QString* message);

} // namespace report
