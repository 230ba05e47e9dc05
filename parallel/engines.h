#pragma once

#include "parallel/runfolder.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace process {
class Process;
}

namespace parallel {

// The program arguments of one slice: the ordinary unattended run of its copy.
QStringList sliceArguments(const RunFolder& run, int slice);

// Where a slice's program writes its output.
QString sliceLogPath(const RunFolder& run, int slice);

// Runs the slices of a run somewhere and says when they have all ended.
class SliceEngine {
public:
    virtual ~SliceEngine() = default;
    // Starts the work; throws common::Error when it cannot.
    virtual void start() = 0;
    // Moves the work on; false once nothing runs or waits any more.
    virtual bool poll() = 0;
    // Ends what runs and waits (briefly) until it has ended.
    virtual void cancel() = 0;
    // Why the engine ended the work itself (work that can never start);
    // empty when it did not.
    virtual QString stopReason() const { return {}; }
};

// Slices as child processes, `jobs` at a time, each in its own process group
// (so that a cancel reaches its optimizer and model) and ended with this
// program should it die.
class LocalEngine : public SliceEngine {
public:
    LocalEngine(const RunFolder& run, int jobs, const QString& program);
    ~LocalEngine() override;
    void start() override {}
    bool poll() override;
    void cancel() override;

private:
    void launch(int slice);
    bool reap();

    const RunFolder& m_run;
    int m_jobs;
    QString m_program;
    QList<int> m_waiting;
    struct Running {
        std::unique_ptr<process::Process> process;
        int slice;
    };
    std::vector<Running> m_running;
};

// One job array on Slurm, submitted with sbatch --parsable and followed with
// squeue; sacct is never needed, since the step records say how slices ended.
class SlurmEngine : public SliceEngine {
public:
    SlurmEngine(RunFolder& run, const QString& sbatchOptions, const QString& program);
    void start() override;
    bool poll() override;
    void cancel() override;
    QString stopReason() const override { return m_stopReason; }
    // Once after start() without waiting for the job: waits briefly for the
    // scheduler to judge the job, and ends it if it can never start.
    void checkPending();

    // The sbatch script of the run, written beside its slices.
    static QString script(const RunFolder& run, const QString& program);
    // true while the job has tasks in the queue; throws common::Error when
    // Slurm cannot be asked.
    static bool jobActive(const QString& jobId);

private:
    struct QueueState {
        bool active = false;
        QString pendingReason; // of the tasks still pending, empty when none is
    };
    static QueueState queueState(const QString& jobId);
    // Ends the job when `state` says it can never start; true then.
    bool endIfNeverStarts(const QueueState& state);

    RunFolder& m_run;
    QString m_options;
    QString m_program;
    QString m_stopReason;
};

} // namespace parallel
