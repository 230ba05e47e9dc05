#pragma once

#include <QString>

namespace common {

// A run's id names folders (a parallel run's slices) besides its records, so
// it must be one plain name: not empty, not "." or "..", without "/" or "\"
// and without control characters. Returns why `id` is no such name, or an
// empty string when it is one.
QString runIdProblem(const QString& id);

// The message for an id from `source` (e.g. "QUORVEL_RUN_ID") that
// runIdProblem() refuses; control characters in it are shown escaped.
QString refusedRunIdMessage(const QString& source, const QString& id);

} // namespace common
