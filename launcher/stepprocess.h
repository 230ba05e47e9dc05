#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

namespace launcher {

// Starts a step's program (tmp_opti.bat) and tells its owner, without
// blocking, when it ended. A .bat or .cmd file is run through our batch
// interpreter. Once the program has ended, whatever it left running is ended
// too before isFinished is set, so nothing of one step runs beside the next.
class StepProcess : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString currentDir READ currentDir WRITE setCurrentDir)
    Q_PROPERTY(QString applicationName READ applicationName WRITE setApplicationName)
    Q_PROPERTY(QString parameters READ parameters WRITE setParameters)
    Q_PROPERTY(bool isFinished READ isFinished)
    Q_PROPERTY(bool isWorking READ isWorking)
    Q_PROPERTY(int resultCode READ resultCode)
public:
    explicit StepProcess(QObject* owner = nullptr);
    ~StepProcess() override;

    QString currentDir() const;
    void setCurrentDir(const QString& dir);
    QString applicationName() const;
    void setApplicationName(const QString& name);
    QString parameters() const;
    void setParameters(const QString& params);

    // The started process has ended (and what it left running with it).
    bool isFinished() const;
    // A started process is being watched.
    bool isWorking() const;
    // -1 after a successful start, the system's error number after a failed
    // one, 0 before any start.
    int resultCode() const;

    // Starts the process and returns at once; resultCode() tells the outcome.
    // A failed start ends too: isFinished is set at once and finished is
    // emitted from the event loop, as for any other end.
    void start();

    // Beyond the documented properties: how the last process ended, for the log.
    bool exitedNormally() const; // ended by exit (not by a signal)
    int exitStatus() const;      // valid when exitedNormally()
    int exitSignal() const;      // valid when !exitedNormally()
    qint64 processId() const;    // 0 before any start; the last started one after a failed start

    // Variables ("NAME=value") the next started process gets on top of ours.
    void setEnvironment(const QStringList& entries);
    QStringList environment() const;

    // How each program a batch file ran ended, in order, as the batch
    // interpreter reported it; empty for a program started directly.
    struct ProgramEnd {
        enum How {
            Exited,
            Signalled,
            NotStarted
        };
        How how = Exited;
        int code = 0;    // exit status, signal number, or the interpreter's status for a program not started
        QString program; // as named on the batch line
    };
    QList<ProgramEnd> programEnds() const;
    // Processes of the last start that were still there when it ended and had
    // to be ended with it.
    int leftoversEnded() const;

    // Ends the started process and everything it started: SIGTERM to its
    // process group, up to 2 s for it to end, then SIGKILL for whatever is
    // left, also for processes that left the group, its session or their
    // environment: the launcher makes its process a child subreaper, so they
    // come back to it as orphans, and every child it did not start itself
    // that appeared during the start is taken as the start's, with all below
    // it (unless it carries another running start's mark). Blocks that long
    // at most; sets isFinished and emits finished. The destructor does the
    // same for a process still watched.
    void terminate();

    // The command line start() forms: quoted applicationName, one blank, parameters.
    static QString commandLine(const QString& applicationName, const QString& parameters);
    // The batch interpreter used for .bat/.cmd files: the path set here, else
    // batch::interpreterPath() ($QUORVEL_BATCH, else our quorvel-batch helper).
    static void setBatchInterpreter(const QString& path);
    static QString batchInterpreter();

    // The program and arguments start() starts for these settings: a .bat or
    // .cmd file as batchInterpreter(), the file, the words of parameters;
    // anything else as the program, the words of parameters.
    static QStringList argumentsFor(const QString& applicationName, const QString& parameters);
    // Watch through a pidfd where the system offers one (default); false
    // leaves the 100 ms timer as the only watch.
    static void setPidfdWatch(bool allowed);

Q_SIGNALS:
    // The process ended, or could not be started; isFinished() is true by now.
    void finished();

private:
    void leaveRunning();
    bool spawn(const QStringList& args, bool batchFile);
    void ended();
    void failedToStart(int error);

    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace launcher
