// ByteSource: the byte-at-a-time input the HTTP request parser reads from,
// with one byte of push-back. A byte comes back as 0..255, the end of input
// as -1.
//
// Sources exist for the socket's markable input and for a plain byte string,
// so that the parser runs the same way in tests and fuzzing as on a
// connection. Used by one thread at a time.
#pragma once

#include <chrono>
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
        return static_cast<unsigned char>(bytes_[position_++]);
    }

private:
    std::string_view bytes_;
    size_t position_ = 0;
};

// Reads a connection's markable input. The whole request header must arrive
// within `headerTimeoutMs` of the construction: past that the input counts
// as ended and timedOut() tells why, so that a peer that trickles its header
// byte by byte cannot hold a connection thread for ever.
class StreamByteSource : public ByteSource {
public:
    static constexpr int defaultHeaderTimeoutMs = 20000;

    explicit StreamByteSource(BufferedInputStream& in, int headerTimeoutMs = defaultHeaderTimeoutMs);
    BufferedInputStream& stream() { return in_; }
    // The header's time ran out before its end arrived.
    bool timedOut() const noexcept { return timedOut_; }

protected:
    int readMore() override;

private:
    BufferedInputStream& in_;
    std::chrono::steady_clock::time_point deadline_;
    bool timedOut_ = false;
};
