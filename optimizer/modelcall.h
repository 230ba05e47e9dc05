#pragma once

#include <QString>
#include <QStringList>

namespace process {
class Process;
}

namespace optimizer {

// Runs the model call file named by RF= once, in the current directory. A .bat
// or .cmd file goes through our batch interpreter, anything else is started
// directly.
class ModelCall {
public:
    explicit ModelCall(const QString& runFile);

    // RUNTL=: a run longer than this many seconds is ended with everything it
    // started (its own process group) and fails; 0 for no limit.
    void setTimeLimit(double seconds) { m_timeLimit = seconds; }
    double timeLimit() const { return m_timeLimit; }
    // Milliseconds a run may take; -1 for no limit.
    int timeLimitMs() const;
    // Why a run ended by the limit failed.
    QString overTimeLimit() const;

    // The batch interpreter: batch::interpreterPath() for this program.
    static QString batchInterpreter();
    // Program and arguments that one run starts.
    QStringList command() const;
    // Empty when the call can be started; else why not.
    QString problem() const;

    // true when the model ended normally with status 0; else `error` says why.
    // It runs in the current directory.
    bool run(QString* error) const;

    // Starts the model in `folder` without waiting for it; false (with `error`)
    // when it cannot be started.
    bool start(process::Process& process, const QString& folder, QString* error) const;
    // The same call for a copy of `folder` in `copy`: the copy's run file
    // when the run file lies in `folder` (a batch file runs in its own
    // folder), else this one.
    ModelCall inCopy(const QString& folder, const QString& copy) const;

    // How a started model ended: empty when with status 0, else why not.
    QString outcome(const process::Process& process) const;

private:
    QString m_runFile;
    double m_timeLimit = 0.0;
};

} // namespace optimizer
