#pragma once

// Running a program from a test, the way the programs themselves start
// theirs: through process::Process, its output kept, with a time limit.

#include "process/process.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace fixture {

// What to run and how.
struct Program {
    QString program; // a bare name is looked up on PATH
    QStringList arguments;
    QString folder;            // the working directory; empty: ours
    QStringList environment;   // "NAME=value", on top of ours
    QStringList unset;         // names taken out of ours (the run goes through env -u)
    int timeoutMs = 300000;    // then it is killed, with its group
    bool ownGroup = false;     // a process group of its own, ended whole
    bool inheritError = false; // its stderr is ours (not kept), for long runs worth watching
};

// How it went.
struct Ended {
    bool started = false;  // false: startError says why
    bool finished = false; // false: it outlived timeoutMs and was killed
    bool crashed = false;  // ended by a signal (signal says which)
    int exitCode = -1;     // when it exited; -1 otherwise
    int signal = 0;
    QByteArray out;
    QByteArray err;
    QString startError;

    bool exitedWith(int code) const { return started && finished && !crashed && exitCode == code; }
    // The status the way a shell gives it: the exit code, or -1 when it did not exit.
    int status() const { return started && finished && !crashed ? exitCode : -1; }
    // For a failed check: how it ended and what it said.
    QString describe() const;
};

// Runs it to its end (or timeoutMs) and returns how it went.
Ended runProgram(const Program& program);

// Sets `process` up for `program` without starting it (both streams kept, or
// stderr ours with inheritError): for tests that watch a program while it runs.
void prepareProgram(process::Process& process, const Program& program);

// The sqlite3 shell runs the SQL file `script` on `database`, stopping at the
// first error (-bail).
Ended runSqlFile(const QString& database, const QString& script);

// Gone: no such process, or only a zombie waiting for its parent to reap it
// (where init is slow to, a killed orphan stays one for a while).
bool processGone(qint64 pid);

} // namespace fixture
