// The gate's operations. Each handler runs after the caller was found to be
// root or the server user; it checks its own arguments again in full.
#pragma once

#include "ServerUser.h"

#include <sys/types.h>

namespace kilngate {

struct Caller {
    uid_t uid;               // real uid of the process that ran us
    ServerUser serverUser;   // from the root configuration file
};

enum GateExit { kGateOk = 0, kGateRefused = 1, kGateUsage = 2 };

// "-pam": user ID line and password line on standard input.
int runPamCheck(const Caller& caller, char** arguments);
// "-prepareDevice dev=PATH uid=N".
int runPrepareDevice(const Caller& caller, char** arguments);
// "-listIDEDevices".
int runListDrives(const Caller& caller, char** arguments);

} // namespace kilngate
