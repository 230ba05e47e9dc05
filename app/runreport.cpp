/*
 * Runs quorvel-report as a child process and waits for it to end. Each way it can fail becomes a
 * one-line message for the log.
 */
#include "app/runreport.h"

#include <QCoreApplication>
#include <QProcess>

namespace app {

bool writeRunReport(const CommandLine& cl, QString* message)
{
    // "?" marks a key that was not given.
    if (cl.database == QLatin1String("?") || cl.mastertab == QLatin1String("?") || cl.masterfld == QLatin1String("?")) {
        *message = QStringLiteral("report not written: it needs DB=, MT= and MF=");
        return false;
    }
#ifdef Q_OS_WIN
    const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/quorvel-report.exe");
#else
    const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/quorvel-report");
#endif
    QStringList args{QStringLiteral("DB=") + cl.database, QStringLiteral("MT=") + cl.mastertab,
                     QStringLiteral("MF=") + cl.masterfld, QStringLiteral("OUT=") + cl.report};
    if (cl.prs != QLatin1String("?"))
        args << QStringLiteral("PRS=") + cl.prs;
    QProcess p;
    // Standard output passes straight through to this program's own, while standard error stays
    // readable for the failure message below.
    p.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    p.start(program, args);
    if (!p.waitForStarted()) {
        *message = QStringLiteral("report not written: cannot start %1: %2").arg(program, p.errorString());
        return false;
    }
    // -1 means no time limit: a large project may take as long as it needs.
    p.waitForFinished(-1);
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        // The child's own error text is preferred; the general wording stands in when it wrote
        // nothing.
        const QString why = QString::fromLocal8Bit(p.readAllStandardError()).trimmed();
        *message = QStringLiteral("report not written: %1").arg(why.isEmpty() ? QStringLiteral("quorvel-report failed") : why);
        return false;
    }
    *message = QStringLiteral("report written: %1").arg(cl.report);
    return true;
}

} // namespace app
