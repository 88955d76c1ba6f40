// Ctrl-C handling: the handler only counts, the order loop decides what a
// press means at that moment (send "cancel", or leave).
#pragma once

namespace kiln {

// Installs the SIGINT and SIGTERM handler (without SA_RESTART, so that a
// waiting read returns) and ignores SIGPIPE.
void installInterruptHandler();
// Presses so far.
int interruptCount();

}  // namespace kiln
