/*
 * Turns track numbers into entry names and entry names back into numbers, by text alone, without
 * looking at the disk.
 */
#include "store/SessionEntries.h"

#include <cstdio>

#include "store/InfoFile.h"

namespace SessionEntries {

std::string trackName(int number, const char* suffix) {
    char name[32];
    std::snprintf(name, sizeof name, "track%03d", number);
    return name + std::string(suffix);
}

int trackNumberOf(const std::string& name) {
    // At least six characters, so that name[5] exists and size() - 4 below cannot wrap.
    if (name.size() < 6 || name.compare(0, 5, "track") != 0) return -1;
    if (name.compare(name.size() - 4, 4, ".inf") == 0) return -1;
    size_t i = 5;
    if (name[i] < '0' || name[i] > '9') return -1;
    // Reading stops once the value passes maxTracks, so a long run of digits cannot overflow;
    // "track002.iso" gives 2.
    long number = 0;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9' && number <= InfoFile::maxTracks) number = number * 10 + (name[i++] - '0');
    return number <= InfoFile::maxTracks ? static_cast<int>(number) : -1;
}

bool isUploadLeftover(const std::string& name) {
    return name == fileUpload || name == trackUpload || name == audioSource;
}

}  // namespace SessionEntries
