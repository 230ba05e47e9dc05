/*
 * Works out where a project's report goes, tells whether a file already there is a report, and
 * starts quorvel-report as a separate process to write one. The read options become KEY=value
 * arguments; exit status and captured standard error come back as one message. Once the process
 * has ended, reportFailure alone decides between success and failure.
 */
#include "report/reportprogram.h"

#include "batch/helperpath.h"
#include "process/process.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace report {

bool isReportFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    // Only the first 4096 bytes are searched, so the mark must lie wholly within them; an empty
    // file gives false.
    return f.read(4096).contains(reportMark);
}

QString reportPathFor(const QString& databasePath)
{
    const QFileInfo db(databasePath);
    // completeBaseName drops only the last suffix: /data/a.b.sqlite gives /data/a.b-report.html.
    return QDir(db.absolutePath()).filePath(db.completeBaseName() + QStringLiteral("-report.html"));
}

QString reportProgram()
{
#ifdef Q_OS_WIN
    const char* name = "quorvel-report.exe";
#else
    const char* name = "quorvel-report";
#endif
    return QString::fromStdString(batch::helperPath(name, QCoreApplication::applicationDirPath().toStdString()));
}

QStringList reportArguments(const ReadOptions& options, const QString& output)
{
    QStringList args {QStringLiteral("DB=") + options.databasePath, QStringLiteral("MT=") + options.masterTable,
                      QStringLiteral("MF=") + options.controlField, QStringLiteral("OUT=") + output,
                      QStringLiteral("PRS=") + options.symbol};
    if (!options.onlyStep.isEmpty())
        args << QStringLiteral("ID=") + options.onlyStep;
    return args;
}

QString reportFailure(int exitStatus, bool crashed, const QByteArray& standardError)
{
    // A crash counts as a failure even with exit status 0.
    if (!crashed && exitStatus == 0)
        return QString();
    // The program's own prefix goes, as the caller puts another in front. With nothing left a
    // general text stands in, because an empty result would mean success.
    const QString why = QString::fromLocal8Bit(standardError).trimmed().remove(QStringLiteral("quorvel-report: "));
    return why.isEmpty() ? QStringLiteral("quorvel-report failed") : why;
}

bool runReportProgram(const ReadOptions& options, const QString& output, QString* message)
{
    if (options.databasePath.isEmpty() || options.masterTable.isEmpty() || options.controlField.isEmpty()) {
        *message = QStringLiteral("report not written: it needs DB=, MT= and MF=");
        return false;
    }
    const QString program = reportProgram();
    process::Process p;
    p.setProgram(program);
    p.setArguments(reportArguments(options, output));
    p.setStandardError(process::Process::Output::Capture);
    if (!p.start()) {
        *message = QStringLiteral("report not written: cannot start %1: %2").arg(program, p.errorString());
        return false;
    }
    p.waitForFinished(-1);
    const QString why = reportFailure(p.exitCode(), p.exitStatus() != process::Process::ExitStatus::NormalExit,
                                      p.readAllStandardError());
    if (!why.isEmpty()) {
        *message = QStringLiteral("report not written: %1").arg(why);
        return false;
    }
    *message = QStringLiteral("report written: %1").arg(output);
    return true;
}

} // namespace report
