// RodeviviRedi: the set-uid root gate of the recording server. It does the
// three things the server cannot do as its own user: check a password
// through PAM, hand a CD/DVD device node to the server user, and list the
// IDE drives. It serves root and the server user named in the root
// configuration file, nobody else.

#include "GateLog.h"
#include "GatePaths.h"
#include "Operations.h"
#include "ProcessHygiene.h"
#include "ServerUser.h"

#include <cstring>
#include <string>
#include <syslog.h>
#include <unistd.h>

using namespace kilngate;

namespace {

struct Operation {
    const char* request;
    int argumentCount;    // words after the request
    const char* mayTouch; // what the handler may read or change
    int (*handler)(const Caller&, char**);
};

const Operation kOperations[] = {
    {"-pam", 0, "the PAM service kilnserver for the user named on standard input", runPamCheck},
    {"-prepareDevice", 2, "owner and mode of one CD/DVD device node below " KILN_GATE_DEV_DIR, runPrepareDevice},
    {"-listIDEDevices", 0, "reads " KILN_GATE_PROC_IDE_DIR " or " KILN_GATE_SYS_DIR "/block, without privileges",
     runListDrives},
};

} // namespace

int main(int argc, char** argv) {
    sanitizeProcess();
    openGateLog("RodeviviRedi");

    Caller caller{getuid(), readServerUser(KILN_ROOT_CONFIG_FILE)};
    bool callerIsServer = caller.serverUser.uid && *caller.serverUser.uid == caller.uid;
    if (caller.uid != 0 && !callerIsServer) {
        std::string why = "refused: uid " + std::to_string(caller.uid) + " is neither root nor the server user " +
                          printable(caller.serverUser.name);
        if (!caller.serverUser.problem.empty())
            why += " (" + caller.serverUser.problem + ")";
        gateLog(LOG_WARNING, why);
        return kGateRefused;
    }
    if (argc < 2) {
        gateLog(LOG_NOTICE, "usage: RodeviviRedi -pam | -prepareDevice dev=PATH uid=N | -listIDEDevices");
        return kGateUsage;
    }
    for (const auto& op : kOperations) {
        if (std::strcmp(argv[1], op.request) != 0)
            continue;
        if (argc - 2 != op.argumentCount) {
            gateLog(LOG_WARNING, std::string("refused: wrong number of arguments for ") + op.request);
            return kGateUsage;
        }
        return op.handler(caller, argv + 2);
    }
    gateLog(LOG_WARNING, "refused: unknown request " + printable(argv[1], 64));
    return kGateUsage;
}
