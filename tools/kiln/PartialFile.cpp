/*
 * Collects bytes in pending_, writes them to a temporary file beside the final path, and renames
 * that file into place at the end. Calls of write come first, then one call of complete, which
 * sets done_; without it the destructor closes and removes the temporary file.
 */
#include "PartialFile.h"

#include "base/Exception.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiln {

PartialFile::PartialFile(std::string finalPath) : finalPath_(std::move(finalPath)), path_(finalPath_ + ".part-XXXXXX") {
    fd_.reset(::mkostemp(path_.data(), O_CLOEXEC));
    if (!fd_) throw Exception("cannot write " + path_ + ": " + errnoText(errno));
    // The permissions a file made with open(..., 0644) would have.
    mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd_.get(), 0644 & ~mask) != 0) {
        // errno is saved before the close and the unlink can change it. The cleanup stands here
        // because a destructor does not run for an object whose constructor throws.
        int error = errno;
        fd_.reset();
        ::unlink(path_.c_str());
        throw Exception("cannot write " + path_ + ": " + errnoText(error));
    }
}

PartialFile::~PartialFile() {
    if (!done_) {
        fd_.reset();
        ::unlink(path_.c_str());
    }
}

void PartialFile::write(const void* bytes, size_t length) {
    pending_.append(static_cast<const char*>(bytes), length);
    if (pending_.size() >= flushBytes) flush();
}

void PartialFile::complete() {
    flush();
    // The data is synced before the rename, so that a crash cannot leave the final path naming a
    // file whose contents never reached the disk.
    if (::fsync(fd_.get()) != 0 || ::close(fd_.release()) != 0)
        throw Exception("cannot write " + path_ + ": " + errnoText(errno));
    if (::rename(path_.c_str(), finalPath_.c_str()) != 0)
        throw Exception("cannot rename " + path_ + " to " + finalPath_ + ": " + errnoText(errno));
    done_ = true;
}

void PartialFile::flush() {
    const char* p = pending_.data();
    size_t length = pending_.size();
    while (length > 0) {
        ssize_t n = writeRetry(fd_.get(), p, length);
        if (n <= 0) throw Exception("cannot write " + path_ + ": " + errnoText(errno));
        p += n;
        length -= static_cast<size_t>(n);
    }
    pending_.clear();
}

}  // namespace kiln
