// The two comparisons of the verify tool: a session's data directory against
// the files of the medium's last session, and an image (file or source
// drive) against the medium's sectors. Both read in large blocks and compare
// with memcmp; only a block that differs is examined further.
#pragma once

#include "IsoVolume.h"
#include "Medium.h"

#include <cstdint>
#include <string>

namespace kilnverify {

class Reporter {
public:
    virtual ~Reporter() = default;
    virtual void progress(uint64_t doneBytes, uint64_t totalBytes) = 0;
    virtual void difference(const std::string& text) = 0;
    // Polled between blocks; true stops the comparison.
    virtual bool cancelled() = 0;
};

struct CompareResult {
    uint64_t differences = 0;
    uint64_t comparedBytes = 0;
    bool cancelled = false;
};

// Every regular file below directory (links followed, as the image builder
// does) must exist on the volume with the same size and contents. Files the
// medium has beyond the directory's are not differences.
CompareResult compareDirectory(const std::string& directory, const IsoVolume& volume, const Medium& medium,
                               Reporter& reporter);

// Compares length bytes of image from offset 0 with the medium from
// mediumOffset. Differences are reported as runs of differing sectors.
CompareResult compareImage(const Medium& image, uint64_t length, const Medium& medium, uint64_t mediumOffset,
                           Reporter& reporter);

} // namespace kilnverify
