// WriterTable: the writer table as writer discovery builds it, before it is
// installed into the configuration, and the medium names through which the
// queues and the recording steps pick a writer's speed.
//
// The invariant that lets every thread read Config::writers without a lock:
// the table in the configuration is replaced only by installWriterTable,
// and installWriterTable runs only inside a configuration reload, which
// happens at start-up before connections are accepted, or later under the
// connection lock while no command connection is open. Discovery itself
// works on its own WriterTable and never touches the configuration's copy.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "config/Config.h"
#include "config/WriterRecord.h"

// The media in their fixed order; a speed key is keyPrefix + "." + name.
inline constexpr std::array<std::string_view, 8> mediumNames = {"CD",    "CD-R",   "CD-RW", "DVD",
                                                                "DVD-R", "DVD-RW", "DVD+R", "DVD+RW"};
// Position of a medium name (exact comparison), or -1.
int mediumIndex(std::string_view medium);
// The writer's speed for a medium by its position in mediumNames.
int32_t speedFor(const WriterRecord& writer, int medium);
int32_t& speedField(WriterRecord& writer, int medium);
// Whether the writer writes any medium (a speed above 0 for CD-R, CD-RW or
// one of the DVD kinds; the CD reading speed does not count).
bool writesSomeMedium(const WriterRecord& writer);

struct WriterTable {
    std::array<WriterRecord, ConfigFields::maxWriters> writers{};
    int32_t writerCount = 0;
    int32_t maxSpeed = 1;
    bool copyCapable = false;
};

// Copies the table into the configuration (writers, writerCount, maxSpeed,
// copyCapable). Only the configuration reload may call it; see above.
void installWriterTable(Config& config, const WriterTable& table);
