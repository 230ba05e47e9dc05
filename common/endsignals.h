#pragma once

namespace common {

// SIGTERM, SIGINT and SIGHUP: the signals after which a program of ours ends
// cleanly, each in its own way. From the first call on, each of them writes
// its number as one byte into a pipe (made once, close-on-exec, its write end
// never blocking) and the handler returns; `note`, when given, runs in the
// handler first and must be async-signal-safe. Returns the pipe's read end
// (blocking), or -1 when no pipe could be made and nothing is caught.
int catchEndSignals(void (*note)(int) = nullptr);
// Their default handling back.
void releaseEndSignals();

} // namespace common
