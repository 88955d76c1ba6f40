// Descriptor helpers: UniqueFd owns one file descriptor (move-only, closed on
// destruction); retryEintr is the one place where system calls interrupted by
// a signal are repeated; errnoText turns an error number into its text.
#pragma once

#include <cerrno>
#include <string>
#include <sys/types.h>
#include <utility>

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    // Hands the descriptor to the caller, who must close it.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the owned descriptor (if any) and owns `fd` instead.
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// Repeats `call` while it fails with EINTR; returns its last result.
template <typename Call>
auto retryEintr(Call&& call) -> decltype(call()) {
    decltype(call()) result;
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    return result;
}

std::string errnoText(int error);

// read/write retried on EINTR.
ssize_t readRetry(int fd, void* buffer, size_t length);
ssize_t writeRetry(int fd, const void* buffer, size_t length);

// Waits until fd is readable (or writable): 1 ready, 0 time-out, -1 error
// (errno set). A negative timeout waits for ever. Interrupted waits are
// resumed with the time that is left.
int waitReadable(int fd, int timeoutMs);
int waitWritable(int fd, int timeoutMs);

// Closes a descriptor, ignoring EINTR (the descriptor is gone either way on Linux).
void closeFd(int fd) noexcept;
