/*
 * The handler only adds to a sig_atomic_t, a type that a signal handler may write, and
 * interruptCount() lets ordinary code notice new presses.
 */
#include "Interrupt.h"

#include <csignal>

namespace kiln {

namespace {
volatile std::sig_atomic_t presses = 0;

void onInterrupt(int) { presses = presses + 1; }
}  // namespace

void installInterruptHandler() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Writing to a closed connection then returns an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
}

int interruptCount() { return presses; }

}  // namespace kiln
