// quorvel-report: writes a project's calibration report as one HTML file.
// Exit status: 0 written, 1 error, 2 bad command line; messages on stderr.

#include "report/command.h"
#include "report/htmlreport.h"

#include <QApplication>

#include <cstdio>

namespace {

QtMessageHandler defaultHandler = nullptr;

// Qt's note about a missing XDG_RUNTIME_DIR says nothing about the report.
void messages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.startsWith(QLatin1String("QStandardPaths:")))
        return;
    defaultHandler(type, context, message);
}

} // namespace

int main(int argc, char* argv[])
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const report::Command command = report::parseCommand(args);
    if (!command.ok()) {
        std::fprintf(stderr, "quorvel-report: %s\n%s\n", qPrintable(command.error), qPrintable(report::usage()));
        return 2;
    }
    // The charts are drawn off-screen: no display is needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    defaultHandler = qInstallMessageHandler(messages);
    QApplication app(argc, argv);
    try {
        report::makeReport(command.options, command.output);
    } catch (const common::Error& e) {
        std::fprintf(stderr, "quorvel-report: %s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}
