// Read access to a recorded medium: a CD/DVD block device or a plain file
// that holds the medium's sectors (simulated drives). Every read is a pread
// at an absolute byte offset, so one Medium can serve several readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kilnverify {

constexpr uint64_t kSectorSize = 2048;

// Any failure that ends the run (cannot open, cannot read, no volume).
class VerifyFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Medium {
public:
    // Takes ownership of fd; path is kept for messages only.
    Medium(int fd, std::string path);
    ~Medium();
    Medium(const Medium&) = delete;
    Medium& operator=(const Medium&) = delete;

    // Opens path read-only; throws VerifyFailure when that fails.
    static int openReadOnly(const std::string& path);

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    bool isBlockDevice() const { return blockDevice_; }
    // Bytes available; for a device whose size is unknown, UINT64_MAX.
    uint64_t size() const { return size_; }

    // Reads exactly length bytes at offset. Returns the number of bytes read,
    // which is short only at the end of the medium; throws on a read error.
    size_t readAt(uint64_t offset, void* buffer, size_t length) const;

    // Reads one 2048-byte sector; false when it lies beyond the end.
    bool readSector(uint64_t sector, void* buffer) const;

private:
    int fd_;
    std::string path_;
    bool blockDevice_ = false;
    uint64_t size_ = UINT64_MAX;
};

} // namespace kilnverify
