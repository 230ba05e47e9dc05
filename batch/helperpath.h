#pragma once

// Where a program finds the helpers it starts (quorvel-batch, optimizer.exe),
// and which interpreter runs a batch file. Plain C++: quorvel-batch links it too.

#include <string>

namespace batch {

// The helper `name` for a program in programDir: beside it (the build tree,
// and one helper starting another), else in the private folder of the
// installed layout (/usr/bin -> /usr/lib/quorvel), so an unpacked package
// works wherever it lies. Gives the path beside the program when neither exists.
std::string helperPath(const std::string& name, const std::string& programDir);

// The interpreter for .bat/.cmd files: $QUORVEL_BATCH when set, else the
// quorvel-batch helper of programDir (by default the running program's folder).
std::string interpreterPath(const std::string& programDir);
std::string interpreterPath();

} // namespace batch
