#pragma once

#include <QStringList>

#include <csignal>

namespace parallel {

// The signal that asks the run to stop (SIGINT, SIGTERM, SIGHUP), or 0.
extern volatile std::sig_atomic_t stopSignal;
void installStopHandlers();

// The whole program: returns its exit status (0 all saved or nothing to do,
// 1 an error, 3 finished with failed steps, 128+N stopped by signal N).
// Messages go to stderr, the closing line to stdout.
int runProgram(const QStringList& args);

} // namespace parallel
