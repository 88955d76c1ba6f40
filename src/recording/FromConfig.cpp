// The one place where child runs and the root gate read the configuration,
// so that Process and RootGate stay usable (and testable) with settings that
// are handed in.
#include "recording/FromConfig.h"

#include "config/Config.h"
#include "recording/RootGate.h"

ProcessSettings processSettingsFromConfig() {
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    ProcessSettings settings;
    settings.logLevel = config.logLevel;
    settings.debug = config.debug;
    settings.logDir = config.getActiveValue("logDir");
    return settings;
}

RootGate RootGate::fromConfig() {
    return RootGate(Config::current()->getActiveValue("rootGatePath"));
}
