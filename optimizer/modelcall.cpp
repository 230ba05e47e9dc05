/*
 * Builds the command for one model run, starts it through process::Process and turns the way it
 * ended into text. run() strings the steps together: start(), a wait of timeLimitMs(), then either
 * overTimeLimit() or outcome(). These are public, so a caller that waits in its own way can take
 * the same steps in the same order. Messages double as results: an empty text from problem() or
 * outcome() means there is nothing to report.
 */
#include "optimizer/modelcall.h"

#include "batch/batchline.h"
#include "batch/helperpath.h"
#include "process/process.h"

#include <QDir>
#include <QFileInfo>

#include <cmath>

namespace optimizer {

namespace {

bool isBatchFile(const QString& path)
{
    return batch::isBatchFile(path.toLocal8Bit().toStdString());
}

} // namespace

// The path is made absolute here, so the working folder that start() sets later does not change
// which file is meant.
ModelCall::ModelCall(const QString& runFile)
    : m_runFile(QFileInfo(runFile).absoluteFilePath())
{
}

QString ModelCall::batchInterpreter()
{
    return QString::fromLocal8Bit(batch::interpreterPath().c_str());
}

QStringList ModelCall::command() const
{
    if (isBatchFile(m_runFile))
        return {batchInterpreter(), m_runFile};
    return {m_runFile};
}

QString ModelCall::problem() const
{
    const QFileInfo file(m_runFile);
    if (!file.isFile())
        return QStringLiteral("RF=%1: no such file").arg(m_runFile);
    // A batch file need not be executable itself, since the interpreter is the program started; so
    // the interpreter is checked in its place.
    if (isBatchFile(m_runFile)) {
        const QFileInfo interpreter(batchInterpreter());
        if (!interpreter.isFile() || !interpreter.isExecutable())
            return QStringLiteral("cannot find the batch interpreter %1 (set QUORVEL_BATCH to its path)")
                .arg(interpreter.filePath());
    } else if (!file.isExecutable()) {
        return QStringLiteral("RF=%1: the file is neither a .bat/.cmd file nor a program").arg(m_runFile);
    }
    return {};
}

int ModelCall::timeLimitMs() const
{
    // Rounded up, so a tiny limit does not become a wait of 0: 0.0004 s is 0.4 ms and gives 1.
    return m_timeLimit > 0.0 ? int(std::ceil(m_timeLimit * 1000.0)) : -1;
}

QString ModelCall::overTimeLimit() const
{
    return QStringLiteral("the model call %1 ran longer than RUNTL=%2 seconds and was ended")
        .arg(m_runFile, QString::number(m_timeLimit));
}

bool ModelCall::start(process::Process& process, const QString& folder, QString* error) const
{
    // Only its own group lets the limit end all the model started.
    if (m_timeLimit > 0.0)
        process.setOwnProcessGroup(true);
    // Its input and output are ours.
    const QStringList cmd = command();
    process.setWorkingDirectory(folder);
    process.setProgram(cmd.first());
    process.setArguments(cmd.mid(1));
    if (!process.start()) {
        *error = QStringLiteral("the model call %1 could not be started: %2")
                     .arg(cmd.join(QLatin1Char(' ')), process.errorString());
        return false;
    }
    return true;
}

ModelCall ModelCall::inCopy(const QString& folder, const QString& copy) const
{
    // One inside the folder runs from the copy, never from the folder: there
    // it would work on the folder's project.
    const QString relative = QDir(folder).relativeFilePath(m_runFile);
    // A file outside the folder gives a path that begins with "../", or an absolute one when it is
    // on another Windows drive. For folder /a, /a/run/m.bat gives run/m.bat and becomes run/m.bat
    // under the copy.
    if (relative.startsWith(QLatin1String("../")) || QDir::isAbsolutePath(relative))
        return *this;
    ModelCall inside(QDir(copy).filePath(relative));
    // A new ModelCall has no limit, so it must be handed on.
    inside.setTimeLimit(m_timeLimit);
    return inside;
}

QString ModelCall::outcome(const process::Process& process) const
{
    // Tested before the exit code, which is looked at only after a normal end.
    if (process.exitStatus() != process::Process::ExitStatus::NormalExit)
        return QStringLiteral("the model call %1 crashed").arg(m_runFile);
    if (process.exitCode() != 0)
        return QStringLiteral("the model call %1 ended with status %2").arg(m_runFile, QString::number(process.exitCode()));
    return {};
}

bool ModelCall::run(QString* error) const
{
    process::Process process;
    if (!start(process, QDir::currentPath(), error))
        return false;
    if (!process.waitForFinished(timeLimitMs())) {
        process.stop(1000);
        *error = overTimeLimit();
        return false;
    }
    *error = outcome(process);
    return error->isEmpty();
}

} // namespace optimizer
