/*
 * Runs external programs for tests and reports how they ended. prepareProgram turns a Program into
 * process settings; runProgram starts it, enforces the time limit and fills an Ended, and
 * runSqlFile is a thin user of that. processGone separately checks a pid through kill and /proc.
 */
#include "tests/support/programs.h"

#include <QFile>

#include <cerrno>
#include <signal.h>

#include <algorithm>

namespace fixture {

void prepareProgram(process::Process& process, const Program& program)
{
    if (program.unset.isEmpty()) {
        process.setProgram(program.program);
        process.setArguments(program.arguments);
    } else {
        // process::Process only adds to our environment; env takes names out
        // and then becomes the program, so status and signals are its own.
        QStringList words;
        for (const QString& name : program.unset) {
            // The '=' keeps HOME from matching HOMEDIR=x. Unsetting A and B with environment B=1
            // gives: env -u A -- program.
            const QString set = name + u'=';
            // A name also given a value is set, not taken out.
            if (std::none_of(program.environment.begin(), program.environment.end(),
                             [&set](const QString& v) { return v.startsWith(set); }))
                words << QStringLiteral("-u") << name;
        }
        // The "--" ends env's own options. On this path a missing program shows as env's exit
        // status 127, not as startError.
        words << QStringLiteral("--") << program.program << program.arguments;
        process.setProgram(QStringLiteral("env"));
        process.setArguments(words);
    }
    process.setWorkingDirectory(program.folder);
    process.setEnvironment(program.environment);
    process.setStandardInputNull(true);
    process.setStandardOutput(process::Process::Output::Capture);
    process.setStandardError(program.inheritError ? process::Process::Output::Inherit
                                                  : process::Process::Output::Capture);
    process.setOwnProcessGroup(program.ownGroup);
    process.setEndWithParent(true);
}

Ended runProgram(const Program& program)
{
    Ended end;
    process::Process process;
    prepareProgram(process, program);
    if (!process.start()) {
        end.startError = process.errorString();
        return end;
    }
    end.started = true;
    end.finished = process.waitForFinished(program.timeoutMs);
    if (!end.finished) {
        // The second wait lets the killed program end before its status and output are read below.
        process.kill();
        process.waitForFinished(-1);
    }
    end.crashed = process.exitStatus() == process::Process::ExitStatus::CrashExit;
    end.exitCode = end.crashed ? -1 : process.exitCode();
    end.signal = end.crashed ? process.exitSignal() : 0;
    end.out = process.readAllStandardOutput();
    end.err = process.readAllStandardError();
    return end;
}

// The quotes keep a path with spaces as one argument of .read.
Ended runSqlFile(const QString& database, const QString& script)
{
    QString quoted = script;
    quoted.replace(u'\'', QStringLiteral("''"));
    return runProgram({.program = QStringLiteral("sqlite3"),
                       .arguments = {QStringLiteral("-bail"), database, QStringLiteral(".read '%1'").arg(quoted)}});
}

// The time limit is tested before the signal, since a program killed for overrunning also counts
// as crashed.
QString Ended::describe() const
{
    QString how;
    if (!started)
        how = QStringLiteral("not started: ") + startError;
    else if (!finished)
        how = QStringLiteral("killed at its time limit");
    else if (crashed)
        how = QStringLiteral("ended by signal %1").arg(signal);
    else
        how = QStringLiteral("exit status %1").arg(exitCode);
    return how + QStringLiteral("\nstdout: ") + QString::fromLocal8Bit(out) + QStringLiteral("\nstderr: ")
        + QString::fromLocal8Bit(err);
}

bool processGone(qint64 pid)
{
    // Signal 0 only probes. Errors other than ESRCH, such as EPERM, mean the process exists, and a
    // zombie still answers, hence the look at its state.
    if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
        return true;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // The process may have vanished since the probe.
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray s = stat.readAll();
    // The name in parentheses may itself contain ')', so the last one counts: in "12 (a) b) Z 1"
    // the state is two characters after it.
    const qsizetype close = s.lastIndexOf(')');
    return close > 0 && s.mid(close + 2, 1) == "Z";
}

} // namespace fixture
