#pragma once

#include <QString>

#include <limits>
#include <optional>

// The keys that shape how one fit searches (STARTS=, WARM=, RETRY=, RUNTL=,
// NX=, KR=) and a step's time limit (TL=): their ranges and the wording of
// their checks, for optimizer.exe and the programs that pass them on.
namespace common {

// TL= and RUNTL=: a timer's longest interval, in whole seconds.
constexpr int maxTimeLimitSeconds = std::numeric_limits<int>::max() / 1000;
constexpr int maxStarts = 64;
constexpr int maxRetries = 10;

struct FitOptions {
    int starts = 1;            // STARTS=: descents at most; 1 is one descent from IVAL, no screen
    bool warm = false;         // WARM=: the last saved step's values are a candidate start
    int retries = 0;           // RETRY=: a failed model run is run again up to this often
    double runTimeLimit = 0.0; // RUNTL=: seconds a single model run may take; 0 for no limit
};

// The fit keys as a command line gave them: each one not given stays empty,
// and line 1 of tmp_opti.bat then leaves it out.
struct GivenFitOptions {
    std::optional<int> starts;
    std::optional<bool> warm;
    std::optional<int> retries;
    std::optional<double> runTimeLimit;

    bool operator==(const GivenFitOptions&) const = default;
};

// Each reads its key's value (blanks around it allowed). On a bad value it
// gives nullopt and, in *problem, a message naming the key and its range.
std::optional<int> parseStarts(const QString& value, QString* problem);
std::optional<bool> parseWarm(const QString& value, QString* problem);
std::optional<int> parseRetries(const QString& value, QString* problem);
std::optional<double> parseRunTimeLimit(const QString& value, QString* problem);
// NX=: a whole number, 0 or more.
std::optional<int> parseIterationLimit(const QString& value, QString* problem);
// KR=: a finite number, 0 or more.
std::optional<double> parseCriterion(const QString& value, QString* problem);
// TL=: seconds above 0, at most maxTimeLimitSeconds.
std::optional<double> parseTimeLimit(const QString& value, QString* problem);

// A number as a command line or line 1 writes it back: the shortest text
// that reads as the same double.
QString numberText(double value);

} // namespace common
