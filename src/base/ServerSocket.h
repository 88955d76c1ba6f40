// ServerSocket: a listening IPv4 TCP socket on all local addresses. Binding is
// retried (600 times, 1 s apart by default) so that a restarted server can
// wait for the old one to release the port.
#pragma once

#include <chrono>
#include <memory>

#include "base/Fd.h"

class Socket;

class ServerSocket {
public:
    static constexpr int defaultBindAttempts = 600;
    static constexpr std::chrono::milliseconds defaultBindDelay{1000};

    // Throws "socket() failed", "cannot bind socket to port <port>" or
    // "listen() failed". Port 0 binds a free port (see getPort()).
    explicit ServerSocket(int port, int bindAttempts = defaultBindAttempts,
                          std::chrono::milliseconds bindDelay = defaultBindDelay);
    ServerSocket(const ServerSocket&) = delete;
    ServerSocket& operator=(const ServerSocket&) = delete;

    // The next connection; throws "accept() failed on port <port>".
    std::unique_ptr<Socket> accept();
    // The bound port (the chosen one when constructed with 0).
    int getPort() const noexcept { return port_; }
    int getFd() const noexcept { return fd_.get(); }

private:
    int port_;
    UniqueFd fd_;
};
