#pragma once

#include <QString>

namespace common {

// WORKERS=: the most model runs one fit makes at once. Each worker is a copy
// of the working folder; beyond this a machine gains nothing but spent disk.
constexpr int maxWorkers = 1024;

// The value of WORKERS= (blanks around it allowed): a whole number from 1 to
// maxWorkers. Anything else gives 0 and, in *problem, a message naming the
// key and the limit.
int parseWorkers(const QString& value, QString* problem);

} // namespace common
