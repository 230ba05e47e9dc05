#include "app/commandline.h"
#include "app/entrypoint.h"
#include "app/tform2.h"
#include "app/uiseams.h"
#include "run/endsignals.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char* argv[])
{
    QStringList rawArgs;
    for (int i = 1; i < argc; ++i)
        rawArgs.append(QString::fromLocal8Bit(argv[i]));
    const bool quit = app::parseCommandLine(rawArgs).quit;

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
        if (ui::errorOccurred())
            return 1;
        // The run finished, but not every step was saved.
        return Form2.runOutcome() == run::RunDriver::Outcome::FinishedWithFailures ? 3 : 0;
    }
    return status;
}
