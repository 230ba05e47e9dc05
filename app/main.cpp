#include "app/commandline.h"
#include "app/entrypoint.h"
#include "app/tform2.h"
#include "app/uiseams.h"
#include "report/reportprogram.h"
#include "run/endsignals.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char* argv[])
{
    QStringList rawArgs;
    for (int i = 1; i < argc; ++i)
        rawArgs.append(QString::fromLocal8Bit(argv[i]));
    const app::CommandLine commandLine = app::parseCommandLine(rawArgs);
    const bool quit = commandLine.quit;

    if (!app::hasDisplay(rawArgs)) {
        if (!quit) {
            std::fprintf(stderr, "%s\n", app::noDisplayMessage().toLocal8Bit().constData());
            return 1;
        }
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvel"));
    QApplication::setApplicationVersion(QLatin1String(app::kVersion));
    ui::setUnattended(quit);

    app::applyStyle(application);
    app::applyIcon(application);

    TForm2 Form2;
    run::EndSignals endSignals;
    QObject::connect(&endSignals, &run::EndSignals::received, &Form2, &TForm2::endBySignal);
    Form2.show();
    const int status = QApplication::exec();
    if (const int sig = run::EndSignals::first()) {
        std::fprintf(stderr, "quorvel: ended by signal %d%s\n", sig,
                     Form2.runOutcome() == run::RunDriver::Outcome::Cancelled
                         ? "; the step in work was not saved and keeps state -1"
                         : "");
        return run::EndSignals::exitStatusFor(sig);
    }
    if (quit) {
        // 3: the run finished, but not every step was saved.
        int runStatus = ui::errorOccurred()                                                        ? 1
                        : Form2.runOutcome() == run::RunDriver::Outcome::FinishedWithFailures ? 3
                                                                                               : 0;
        if (commandLine.report != QLatin1String("?")) {
            auto given = [](const QString& v) { return v == QLatin1String("?") ? QString() : v; };
            report::ReadOptions options;
            options.databasePath = given(commandLine.database);
            options.masterTable = given(commandLine.mastertab);
            options.controlField = given(commandLine.masterfld);
            if (commandLine.prs != QLatin1String("?"))
                options.symbol = commandLine.prs;
            QString message;
            const bool written = report::runReportProgram(options, commandLine.report, &message);
            std::fprintf(written ? stdout : stderr, "%s\n", message.toLocal8Bit().constData());
            // A report asked for and not written is no success.
            if (!written && runStatus == 0)
                runStatus = 1;
        }
        return runStatus;
    }
    return status;
}
