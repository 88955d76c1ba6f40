/*
 * Collects the DVD media for which the configured writers have a speed, and tests a requested
 * medium against that list. The list is rebuilt from the current configuration at each call and
 * names a medium once per writer that supports it.
 */
#include "protocol/DVDplusRW.h"

#include <algorithm>

#include "base/Exception.h"
#include "base/Log.h"
#include "config/Config.h"

std::string DVDplusRW::getSupportedMedia() {
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    std::string media;
    int count = std::min<int>(config.writerCount, Config::maxWriters);
    for (int i = 0; i < count; ++i) {
        const WriterRecord& writer = config.writers[i];
        if (writer.speedDVDR > 0) media += "DVD-R ";
        if (writer.speedDVDRW > 0) media += "DVD-RW ";
        if (writer.speedDVDplusR > 0) media += "DVD+R ";
        if (writer.speedDVDplusRW > 0) media += "DVD+RW ";
    }
    Log::write(5, "getSupportedMedia(): <" + media + ">");
    // pop_back on an empty string is undefined, hence the test.
    if (!media.empty()) media.pop_back();
    return media;
}

void DVDplusRW::checkDVDSize() {
    if (!session_) throw Exception("DVDplusRW::checkDVDSize: session == NULL");
}

void DVDplusRW::checkMediumSupport(const std::string& medium) {
    if (!Config::current()->getActiveBoolean("DVDSupport")) throw Exception(medium + " support disabled!");
    // Blanks on both sides make whole names match; otherwise "DVD-R" would be found inside
    // "DVD-RW".
    std::string media = " " + getSupportedMedia() + " ";
    if (media.find(" " + medium + " ") != std::string::npos) return;
    throw Exception("No " + medium + " writer available!");
}
