// The daemon's signal handling. The handlers of SIGHUP, SIGPIPE and SIGTERM
// only note the signal and wake the accept loop through a pipe; the loop
// then logs and acts outside signal context, so that no handler ever takes
// the log's lock. SIGABRT, SIGBUS and SIGSEGV log their line as a last
// word and end the process by the signal itself.
#pragma once

#include <pthread.h>

// Installs the handlers; `mainThread` is the thread whose SIGTERM is a
// normal termination. Returns the descriptor that becomes readable when a
// noted signal waits to be handled.
int installSignalHandlers(pthread_t mainThread);

// Handles the signals noted since the last call: SIGHUP reopens the log,
// SIGPIPE is logged, SIGTERM ends the process with status 0 (with the
// normal exit-time clean-up when it arrived on the main thread and no other
// thread is running). Called by the accept loop.
void handlePendingSignals();
