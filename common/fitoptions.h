#pragma once

#include <QString>

#include <limits>
#include <optional>

// The keys that shape how one fit searches (STARTS=, WARM=, RETRY=, RUNTL=),
// their ranges and the wording of their checks, for optimizer.exe and the
// programs that pass them on.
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

// Each reads its key's value (blanks around it allowed). On a bad value it
// gives nullopt and, in *problem, a message naming the key and its range.
std::optional<int> parseStarts(const QString& value, QString* problem);
std::optional<bool> parseWarm(const QString& value, QString* problem);
std::optional<int> parseRetries(const QString& value, QString* problem);
std::optional<double> parseRunTimeLimit(const QString& value, QString* problem);

} // namespace common
