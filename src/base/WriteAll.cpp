/*
 * Sends a block to a descriptor in a loop, trying send() first and falling back to plain writes;
 * the other overloads end in this loop.
 */
#include "base/WriteAll.h"

#include <sys/socket.h>

#include "base/Fd.h"
#include "base/Socket.h"

int writeAll(int fd, const void* bytes, int length) {
    const char* p = static_cast<const char*>(bytes);
    int written = 0;
    // On a socket, send without SIGPIPE: a vanished client is a failed write,
    // not the end of the server.
    bool socket = true;
    while (written < length) {
        const size_t left = static_cast<size_t>(length - written);
        ssize_t n;
        if (socket) {
            n = retryEintr([&] { return ::send(fd, p + written, left, MSG_NOSIGNAL); });
            if (n < 0 && errno == ENOTSOCK) {
                // The failed send wrote nothing, so the same bytes go out again through
                // writeRetry, and the rest of the block stays with it.
                socket = false;
                continue;
            }
        } else {
            n = writeRetry(fd, p + written, left);
        }
        // A failure ends the loop, and the caller sees it only as a short count.
        if (n <= 0) break;
        written += static_cast<int>(n);
    }
    return written;
}

int writeAll(int fd, std::string_view text) { return writeAll(fd, text.data(), static_cast<int>(text.size())); }

int writeAll(const Socket& socket, const void* bytes, int length) { return writeAll(socket.getFd(), bytes, length); }

int writeAll(const Socket& socket, std::string_view text) { return writeAll(socket.getFd(), text); }
