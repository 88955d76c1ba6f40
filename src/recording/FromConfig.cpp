// The one place where child runs and the root gate read the configuration,
// so that Process and RootGate stay usable (and testable) with settings that
// are handed in.
#include "recording/FromConfig.h"

#include "config/Config.h"
#include "recording/RootGate.h"

ProcessSettings processSettingsFromConfig() {
    const ConfigSnapshot configSnapshot = Config::current();
    return processSettingsFor(logSettingsFrom(*configSnapshot));
}

RootGate RootGate::fromConfig() {
    return RootGate(Config::current()->getActiveValue("rootGatePath"));
}
