/*
 * Starts the program in one of two ways, chosen by the QUIT key before a Qt application object
 * exists: an unattended run on a QCoreApplication, or the window on a QApplication. Both connect
 * run::EndSignals to their own endBySignal and look at first() once their loop has ended, so a
 * signal decides the exit status ahead of the normal result.
 */
#include "app/entrypoint.h"
#include "app/mainwindow.h"
#include "app/startup.h"
#include "app/unattended.h"
#include "app/uiseams.h"
#include "common/outputrelay.h"
#include "report/reportprogram.h"
#include "run/endsignals.h"

#include <QApplication>
#include <QCoreApplication>

#include <cstdio>

namespace {

// The program was told to end by a signal: says what became of the step in work.
int endedBySignal(int sig, run::RunDriver::Outcome outcome)
{
    std::fprintf(stderr, "quorvel: ended by signal %d%s\n", sig,
                 outcome == run::RunDriver::Outcome::Cancelled ? "; the step in work was not saved and keeps state -1"
                                                               : "");
    return run::EndSignals::exitStatusFor(sig);
}

// REPORT=, when an unattended run ends; a report asked for and not written is no success.
int writeReport(const commandline::Values& keys, int status)
{
    report::ReadOptions options;
    options.databasePath = keys.database.value_or(QString());
    options.masterTable = keys.masterTable.value_or(QString());
    options.controlField = keys.controlField.value_or(QString());
    // A missing symbol leaves the one ReadOptions starts with, while the three keys above fall
    // back to an empty string.
    if (keys.parameterSymbol)
        options.symbol = *keys.parameterSymbol;
    QString message;
    const bool written = report::runReportProgram(options, *keys.report, &message);
    std::fprintf(written ? stdout : stderr, "%s\n", message.toLocal8Bit().constData());
    // A failed report turns 0 into 1, but an earlier failure keeps its number: 3 stays 3.
    return !written && status == 0 ? 1 : status;
}

// QUIT: no window and no platform plugin; the run's lines go to stdout.
int runUnattended(int argc, char* argv[], const QStringList& rawArgs, const commandline::Values& keys)
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Quorvel"));
    QCoreApplication::setApplicationVersion(QLatin1String(app::kVersion));
    app::UnattendedStart start(rawArgs);
    run::EndSignals endSignals;
    QObject::connect(&endSignals, &run::EndSignals::received, &start, &app::UnattendedStart::endBySignal);
    const bool ok = start.exec();
    // Comes before the report: after a signal none is written, even when REPORT= was given.
    if (const int sig = run::EndSignals::first())
        return endedBySignal(sig, start.runOutcome());
    // 3: the run finished, but not every step was saved.
    int status = !ok ? 1 : start.runOutcome() == run::RunDriver::Outcome::FinishedWithFailures ? 3 : 0;
    if (keys.report)
        status = writeReport(keys, status);
    return status;
}

} // namespace

int main(int argc, char* argv[])
{
    common::keepOutputsOpen();
    QStringList rawArgs;
    for (int i = 1; i < argc; ++i)
        rawArgs.append(QString::fromLocal8Bit(argv[i]));
    // Only the keys are read from the filtered list; hasDisplay needs rawArgs, because it looks
    // for the platform arguments.
    const commandline::Values keys = app::parseCommandLine(app::withoutPlatformArguments(rawArgs));
    // Decided before hasDisplay, so an unattended run also starts where there is no display.
    if (keys.quit)
        return runUnattended(argc, argv, rawArgs, keys);

    if (!app::hasDisplay(rawArgs)) {
        std::fprintf(stderr, "%s\n", app::noDisplayMessage().toLocal8Bit().constData());
        return 1;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvel"));
    QApplication::setApplicationVersion(QLatin1String(app::kVersion));
    app::applyStyle(application);
    app::applyIcon(application);

    app::MainWindow window;
    run::EndSignals endSignals;
    QObject::connect(&endSignals, &run::EndSignals::received, &window, &app::MainWindow::endBySignal);
    window.show();
    const int status = QApplication::exec();
    // endBySignal closes the window, so exec returns as it does after a user's close; first()
    // tells the two apart.
    if (const int sig = run::EndSignals::first())
        return endedBySignal(sig, window.runOutcome());
    return status;
}
