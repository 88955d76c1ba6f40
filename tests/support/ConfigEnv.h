// The environment through which the configuration finds its files, pointed
// at a test's own directory so that no test sees the machine's.
#pragma once

#include <string>

#include "ScopedEnv.h"

// Unsets every directory variable the configuration reads and points
// CONFIGDIR at `configDir`.
inline void isolateConfiguration(ScopedEnv& env, const std::string& configDir) {
    for (const char* name :
         {"KilnserverConfig", "BINDIR", "TOOLSDIR", "EXPORTDIR", "HTTPDIR", "LOGDIR", "PROJECTSDIR", "SPOOLDIR"})
        env.unset(name);
    env.set("CONFIGDIR", configDir);
}
