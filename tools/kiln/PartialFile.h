// A file that appears whole or not at all: written under a fresh name of its
// own beside its final path (created anew, so that no file or link someone
// else placed there is written through), then renamed over the final path;
// removed when it is not completed.
#pragma once

#include "base/Fd.h"

#include <cstddef>
#include <string>

namespace kiln {

class PartialFile {
public:
    // Throws Exception when the file cannot be created.
    explicit PartialFile(std::string finalPath);
    ~PartialFile();
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    // Bytes come in small pieces (image sectors); they are gathered so that
    // the disk sees large writes.
    void write(const void* bytes, size_t length);
    // Writes the rest, syncs and renames the file to its final path.
    void complete();

private:
    void flush();

    static constexpr size_t flushBytes = 1 << 20;
    std::string finalPath_;
    std::string path_;
    UniqueFd fd_;
    std::string pending_;
    bool done_ = false;
};

}  // namespace kiln
