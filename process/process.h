#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace process {

// One child process of ours: started without a shell, watched without
// blocking (a pidfd where the system has one, else a 100 ms timer), or waited
// for. Every program the run, the slices and the model calls start goes
// through it. A process still running when the object goes is killed (with
// its group, when it has one) and reaped.
class Process : public QObject {
    Q_OBJECT
public:
    enum class ExitStatus {
        NormalExit,
        CrashExit
    };
    Q_ENUM(ExitStatus)
    // Where a standard output or error stream goes.
    enum class Output {
        Inherit, // ours
        Null,    // /dev/null
        Capture, // kept for readAllStandardOutput()/readAllStandardError()
    };

    explicit Process(QObject* parent = nullptr);
    ~Process() override;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // A bare name is looked up on PATH; anything with a '/' is taken as it is.
    void setProgram(const QString& program);
    QString program() const;
    void setArguments(const QStringList& arguments);
    QStringList arguments() const;
    // Empty: ours.
    void setWorkingDirectory(const QString& dir);
    // Variables ("NAME=value") the process gets on top of ours.
    void setEnvironment(const QStringList& overrides);
    QStringList environment() const;

    // Standard input from /dev/null instead of ours.
    void setStandardInputNull(bool null);
    void setStandardOutput(Output output);
    void setStandardError(Output output);
    // Both standard streams into this descriptor of ours (it stays ours).
    void setOutputDescriptor(int fd);
    // Our descriptor `fd` is the child's `childFd` (above 2). Apart from it and
    // the standard three, the child inherits no descriptor.
    void passDescriptor(int fd, int childFd);
    // A process group of its own, so that terminate()/kill() reach all it starts.
    void setOwnProcessGroup(bool own);
    // SIGTERM to the process should we die first.
    void setEndWithParent(bool end);

    // Starts it and returns at once: false when it could not be started
    // (error() and errorString() say why; finished is never emitted then).
    bool start();
    // The system's error number of a failed start; 0 otherwise.
    int error() const;
    // "execvp: REASON" or "chdir: REASON" for a failed start.
    QString errorString() const;

    bool isRunning() const;
    qint64 processId() const; // 0 before a start
    // Waits for the end (-1: as long as it takes), reaps it and emits
    // finished; false when it still runs (or never ran).
    bool waitForFinished(int msecs = -1);
    // Whether it has ended, without reaping it: its pid (and group) stays ours.
    bool waitForEnd(int msecs) const;
    // SIGTERM, to the group when it has one.
    void terminate();
    // SIGKILL to the process and its group.
    void kill();
    // SIGTERM, up to `graceMs` for it to end, then SIGKILL to whatever of the
    // group is left; waits for it and reaps it.
    void stop(int graceMs);

    ExitStatus exitStatus() const;
    int exitCode() const;   // for NormalExit
    int exitSignal() const; // for CrashExit
    // Set when the process was reaped elsewhere: gone, how unknown.
    bool endUnknown() const;

    QByteArray readAllStandardOutput();
    QByteArray readAllStandardError();

    // Watch through a pidfd where the system offers one (default); false
    // leaves the 100 ms timer as the only watch.
    static void setPidfdWatch(bool allowed);

Q_SIGNALS:
    void finished(int exitCode, process::Process::ExitStatus status);

private:
    void check();
    void reaped(bool known, int status);

    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace process
