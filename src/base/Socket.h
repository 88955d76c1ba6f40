// Socket: one accepted TCP connection with two buffered inputs on the same
// descriptor: the markable input (4096 bytes) for the acceptor and the HTTP
// parser, and the data input (16384 bytes) for the command protocol. Bytes
// taken by one input are not seen by the other. The destructor closes
// gracefully so that the client can read everything sent before.
// Used by one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "base/BufferedInputStream.h"
#include "base/Fd.h"
#include "base/InputStream.h"

class Socket {
public:
    static constexpr int markableBufferSize = 4096;
    static constexpr int dataBufferSize = 16384;
    static constexpr int defaultLingerMs = 10000;

    explicit Socket(int fd);
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    BufferedInputStream& getInputStream() { return markable_; }
    InputStream& getDataStream() { return data_; }
    int getFd() const noexcept { return fd_.get(); }
    // Numeric peer address, or the last known one ("unknown" at first).
    std::string getPeerAddress();
    // How long the graceful close waits for the peer, in all.
    void setLingerMs(int ms) { lingerMs_ = ms; }
    // Closes at once, without the graceful close: for a connection that is
    // refused before anything is read or written.
    void abort() noexcept { fd_.reset(); }

private:
    UniqueFd fd_;
    BufferedInputStream markable_;
    InputStream data_;
    std::string peerAddress_ = "unknown";
    int lingerMs_ = defaultLingerMs;
};
