// SIGINT and SIGTERM as a request to stop: a command that must end cleanly (flush what it recorded,
// print its summary) takes them in its main thread only and looks at the flag between steps.
//
// The first signal sets the flag; the handlers are then reset, so a second one ends the process as
// the signal does by default (a final flush that waits for a server that does not answer can still be cut
// short; what was recorded stays in the journal for the next start).
#pragma once

#include <signal.h>

namespace iiface_tool {

// Blocks both signals in the calling thread, so that the threads it starts from now on (the library's
// flush thread, the embedded server's) never take them. Call before starting those.
void keep_stop_signals_from_new_threads();
// Catches both in the calling thread, where they are unblocked. restart: system calls that a signal
// interrupts resume (SA_RESTART); a loop around poll(2), which never resumes, may pass false.
void catch_stop_signals(bool restart);
// 0 until a stop signal arrived, then its number.
const volatile sig_atomic_t* stop_signal();

}  // namespace iiface_tool
