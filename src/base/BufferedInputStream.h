// BufferedInputStream: byte input with mark/reset, used by the acceptor to wait
// for a connection's first data and by the HTTP request parser. Used by one
// thread at a time.
#pragma once

#include <memory>

class BufferedInputStream {
public:
    BufferedInputStream(int fd, int bufferSize);
    BufferedInputStream(const BufferedInputStream&) = delete;
    BufferedInputStream& operator=(const BufferedInputStream&) = delete;

    // Next byte as a signed 8-bit value, or -1 at end of input or on error.
    // Bytes 0x80..0xFF come back negative.
    int read();
    // Next byte as 0..255, or -1 at end of input or on error (so that a byte
    // 0xFF is not taken for the end).
    int readByte();
    // Remembers the position; up to readLimit bytes can be read before reset.
    void mark(int readLimit);
    // Back to the mark; returns the number of bytes gone back, 0 without a
    // mark. When more than the read limit was read the mark is dropped.
    int reset();
    // True when a byte is buffered or the descriptor becomes readable in time.
    bool waitReadable(int milliseconds);

    int getFd() const noexcept { return fd_; }
    // Bytes buffered but not yet read.
    int buffered() const noexcept { return limit_ - position_; }

private:
    bool fill();

    int fd_;
    std::unique_ptr<char[]> buffer_;
    int capacity_;
    int limit_ = 0;
    int position_ = 0;
    int mark_ = -1;
    int markLimit_ = 0;
};
