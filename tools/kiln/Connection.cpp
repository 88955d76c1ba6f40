#include "Connection.h"

#include "base/Exception.h"
#include "base/WriteAll.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kiln {

Connection::Connection(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;  // the server listens on IPv4 only
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) throw ConnectionError("cannot find the server " + host + ": " + gai_strerror(rc));
    std::string lastError = "no address";
    for (addrinfo* a = found; a; a = a->ai_next) {
        UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd) {
            lastError = errnoText(errno);
            continue;
        }
        if (retryEintr([&] { return ::connect(fd.get(), a->ai_addr, a->ai_addrlen); }) != 0) {
            lastError = errnoText(errno);
            continue;
        }
        auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
        loopback_ = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
        int one = 1;
        setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd_ = std::move(fd);
        break;
    }
    freeaddrinfo(found);
    if (!fd_) throw ConnectionError("cannot connect to " + host + " port " + service + ": " + lastError);
}

void Connection::sendBytes(const void* bytes, size_t length) {
    // Pieces larger than an int can say go in turns.
    const char* p = static_cast<const char*>(bytes);
    while (length > 0) {
        int piece = static_cast<int>(std::min<size_t>(length, 1 << 30));
        errno = 0;
        if (writeAll(fd_.get(), p, piece) != piece)
            throw ConnectionError("connection to the server lost: " + errnoText(errno));
        p += piece;
        length -= static_cast<size_t>(piece);
    }
}

void Connection::sendLine(std::string_view line) {
    std::string text(line);
    text += '\n';
    sendBytes(text.data(), text.size());
}

bool Connection::fill(int timeoutMs, bool& interrupted) {
    interrupted = false;
    pollfd p{fd_.get(), POLLIN, 0};
    int rc = ::poll(&p, 1, timeoutMs);
    if (rc < 0) {
        if (errno == EINTR) {
            interrupted = true;
            return false;
        }
        throw ConnectionError("connection to the server lost: " + errnoText(errno));
    }
    if (rc == 0) return false;
    if (start_ > 0 && start_ == buffer_.size()) buffer_.clear(), start_ = 0;
    char chunk[65536];
    ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n < 0) {
        if (errno == EINTR) {
            interrupted = true;
            return false;
        }
        throw ConnectionError("connection to the server lost: " + errnoText(errno));
    }
    if (n == 0) throw ConnectionError("the server closed the connection");
    if (start_ > (1u << 20)) buffer_.erase(0, start_), start_ = 0;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
}

Connection::Read Connection::readLine(std::string& line, int timeoutMs) {
    for (;;) {
        size_t end = buffer_.find('\n', start_);
        if (end != std::string::npos) {
            line.assign(buffer_, start_, end - start_);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            start_ = end + 1;
            return Read::Line;
        }
        bool interrupted = false;
        if (!fill(timeoutMs, interrupted)) return interrupted ? Read::Interrupted : Read::Timeout;
    }
}

void Connection::readBytes(void* bytes, size_t length) {
    char* out = static_cast<char*>(bytes);
    while (length > 0) {
        size_t have = buffer_.size() - start_;
        if (have > 0) {
            size_t take = have < length ? have : length;
            std::memcpy(out, buffer_.data() + start_, take);
            start_ += take;
            out += take;
            length -= take;
            continue;
        }
        bool interrupted = false;
        fill(-1, interrupted);
    }
}

}  // namespace kiln

namespace kiln {

std::string Connection::readToEnd() {
    for (;;) {
        bool interrupted = false;
        try {
            fill(-1, interrupted);
        } catch (const ConnectionError&) {
            break;
        }
        if (interrupted) throw ConnectionError("interrupted");
    }
    std::string rest = buffer_.substr(start_);
    buffer_.clear();
    start_ = 0;
    return rest;
}

}  // namespace kiln
