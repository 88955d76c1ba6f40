// The settings of a child run as the current configuration gives them, for
// the parts of the daemon that start programs.
#pragma once

#include "process/Process.h"

// logLevel, debug and logDir of the current configuration; a missing key or
// one of another type throws the configuration's accessor messages.
ProcessSettings processSettingsFromConfig();
