#pragma once

// A program started as `program … | head -1` leaves it once head has gone:
// one of its standard streams is a pipe nobody reads.

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QThread>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fixture {

struct ClosedOutputEnd {
    bool exited = false;
    int status = -1; // exit status, or the signal when !exited
    QByteArray kept; // what went to the other stream
};

// Runs `program` in `folder` with `env`; its descriptor `closedFd` (1 or 2)
// is a pipe whose reading end is closed, the other stream goes to a file.
inline ClosedOutputEnd runWithClosedOutput(const QString& program, const QStringList& args, const QString& folder,
                                           const QProcessEnvironment& env, int closedFd, int timeoutMs = 300000)
{
    ClosedOutputEnd end;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return end;
    ::close(pipeFds[0]);
    const QByteArray keptPath = QFile::encodeName(folder + QStringLiteral("/kept-output.txt"));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], closedFd);
    posix_spawn_file_actions_addopen(&actions, 3 - closedFd, keptPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const QByteArray dir = QFile::encodeName(folder);
    posix_spawn_file_actions_addchdir_np(&actions, dir.constData());
    // As a shell starts it: SIGPIPE with its default action.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &pipeSignal);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    std::vector<QByteArray> words {QFile::encodeName(program)};
    for (const QString& a : args)
        words.push_back(a.toLocal8Bit());
    std::vector<QByteArray> vars;
    for (const QString& v : env.toStringList())
        vars.push_back(v.toLocal8Bit());
    std::vector<char*> argv, envp;
    for (QByteArray& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    for (QByteArray& v : vars)
        envp.push_back(v.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int failed = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (failed != 0)
        return end;
    QElapsedTimer clock;
    clock.start();
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (clock.elapsed() > timeoutMs) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        QThread::msleep(20);
    }
    end.exited = WIFEXITED(status);
    end.status = end.exited ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    QFile kept(QFile::decodeName(keptPath));
    if (kept.open(QIODevice::ReadOnly))
        end.kept = kept.readAll();
    return end;
}

} // namespace fixture
