#include "base/Socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

Socket::Socket(int fd)
    : fd_(fd), markable_(fd, markableBufferSize), data_(fd, dataBufferSize) {}

Socket::~Socket() {
    if (!fd_.valid()) return;
    // Graceful close: stop sending, then drain what the peer still sends, so
    // that it can read everything we wrote before the connection goes away.
    // A peer that keeps sending gets no longer than the linger time in all.
    ::shutdown(fd_.get(), SHUT_WR);
    char discard[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lingerMs_);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::waitReadable(fd_.get(), static_cast<int>(left.count())) != 1) break;
        if (readRetry(fd_.get(), discard, sizeof discard) <= 0) break;
    }
}

std::string Socket::getPeerAddress() {
    struct sockaddr_storage address = {};
    socklen_t length = sizeof address;
    if (::getpeername(fd_.get(), reinterpret_cast<struct sockaddr*>(&address), &length) != 0) return peerAddress_;
    char text[256];
    const void* raw = nullptr;
    if (address.ss_family == AF_INET) raw = &reinterpret_cast<struct sockaddr_in*>(&address)->sin_addr;
    else if (address.ss_family == AF_INET6) raw = &reinterpret_cast<struct sockaddr_in6*>(&address)->sin6_addr;
    if (raw && inet_ntop(address.ss_family, raw, text, sizeof text)) peerAddress_ = text;
    return peerAddress_;
}
