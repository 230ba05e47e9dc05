#pragma once

#include "report/projectdata.h"

#include <QString>
#include <QStringList>

namespace report {

// Every report carries this in its head, so that a file can be known as one
// of ours before it is written over.
inline constexpr char reportMark[] = "<meta name=\"generator\" content=\"quorvel-report\">";

// True when `path` is a file that carries the mark near its start.
bool isReportFile(const QString& path);

// The report beside a project: <folder>/<name without extension>-report.html.
QString reportPathFor(const QString& databasePath);

// quorvel-report, found as the helpers are, and its command line for a report
// of `options` written to `output`.
QString reportProgram();
QStringList reportArguments(const ReadOptions& options, const QString& output);

// For REPORT= of quorvel and quorvel-parallel: runs quorvel-report, found next
// to the running program, on the run's project and waits for it. Returns
// false and says why in `message` ("report not written: ...") when no report
// was written; on success `message` is the log line "report written: PATH".
bool runReportProgram(const ReadOptions& options, const QString& output, QString* message);

// What a finished quorvel-report said: "" when it wrote the report, else why not.
QString reportFailure(int exitStatus, bool crashed, const QByteArray& standardError);

} // namespace report
