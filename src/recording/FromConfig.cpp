// The one place where the child-process layer reads the configuration, so
// that Process and RootGate stay usable (and testable) with settings that
// are handed in.
#include "config/Config.h"
#include "recording/Process.h"
#include "recording/RootGate.h"

ProcessSettings ProcessSettings::fromConfig() {
    const Config& config = Config::current();
    ProcessSettings settings;
    settings.logLevel = config.logLevel;
    settings.debug = config.debug;
    settings.logDir = config.getActiveValue("logDir");
    return settings;
}

RootGate RootGate::fromConfig() {
    return RootGate(Config::current().getActiveValue("rootGatePath"));
}
