/*
 * Serves single bytes from a buffer that is refilled from a descriptor, and can go back to a
 * marked position. While the read limit holds, refills keep the bytes from mark_ to limit_, so
 * reset only has to move position_.
 */
#include "base/BufferedInputStream.h"

#include <cstring>

#include "base/Fd.h"

BufferedInputStream::BufferedInputStream(int fd, int bufferSize)
    : fd_(fd), buffer_(new char[bufferSize > 0 ? bufferSize : 1]), capacity_(bufferSize > 0 ? bufferSize : 1) {}

// Called when every buffered byte was read; false at end of input or on error.
bool BufferedInputStream::fill() {
    if (mark_ < 0 || position_ - mark_ > markLimit_) {
        limit_ = position_ = 0;
        mark_ = -1;
    } else if (mark_ > 0) {
        // Moves the marked bytes to the front to make room behind them: mark 10 with position and
        // limit 50 become 0, 40 and 40.
        int keep = limit_ - mark_;
        std::memmove(buffer_.get(), buffer_.get() + mark_, static_cast<size_t>(keep));
        position_ -= mark_;
        limit_ = keep;
        mark_ = 0;
    }
    if (limit_ >= capacity_) {
        // The mark holds the whole buffer: the read limit was passed.
        limit_ = position_ = 0;
        mark_ = -1;
    }
    ssize_t n = readRetry(fd_, buffer_.get() + limit_, static_cast<size_t>(capacity_ - limit_));
    if (n <= 0) return false;
    limit_ += static_cast<int>(n);
    return true;
}

int BufferedInputStream::read() {
    if (position_ >= limit_ && !fill()) return -1;
    return static_cast<signed char>(buffer_[position_++]);
}

int BufferedInputStream::readByte() {
    if (position_ >= limit_ && !fill()) return -1;
    return static_cast<unsigned char>(buffer_[position_++]);
}

void BufferedInputStream::mark(int readLimit) {
    if (readLimit < 0) readLimit = 0;
    // The extra 1024 bytes leave fill free space behind the marked bytes as long as the limit
    // holds.
    int wanted = readLimit + 1024;
    if (capacity_ < wanted) {
        std::unique_ptr<char[]> grown(new char[wanted]);
        std::memcpy(grown.get(), buffer_.get(), static_cast<size_t>(limit_));
        buffer_ = std::move(grown);
        capacity_ = wanted;
    }
    mark_ = position_;
    markLimit_ = readLimit;
}

int BufferedInputStream::reset() {
    if (mark_ < 0) return 0;
    int n = position_ - mark_;
    if (n > markLimit_) mark_ = -1;
    else position_ = mark_;
    return n;
}

bool BufferedInputStream::waitReadable(int milliseconds) {
    // Buffered bytes must be checked first, since polling the descriptor does not see them.
    if (position_ < limit_) return true;
    return ::waitReadable(fd_, milliseconds) == 1;
}
