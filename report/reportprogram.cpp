#include "reportprogram.h"

#include <QCoreApplication>
#include <QProcess>

namespace report {

bool runReportProgram(const ReadOptions& options, const QString& output, QString* message)
{
    if (options.databasePath.isEmpty() || options.masterTable.isEmpty() || options.controlField.isEmpty()) {
        *message = QStringLiteral("report not written: it needs DB=, MT= and MF=");
        return false;
    }
#ifdef Q_OS_WIN
    const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/quorvel-report.exe");
#else
    const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/quorvel-report");
#endif
    QStringList args{QStringLiteral("DB=") + options.databasePath, QStringLiteral("MT=") + options.masterTable,
                     QStringLiteral("MF=") + options.controlField, QStringLiteral("OUT=") + output,
                     QStringLiteral("PRS=") + options.symbol};
    if (!options.onlyStep.isEmpty())
        args << QStringLiteral("ID=") + options.onlyStep;
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    p.start(program, args);
    if (!p.waitForStarted()) {
        *message = QStringLiteral("report not written: cannot start %1: %2").arg(program, p.errorString());
        return false;
    }
    p.waitForFinished(-1);
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        const QString why = QString::fromLocal8Bit(p.readAllStandardError()).trimmed().remove(QStringLiteral("quorvel-report: "));
        *message = QStringLiteral("report not written: %1").arg(why.isEmpty() ? QStringLiteral("quorvel-report failed") : why);
        return false;
    }
    *message = QStringLiteral("report written: %1").arg(output);
    return true;
}

} // namespace report
