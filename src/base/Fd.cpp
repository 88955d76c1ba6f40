#include "base/Fd.h"

#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <chrono>

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0 && fd_ != fd) closeFd(fd_);
    fd_ = fd;
}

void closeFd(int fd) noexcept {
    if (fd >= 0) ::close(fd);  // not retried: on Linux the descriptor is released even on EINTR
}

std::string errnoText(int error) {
    char text[256];
    // GNU strerror_r may return a static text instead of filling ours.
    const char* result = strerror_r(error, text, sizeof text);
    return result ? std::string(result) : std::string("errno ") + std::to_string(error);
}

ssize_t readRetry(int fd, void* buffer, size_t length) {
    return retryEintr([&] { return ::read(fd, buffer, length); });
}

ssize_t writeRetry(int fd, const void* buffer, size_t length) {
    return retryEintr([&] { return ::write(fd, buffer, length); });
}

namespace {

// poll rather than select: no limit on the descriptor number.
int waitFor(int fd, short events, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    int left = timeoutMs;
    int result;
    for (;;) {
        struct pollfd p = {fd, events, 0};
        result = ::poll(&p, 1, left);
        if (result >= 0 || errno != EINTR) break;
        if (timeoutMs >= 0) {
            auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            left = remaining > 0 ? static_cast<int>(remaining) : 0;
        }
    }
    return result > 0 ? 1 : result;
}

}  // namespace

int waitReadable(int fd, int timeoutMs) { return waitFor(fd, POLLIN, timeoutMs); }
int waitWritable(int fd, int timeoutMs) { return waitFor(fd, POLLOUT, timeoutMs); }
