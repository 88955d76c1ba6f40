/*
 * Reads a descriptor through one buffer whose unread bytes lie between position_ and limit_. Block
 * reads, skips and line reads share it, so a caller can read a command line and then the data
 * behind it without losing bytes. Refills happen only when the buffer is empty, because fill
 * discards its content.
 */
#include "base/InputStream.h"

#include <cstring>

#include "base/Fd.h"

InputStream::InputStream(int fd, int bufferSize)
    : fd_(fd), buffer_(new char[bufferSize > 0 ? bufferSize : 1]), capacity_(bufferSize > 0 ? bufferSize : 1) {}

// Refills the empty buffer: the count read, 0 at end of input, -1 on error.
int InputStream::fill() {
    position_ = limit_ = 0;
    if (beforeRead_) beforeRead_();
    ssize_t n = readRetry(fd_, buffer_.get(), static_cast<size_t>(capacity_));
    if (n > 0) limit_ = static_cast<int>(n);
    return static_cast<int>(n);
}

int InputStream::read(char* buffer, int offset, int length) {
    if (length <= 0) return length;
    if (position_ >= limit_) {
        int n = fill();
        if (n <= 0) return n;
    }
    // A short count does not mean end of input: with 10 bytes buffered and 100 asked for, this
    // call returns 10.
    int count = limit_ - position_;
    if (count > length) count = length;
    std::memcpy(buffer + offset, buffer_.get() + position_, static_cast<size_t>(count));
    position_ += count;
    return count;
}

long long InputStream::skip(long long n) {
    long long skipped = 0;
    while (skipped < n) {
        if (position_ >= limit_ && fill() <= 0) break;
        long long step = limit_ - position_;
        if (step > n - skipped) step = n - skipped;
        position_ += static_cast<int>(step);
        skipped += step;
    }
    return skipped;
}

const char* InputStream::readLine(char* buffer, int size) {
    if (size <= 0) return nullptr;
    int stored = 0;
    bool ended = false;
    // One byte stays free for the terminator, and the rest of a long line waits for the next call:
    // size 4 turns "abcdef" and its newline into "abc", "def" and an empty line.
    while (stored < size - 1) {
        if (position_ >= limit_ && fill() <= 0) {
            ended = true;
            break;
        }
        char c = buffer_[position_++];
        // A byte with the high bit set ends the line as end of input does.
        if (c == '\n') break;
        if (static_cast<signed char>(c) < 0) {
            ended = true;
            break;
        }
        buffer[stored++] = c;
    }
    buffer[stored] = '\0';
    if (ended && stored == 0) return nullptr;
    return buffer;
}

std::optional<std::string> InputStream::readLine(int maxLength) {
    // The added byte holds the terminator. A maxLength of 0 or less gives size 1, which returns an
    // empty text without reading.
    std::string line(static_cast<size_t>(maxLength > 0 ? maxLength : 0) + 1, '\0');
    const char* text = readLine(line.data(), static_cast<int>(line.size()));
    if (!text) return std::nullopt;
    line.resize(std::strlen(text));
    return line;
}
