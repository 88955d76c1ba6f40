/*
 * Sends the client the base handler's feature lines first, then HINT lines chosen by the active
 * configuration.
 */
#include "protocol/ServerPro.h"

#include "config/Config.h"

void ServerPro::reportFeatures() {
    DVDplusRW::reportFeatures();
    // One snapshot serves the whole report, so the settings tested below come from the same
    // configuration.
    const ConfigSnapshot cSnapshot = Config::current();
    const Config& c = *cSnapshot;
    if (c.getActiveBoolean("DVDSupport")) {
        std::string media = getSupportedMedia();
        // An empty media list sends no line, even with DVDSupport on.
        if (!media.empty()) infoText("HINT", media);
    }
    if (c.getActiveBoolean("managedAccounts")) infoText("HINT", "managedAccounts");
    if (c.getActiveBoolean("saveImageAs")) infoText("HINT", "saveImageAs");
    if (c.getActiveBoolean("writeProtection")) infoText("HINT", "writeProtection");
}
