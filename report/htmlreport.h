#pragma once

#include "report/projectdata.h"

#include <QString>

namespace report {

// Writes the report as one self-contained HTML file: everything it shows is
// in the file, charts as inline SVG, nothing fetched from elsewhere. The file
// appears whole or not at all. Throws common::Error when it cannot be written.
// Needs a QApplication for the charts.
void writeReport(const ProjectData& data, const QString& outputPath);

// Reads the project and writes its report: what quorvel-report does.
void makeReport(const ReadOptions& options, const QString& outputPath);

} // namespace report
