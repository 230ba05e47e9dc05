#pragma once

// A program started as `program … | head -1` leaves it once head has gone:
// one of its standard streams is a pipe nobody reads.

#include "tests/support/programs.h"

#include <QByteArray>
#include <QFile>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <unistd.h>

namespace fixture {

struct ClosedOutputEnd {
    bool exited = false;
    int status = -1; // exit status, or the signal when !exited
    QByteArray kept; // what went to the other stream
};

// Runs `program` (its folder, environment and time limit as given); its
// descriptor `closedFd` (1 or 2) is a pipe whose reading end is closed, the
// other stream goes to the file kept-output.txt in the folder.
inline ClosedOutputEnd runWithClosedOutput(const Program& program, int closedFd)
{
    ClosedOutputEnd end;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return end;
    ::close(pipeFds[0]);
    // Both streams start as the pipe; a shell sends the other one to the file
    // and becomes the program. Signals have their default action (SIGPIPE too),
    // as a shell gives them.
    Program viaShell = program;
    viaShell.program = QStringLiteral("sh");
    viaShell.arguments = QStringList {QStringLiteral("-c"),
                                      closedFd == 1 ? QStringLiteral("exec \"$@\" 2>kept-output.txt")
                                                    : QStringLiteral("exec \"$@\" >kept-output.txt"),
                                      QStringLiteral("sh"), program.program}
        + program.arguments;
    process::Process process;
    prepareProgram(process, viaShell);
    process.setOutputDescriptor(pipeFds[1]);
    const bool started = process.start();
    ::close(pipeFds[1]);
    if (!started)
        return end;
    if (!process.waitForFinished(program.timeoutMs)) {
        process.kill();
        process.waitForFinished(-1);
    }
    end.exited = process.exitStatus() == process::Process::ExitStatus::NormalExit;
    end.status = end.exited ? process.exitCode() : process.exitSignal();
    QFile kept(program.folder + QStringLiteral("/kept-output.txt"));
    if (kept.open(QIODevice::ReadOnly))
        end.kept = kept.readAll();
    return end;
}

// The same with the environment given whole, as QProcess takes it.
inline ClosedOutputEnd runWithClosedOutput(const QString& program, const QStringList& args, const QString& folder,
                                           const QProcessEnvironment& env, int closedFd, int timeoutMs = 300000)
{
    Program run {.program = program, .arguments = args, .folder = folder, .timeoutMs = timeoutMs};
    const QProcessEnvironment ours = QProcessEnvironment::systemEnvironment();
    for (const QString& name : env.keys())
        run.environment << name + u'=' + env.value(name);
    for (const QString& name : ours.keys())
        if (!env.contains(name))
            run.unset << name;
    return runWithClosedOutput(run, closedFd);
}

} // namespace fixture
