#pragma once

#include <functional>

// SIGTERM, SIGINT and SIGHUP while the optimizer has something to remove (its
// worker folders): the removal runs first, then the program ends by the
// signal as it would have without it, and the models it started end with it.
namespace optimizer::endsignal {

// Catches the signals from now on; `removal` runs when one comes. One at a time.
void onEnd(std::function<void()> removal);
// Runs the removal now and forgets it; never at the same time as a signal's.
void runNow();
// After a signal the project is not written any more: the caller waits here
// for the end the signal brings.
void holdIfEnding();

} // namespace optimizer::endsignal
