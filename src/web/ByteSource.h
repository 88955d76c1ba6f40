// ByteSource: the byte-at-a-time input the HTTP request parser reads from,
// with one byte of push-back. Values follow the markable input's convention:
// a byte 0x00..0x7F as it is, and a negative value at end of input (bytes
// 0x80..0xFF also come back negative and therefore end the request).
//
// Sources exist for the socket's markable input and for a plain byte string,
// so that the parser runs the same way in tests and fuzzing as on a
// connection. Used by one thread at a time.
#pragma once

#include <string_view>

class BufferedInputStream;

class ByteSource {
public:
    virtual ~ByteSource() = default;

    int read() {
        if (hasPending_) {
            hasPending_ = false;
            return pending_;
        }
        return readMore();
    }
    // The next read() returns `c` again.
    void unread(int c) {
        pending_ = c;
        hasPending_ = true;
    }
    bool hasPending() const noexcept { return hasPending_; }

protected:
    virtual int readMore() = 0;

private:
    int pending_ = 0;
    bool hasPending_ = false;
};

class StringByteSource : public ByteSource {
public:
    explicit StringByteSource(std::string_view bytes) : bytes_(bytes) {}
    // Bytes not read yet (a pushed-back byte not counted).
    std::string_view rest() const { return bytes_.substr(position_); }

protected:
    int readMore() override {
        if (position_ >= bytes_.size()) return -1;
        return static_cast<signed char>(bytes_[position_++]);
    }

private:
    std::string_view bytes_;
    size_t position_ = 0;
};

// Reads a connection's markable input. A peer that sends nothing for
// `idleTimeoutMs` counts as having ended its input, so that a stalled client
// cannot hold a connection thread for ever.
class StreamByteSource : public ByteSource {
public:
    static constexpr int defaultIdleTimeoutMs = 60000;

    explicit StreamByteSource(BufferedInputStream& in, int idleTimeoutMs = defaultIdleTimeoutMs)
        : in_(in), idleTimeoutMs_(idleTimeoutMs) {}
    BufferedInputStream& stream() { return in_; }

protected:
    int readMore() override;

private:
    BufferedInputStream& in_;
    int idleTimeoutMs_;
};
