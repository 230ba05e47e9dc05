#pragma once

namespace common {

// For a program whose output may go into a pipe that its reader closes early
// (`quorvel … | head -1`): SIGPIPE is ignored, and a standard output or error
// that is a pipe or a socket is relayed through a pipe of our own. The
// programs we start inherit the relay, so neither we nor they meet a closed
// pipe (they keep the default SIGPIPE for pipes of their own); once the reader
// has gone, what comes is dropped and the program goes on. Output and error
// into the same pipe share one relay and keep their order. Call first in
// main(), before any thread or child; what is relayed is handed on at exit.
void keepOutputsOpen();

} // namespace common
