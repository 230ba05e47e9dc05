#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <span>

#include "commandline/keys.h"
#include "common/error.h"

namespace parallel {

enum class Engine {
    Local,
    Slurm
};

// The keys a run passes on to each slice's quorvel; empty when not given.
struct SliceKeys {
    std::optional<QString> runFile;        // RF=
    std::optional<QString> postFile;       // PF=
    std::optional<QString> prs;            // PRS=
    std::optional<QString> timeLimit;      // TL=, seconds per step
    std::optional<QString> iterationLimit; // NX=
    std::optional<QString> criterion;      // KR=
    std::optional<QString> starts;         // STARTS=
    std::optional<QString> warm;           // WARM=
    std::optional<QString> retries;        // RETRY=
    std::optional<QString> runTimeLimit;   // RUNTL=

    // Each of them once: where it is held here, its command-line key and its
    // name in run.json.
    struct Field {
        std::optional<QString> SliceKeys::*held;
        std::optional<QString> commandline::Values::*key;
        QLatin1StringView saved;
    };
    static std::span<const Field> fields();

    void takeFrom(const commandline::Values& keys);
    void giveTo(commandline::Values& keys) const;
};

// The keys of quorvel-parallel (commandline/keys.h); a key that may be
// missing is empty when it was not given.
struct Options : SliceKeys {
    QString database;              // DB=
    QString masterTable;           // MT=
    QString controlField;          // MF=
    std::optional<QString> report; // REPORT=, the report written when the run ends
    Engine engine = Engine::Local; // ENGINE=LOCAL|SLURM
    int jobs = 0;                  // JOBS=: slices run at once on this machine; 0 = one per core
    int slices = 0;                // SLICES=: number of slices; 0 = JOBS (local), required for Slurm
    QString sbatch;                // SBATCH=: more sbatch options, split like a shell would
    bool wait = true;              // WAIT=NO: submit the Slurm job and return
    bool merge = false;            // MERGE: only merge what earlier runs left
    bool keep = false;             // KEEP=YES: keep the slice folders after a complete merge
    QStringList leave;             // LEAVE=: patterns of project files not copied into slices
    QStringList link;              // LINK=: patterns of project files linked, not copied
    int workers = 1;               // WORKERS=: model runs each slice's fits make at once

    // Slices run at once on this machine: JOBS=, else as many as the cores
    // give room for with each slice's workers.
    int localJobs() const;

    // The slice count for `rows` rows: never more slices than rows.
    int sliceCount(int rows) const;
};

// Key names match in any case, values keep theirs, a later key wins. Throws
// common::Error of kind Usage for a missing or bad value or an argument that
// is no key.
Options parseOptions(const QStringList& args);

// The usage text printed for --help and after a usage error.
QString usageText();

} // namespace parallel
