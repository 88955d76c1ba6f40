/*
 * Copies configuration values into a plain StoreSettings, so that its users need not know Config.
 * mendSessions is not set here and stays false until the caller turns it on.
 */
#include "store/StoreSettings.h"

#include "base/Paths.h"
#include "config/Config.h"
#include "config/ToolPath.h"
#include "store/SafeNames.h"

StoreSettings StoreSettings::fromConfig(const Config& config) {
    StoreSettings settings;
    settings.spoolDir = removeTrailingSlashes(config.getActiveValue("spoolDir"));
    settings.maxOpenSessions = config.getActiveInt("maxOpenSessions");
    settings.reservedMBytes = config.getActiveInt("reservedMBytes");
    settings.maxMBytesInSpoolDir = config.getActiveInt("maxMBytesInSpoolDir");
    settings.maxMBytesPerSession = config.getActiveInt("maxMBytesPerSession");
    settings.imageOnTheFly = config.imageOnTheFly;
    // Both bounds apply, so a writerCount above maxWriters can't read past the array. Pushing in
    // order makes an index in imageFiles equal the writer's index.
    for (int i = 0; i < config.writerCount && i < Config::maxWriters; ++i) {
        settings.imageFiles.push_back(config.writers[i].imagePath);
    }
    settings.removeSessions = config.removeSessions;
    settings.utf8Names = config.useUTF8;
    settings.mp3Decoding = config.getActiveBoolean("MP3decoding");
    settings.oggDecoding = config.getActiveBoolean("oggDecoding");
    settings.mpg123Path = getToolPath(config, "mpg123");
    settings.mpg123Args = config.getActiveValue("mpg123Args");
    settings.ogg123Path = getToolPath(config, "ogg123");
    settings.soxPath = getToolPath(config, "sox");
    // The process settings are derived from the log settings of the same configuration.
    settings.process = processSettingsFor(logSettingsFrom(config));
    return settings;
}
