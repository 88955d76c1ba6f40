#include "base/ServerSocket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/Socket.h"

ServerSocket::ServerSocket(int port, int bindAttempts, std::chrono::milliseconds bindDelay) : port_(port) {
    // Close-on-exec: the listening socket must not stay open in child processes.
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_) throw Exception("socket() failed");

    int on = 1;
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) {
        Log::write(1, "SO_REUSEADDR activated");
    } else {
        int error = errno;
        Log::write(1, "set SO_REUSEADDR: errno = " + std::to_string(error) + " <" + errnoText(error) + ">");
    }

    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool bound = false;
    for (int attempt = 1; attempt <= bindAttempts; ++attempt) {
        if (::bind(fd_.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0) {
            bound = true;
            break;
        }
        // A restarted server waits here for its predecessor to release the port.
        if (attempt < bindAttempts) std::this_thread::sleep_for(bindDelay);
    }
    if (!bound) throw Exception("cannot bind socket to port " + std::to_string(port));

    // A backlog of a handful drops connections when hundreds of clients
    // arrive at once; the kernel caps SOMAXCONN at its own limit.
    if (::listen(fd_.get(), SOMAXCONN) != 0) throw Exception("listen() failed");

    socklen_t length = sizeof address;
    if (::getsockname(fd_.get(), reinterpret_cast<struct sockaddr*>(&address), &length) == 0) {
        port_ = ntohs(address.sin_port);
    }
}

std::unique_ptr<Socket> ServerSocket::accept() {
    int fd = retryEintr([&] { return ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC); });
    if (fd < 0) throw Exception("accept() failed on port " + std::to_string(port_));
    return std::make_unique<Socket>(fd);
}
