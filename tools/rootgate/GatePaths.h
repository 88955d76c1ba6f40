// Where the gate looks for its configuration and for the system's view of
// the drives. Fixed when the program is built, never taken from the caller;
// the test build points them into a sandbox directory.
#pragma once

#ifndef KILN_ROOT_CONFIG_FILE
#define KILN_ROOT_CONFIG_FILE "/etc/Kilnserver/config-root"
#endif
#ifndef KILN_GATE_DEV_DIR
#define KILN_GATE_DEV_DIR "/dev"
#endif
#ifndef KILN_GATE_SYS_DIR
#define KILN_GATE_SYS_DIR "/sys"
#endif
#ifndef KILN_GATE_PROC_IDE_DIR
#define KILN_GATE_PROC_IDE_DIR "/proc/ide"
#endif
// Empty: the system's PAM configuration.
#ifndef KILN_GATE_PAM_CONFDIR
#define KILN_GATE_PAM_CONFDIR ""
#endif

namespace kilngate {
constexpr const char* kPamService = "kilnserver";
}
