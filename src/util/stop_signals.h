#pragma once
// SIGTERM (a desktop's logout), SIGHUP (a closed terminal) and SIGINT (Ctrl+C) ask the program to
// close, as its close button does. No signal handler runs: the three stay blocked in every thread,
// and one thread of their own takes them with sigwaitinfo and wakes the window's loop, which closes
// the window on its next frame, along the close button's path.
namespace velto::stop_signals {

// Blocks the three signals in the calling thread, which every thread started afterwards inherits,
// and starts the thread that takes them; a signal the program was started to ignore is left out
// and stays ignored. Called first in main, before any other thread exists.
// Child processes start with them unblocked (the git runner and the platform's starter see to it).
// When that thread cannot start the signals are left as they were: they end the process at once.
void watch();

// Whether a stop signal came since the last call.
bool take_request();

}  // namespace velto::stop_signals
