/*
 * Gives positioned reads on a descriptor that the Medium owns and closes. The constructor works
 * out the size once; readSector relies on readAt, which uses pread and so never moves a shared
 * file position.
 */
#include "Medium.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kilnverify {

Medium::Medium(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    struct stat st;
    if (fstat(fd_, &st) == 0) {
        if (S_ISREG(st.st_mode)) {
            size_ = static_cast<uint64_t>(st.st_size);
        } else if (S_ISBLK(st.st_mode)) {
            blockDevice_ = true;
            uint64_t bytes = 0;
            // If the ioctl fails or reports zero, size_ stays UINT64_MAX, meaning unknown.
            if (ioctl(fd_, BLKGETSIZE64, &bytes) == 0 && bytes > 0)
                size_ = bytes;
        }
    }
    posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

Medium::~Medium() {
    if (fd_ >= 0)
        close(fd_);
}

int Medium::openReadOnly(const std::string& path) {
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw VerifyFailure("cannot open " + path + ": " + std::strerror(errno));
    // Non-blocking was only for the open of a drive without a disc.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

size_t Medium::readAt(uint64_t offset, void* buffer, size_t length) const {
    size_t done = 0;
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (done < length) {
        // pread may deliver less than asked, so each pass requests only the remainder.
        ssize_t n = pread(fd_, bytes + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            // A signal is no read error; the same range is tried again.
            if (errno == EINTR)
                continue;
            // Names the sector where reading stopped, not where it began: offset 4096 with 2048
            // bytes done gives sector 3.
            throw VerifyFailure("read error on " + path_ + " at sector " +
                                std::to_string((offset + done) / kSectorSize) + ": " + std::strerror(errno));
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

bool Medium::readSector(uint64_t sector, void* buffer) const {
    // A partial last sector also yields false, with the buffer already partly overwritten.
    return readAt(sector * kSectorSize, buffer, kSectorSize) == kSectorSize;
}

} // namespace kilnverify
