#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

class QTimer;

// Starts another program and tells its owner, without blocking, when it ended.
// A .bat or .cmd file is run through our batch interpreter.
class TvekAppExec : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString CurrentDir READ CurrentDir WRITE setCurrentDir)
    Q_PROPERTY(QString ApplicationName READ ApplicationName WRITE setApplicationName)
    Q_PROPERTY(QString Parameters READ Parameters WRITE setParameters)
    Q_PROPERTY(ShowTypeKind ShowType READ ShowType WRITE setShowType)
    Q_PROPERTY(bool finished READ finished)
    Q_PROPERTY(bool working READ working)
    Q_PROPERTY(int ResultCode READ ResultCode)
    Q_PROPERTY(unsigned ExitCode READ ExitCode)
public:
    // In this order; showModeOf() gives the Windows show mode each stands for.
    // Linux has no such start-up setting: the value is kept, not applied.
    enum ShowTypeKind {
        Hide, Minimize, Restore, Show, ShowMaximized, ShowMinimized,
        ShowMinNoActive, ShowNA, ShowNoActivate, ShowNormal
    };
    Q_ENUM(ShowTypeKind)

    explicit TvekAppExec(QObject* owner = nullptr);
    ~TvekAppExec() override;

    QString CurrentDir() const;
    void setCurrentDir(const QString& dir);
    QString ApplicationName() const;
    void setApplicationName(const QString& name);
    QString Parameters() const;
    void setParameters(const QString& params);
    ShowTypeKind ShowType() const;
    void setShowType(ShowTypeKind type);

    bool finished() const;
    bool working() const;
    int ResultCode() const;
    unsigned ExitCode() const;

    void Execute();

    // Beyond the published properties: how the last process ended, for the log.
    bool exitedNormally() const;   // ended by exit (not by a signal)
    int exitStatus() const;        // valid when exitedNormally()
    int exitSignal() const;        // valid when !exitedNormally()
    qint64 processId() const;      // -99 before any start

    // Variables ("NAME=value") the next started process gets on top of ours.
    void setEnvironment(const QStringList& entries);
    QStringList environment() const;

    // How each program a batch file ran ended, in order, as the batch
    // interpreter reported it; empty for a program started directly.
    struct ProgramEnd {
        enum How { Exited, Signalled, NotStarted };
        How how = Exited;
        int code = 0;     // exit status, signal number, or the interpreter's status for a program not started
        QString program;  // as named on the batch line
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
    // at most; sets finished and emits processEnded. The destructor does the
    // same for a process still watched. A process that ends by itself has
    // what it left running ended the same way before finished is set, so
    // nothing of one start runs beside the next.
    void terminate();

    static int showModeOf(ShowTypeKind type);
    // The command line Execute forms: quoted ApplicationName, one blank, Parameters.
    static QString commandLine(const QString& applicationName, const QString& parameters);
    // The batch interpreter used for .bat/.cmd files: the path set here, else
    // batch::interpreterPath() ($QUORVEL_BATCH, else our quorvel-batch helper).
    static void setBatchInterpreter(const QString& path);
    static QString batchInterpreter();

    // The program and arguments Execute starts for these settings: a .bat or
    // .cmd file as batchInterpreter(), the file, the words of parameters;
    // anything else as the program, the words of parameters.
    static QStringList argumentsFor(const QString& applicationName, const QString& parameters);
    // Watch through a pidfd where the system offers one (default); false
    // leaves the 100 ms timer as the only watch.
    static void setPidfdWatch(bool allowed);

Q_SIGNALS:
    void processEnded();

private:
    void watch();
    void ended(bool reaped, int status);

    struct Impl;
    std::unique_ptr<Impl> d;
};
