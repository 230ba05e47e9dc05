#pragma once

#include "common/fitoptions.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <span>

// The command-line keys of the three programs, spelt once. Key names match in
// any case, values keep theirs, a later key wins, and a value of "?" counts as
// not given.
namespace commandline {

// The spelling of a key not given: on a command line, and where a run's keys
// are saved.
inline constexpr QLatin1StringView notGiven("?");

enum class Program : unsigned {
    Quorvel = 1,
    Parallel = 2,
    Report = 4
};

// Every key's value as given; a key not given (or given as "?") is empty.
// Each program converts and checks the ones it takes.
struct Values {
    std::optional<QString> database;        // DB=
    std::optional<QString> masterTable;     // MT=
    std::optional<QString> controlField;    // MF=
    std::optional<QString> modelFile;       // RF=
    std::optional<QString> postCallFile;    // PF=
    std::optional<QString> parameterSymbol; // PRS=
    std::optional<QString> stepId;          // ID=
    std::optional<QString> timeLimit;       // TL=
    std::optional<QString> report;          // REPORT=
    std::optional<QString> workers;         // WORKERS=
    std::optional<QString> starts;          // STARTS=
    std::optional<QString> warm;            // WARM=
    std::optional<QString> retries;         // RETRY=
    std::optional<QString> runTimeLimit;    // RUNTL=
    std::optional<QString> iterationLimit;  // NX=
    std::optional<QString> criterion;       // KR=
    std::optional<QString> leave;           // LEAVE=
    std::optional<QString> link;            // LINK=
    std::optional<QString> output;          // OUT=
    std::optional<QString> engine;          // ENGINE=
    std::optional<QString> jobs;            // JOBS=
    std::optional<QString> slices;          // SLICES=
    std::optional<QString> sbatch;          // SBATCH=, taken as given, "?" too
    std::optional<QString> wait;            // WAIT=
    std::optional<QString> keep;            // KEEP=
    bool go = false;                        // GO
    bool quit = false;                      // QUIT
    bool merge = false;                     // MERGE

    // quorvel: names before "=" that are none of its keys, as given ("DB " of
    // "DB =x"), in order; other arguments without "=" are left to Qt.
    QStringList unknownKeys;
    // quorvel-parallel and quorvel-report: arguments that are none of their keys.
    QStringList unknownArguments;
};

struct Key {
    QLatin1StringView name;                          // without "="
    std::optional<QString> Values::*value = nullptr; // a key with a value, or
    bool Values::*flag = nullptr;                    // a flag that stands alone
    unsigned programs = 0;                           // Program bits
    const char* help = "";
    const char* reportHelp = nullptr; // where quorvel-report reads it otherwise
    bool questionMarkIsValue = false; // "?" is a value here, not "not given"

    bool takes(Program p) const { return programs & unsigned(p); }
    const char* helpFor(Program p) const { return p == Program::Report && reportHelp ? reportHelp : help; }
};

// The table, in the order a command line is written back.
std::span<const Key> keys();

Values parse(const QStringList& args, Program program);

// The keys of quorvel and quorvel-parallel that hold numbers, each read into
// its type once; a key not given stays empty.
struct RunKeys {
    std::optional<double> timeLimit;   // TL=
    std::optional<int> workers;        // WORKERS=
    std::optional<int> iterationLimit; // NX=
    std::optional<double> criterion;   // KR=
    common::GivenFitOptions fit;       // STARTS=, WARM=, RETRY=, RUNTL=
};

// Checks each of them with the wording optimizer.exe uses too; the first bad
// one throws common::Error of kind Usage naming its key.
RunKeys runKeys(const Values& values);

// The arguments that give `values` to `program`: every key given and not
// empty, in the table's order, flags last.
QStringList write(const Values& values, Program program);

} // namespace commandline
