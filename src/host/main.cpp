/*
 * Picks by argument 0 between an account tool and the daemon; the chosen one's result is the exit
 * status.
 */
#include "host/AccountTool.h"
#include "host/Daemon.h"

int main(int argc, char** argv) {
    const char* argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    AccountTool tool = accountToolFor(argv0);
    if (tool != AccountTool::None) return runAccountTool(tool, argc, argv);
    return runDaemon(argc, argv);
}
