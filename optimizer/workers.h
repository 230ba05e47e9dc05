#pragma once

#include "optimizer/arguments.h"
#include "optimizer/modelcall.h"
#include "optimizer/project.h"

#include "common/error.h"
#include "common/folderfiles.h"

#include <QString>
#include <QStringList>

#include <exception>
#include <thread>
#include <vector>

namespace optimizer {

// The worker folders of one optimizer.exe start, in
// <working folder>/.quorvel-workers/<set>/<worker>: each a copy of the working
// folder (by the same rules as a slice's) with a consistent copy of the project
// under its own file name. The set's lock file, <set>.lock beside it, is held
// (flock) for as long as the set is in use; a set whose lock nobody holds was
// left by a process that ended, however it ended, and is cleared.
class WorkerFolders {
public:
    // Clears abandoned sets, then makes the first of `count` workers; the
    // others are copied from it in the background, while the start point
    // runs. Throws common::Error, leaving nothing of its own behind.
    WorkerFolders(const QString& workingFolder, const QString& database, int count, const common::FileRules& rules);
    // Removes the set.
    ~WorkerFolders();

    // Waits for the background copies; throws common::Error when one failed.
    void ready() const;
    // Seconds spent copying, and of those the seconds the fit waited for.
    double copySeconds() const { return m_copySeconds; }
    double waitedSeconds() const { return m_waitedSeconds; }
    WorkerFolders(const WorkerFolders&) = delete;
    WorkerFolders& operator=(const WorkerFolders&) = delete;

    int count() const { return int(m_folders.size()); }
    QString folder(int worker) const { return m_folders.at(worker); }
    QString database(int worker) const;
    const QString& workingFolder() const { return m_workingFolder; }

    // Removes the sets in `workingFolder` whose process has ended; returns how many.
    static int clearAbandoned(const QString& workingFolder);

private:
    void remove();
    void join() const;

    QString m_workingFolder;
    QString m_set; // absolute path of the set's folder
    QString m_databaseName;
    QStringList m_folders;
    int m_lock = -1;
    mutable std::thread m_copying;
    mutable std::exception_ptr m_copyError;
    mutable double m_copySeconds = 0.0, m_waitedSeconds = 0.0;
};

// The Jacobian's model runs, up to one per worker at a time: the trial values
// into the worker copy's parm_int, the model in the worker's folder, its values
// read back from the copy's result table under the step's condition.
class WorkerPool {
public:
    struct Outcome {
        bool ok = false;
        Observations observations;
        QString error;             // why the run failed
        QStringList retriedErrors; // why each earlier try of this point failed (RETRY=)
    };

    WorkerPool(const WorkerFolders& folders, const ModelCall& model, const std::vector<Parameter>& parameters,
               const Arguments& args);

    // One outcome per point, in order. A failed run is run again, up to
    // RETRY= times, on another worker where one is free (RUNTL= limits each run). Throws common::Error of kind ModelEscaped when the working
    // folder's project changed while only workers ran.
    std::vector<Outcome> run(const std::vector<Vector>& points) const;

private:
    const WorkerFolders& m_folders;
    const ModelCall& m_model;
    mutable std::vector<ModelCall> m_models; // one per worker
    const std::vector<Parameter>& m_parameters;
    const Arguments& m_args;
};

} // namespace optimizer
