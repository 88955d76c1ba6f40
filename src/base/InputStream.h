// InputStream: buffered reading from a descriptor for the command protocol:
// command lines and uploaded data. Used by one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

class InputStream {
public:
    InputStream(int fd, int bufferSize);
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    // Copies up to `length` bytes (refilling the buffer once when it is
    // empty). Returns the count, 0 at end of input, -1 on a read error;
    // length <= 0 is returned unchanged.
    int read(char* buffer, int offset, int length);
    // Skips n bytes; returns how many were skipped (less at end of input).
    long long skip(long long n);
    // Bytes up to a newline (not stored), a byte with the high bit set
    // (consumed, ends the line) or end of input, at most size - 1 bytes.
    // Returns the text in `buffer` (zero-terminated), or nullptr when nothing
    // was read before the end. A carriage return stays in the text.
    const char* readLine(char* buffer, int size);
    // The same, into a std::string; maxLength bytes at most.
    std::optional<std::string> readLine(int maxLength);

    int getFd() const noexcept { return fd_; }
    // Bytes buffered but not yet read.
    int buffered() const noexcept { return limit_ - position_; }
    // Called whenever the buffer is empty and the descriptor is about to be
    // read: a reader that holds back its answers sends them first, so that
    // it never waits for a peer that waits for those answers.
    void setBeforeRead(std::function<void()> hook) { beforeRead_ = std::move(hook); }

private:
    int fill();

    int fd_;
    std::unique_ptr<char[]> buffer_;
    int capacity_;
    int position_ = 0;
    int limit_ = 0;
    std::function<void()> beforeRead_;
};
