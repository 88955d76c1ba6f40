// WriterRecord: one entry of the writer table that writer discovery fills at
// every reload and that queues, recording steps, status pages and the editor
// read by index (a writer's number as users see it is its index + 1).
//
// Thread safety: written only in a configuration that is being (re)loaded and
// not yet installed; read without a lock afterwards.
#pragma once

#include <cstdint>
#include <string>

struct WriterRecord {
    std::string address;      // given to the writer tool as "dev=" + address
    std::string keyPrefix;    // "device." + compacted model name + "-" + n
    std::string rawDevice;    // device file used by the reading and DVD tools
    std::string imagePath;    // spoolDir/cdimage<index>.iso
    std::string description;  // identification text shown to users
    std::string mediaList;    // writable media with a speed above 0, or "-"
    int32_t speedCD = 0;      // reading speed (copy sources)
    int32_t speedCDR = 0;
    int32_t speedCDRW = 0;
    int32_t speedDVD = 0;
    int32_t speedDVDR = 0;
    int32_t speedDVDRW = 0;
    int32_t speedDVDplusR = 0;
    int32_t speedDVDplusRW = 0;
};
