/*
 * Carries lines and raw bytes over one TCP socket and gives up when the server stalls or the user
 * interrupts. Reads go through fill(), which appends to buffer_; readLine(), readBytes() and
 * readToEnd() take from it at start_, so they can be mixed on one stream without losing bytes that
 * were read ahead. Waits in the throwing calls are cut into slices, and after each slice
 * checkWait() decides whether to go on. The time-out is one setting shared by all connections.
 */
#include "Connection.h"

#include "Interrupt.h"
#include "base/Exception.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kiln {

namespace {

using Clock = std::chrono::steady_clock;

int timeoutSeconds = 300;

// Waits are cut into slices so that a Ctrl-C that came between two polls is
// seen within a second.
constexpr int kSliceMs = 1000;

long long elapsedMs(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// The next slice of a wait of `totalMs` (< 0: for ever) begun at `since`;
// 0 when the wait is over.
int sliceOf(int totalMs, Clock::time_point since) {
    // A wait without end is sliced too, so it never yields 0. A wait of 2500 ms gives about 1000,
    // 1000 and 500, then 0.
    if (totalMs < 0) return kSliceMs;
    long long left = totalMs - elapsedMs(since);
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, kSliceMs));
}

// Turns the setting 0 into the -1 that sliceOf() takes as "for ever".
int timeoutMs() { return timeoutSeconds > 0 ? timeoutSeconds * 1000 : -1; }

// Connects `fd` without waiting longer than the time-out: a host that drops
// the connection attempt would otherwise hold the client for minutes.
int connectWithin(int fd, const sockaddr* address, socklen_t length) {
    // The flags are kept to make the socket blocking again after success. On failure they stay
    // changed, as the caller then drops the socket.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    int rc = ::connect(fd, address, length);
    // A connect interrupted by a signal goes on in the background, so EINTR is waited for just
    // like EINPROGRESS.
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) return -1;
    if (rc != 0) {
        Clock::time_point start = Clock::now();
        for (;;) {
            pollfd p{fd, POLLOUT, 0};
            int slice = sliceOf(timeoutMs(), start);
            if (slice == 0) {
                errno = ETIMEDOUT;
                return -1;
            }
            int ready = ::poll(&p, 1, slice);
            if ((ready < 0 && errno == EINTR) || interruptCount() > 0) {
                errno = EINTR;
                return -1;
            }
            if (ready < 0) return -1;
            if (ready > 0) break;
        }
        // Poll reports a failed attempt as ready too; only SO_ERROR tells whether the connection
        // stands. The error is put into errno, where the caller looks for it.
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return -1;
        if (error != 0) {
            errno = error;
            return -1;
        }
    }
    return ::fcntl(fd, F_SETFL, flags);
}

}  // namespace

void Connection::setTimeout(int seconds) { timeoutSeconds = seconds < 0 ? 0 : seconds; }

int Connection::timeout() { return timeoutSeconds; }

Connection::Connection(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;  // the server listens on IPv4 only
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) throw ConnectionError("cannot find the server " + host + ": " + gai_strerror(rc));
    std::string lastError = "no address";
    bool interrupted = false;
    // Tries the addresses in turn until one connects, each with the full time-out. An interrupt
    // ends the loop, since Ctrl-C would otherwise merely move on to the next address.
    for (addrinfo* a = found; a && !interrupted; a = a->ai_next) {
        UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd) {
            lastError = errnoText(errno);
            continue;
        }
        if (connectWithin(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
            interrupted = errno == EINTR;
            lastError = errno == ETIMEDOUT ? "no answer within " + std::to_string(timeoutSeconds) + " s"
                        : interrupted     ? std::string("interrupted")
                                          : errnoText(errno);
            continue;
        }
        auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
        loopback_ = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
        int one = 1;
        // Sends short command lines at once instead of holding them back until earlier data is
        // acknowledged.
        setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd_ = std::move(fd);
        break;
    }
    // Freed before the check below so that the list is released when that throws as well.
    freeaddrinfo(found);
    if (!fd_) throw ConnectionError("cannot connect to " + host + " port " + service + ": " + lastError);
}

// Returns when the wait may go on. The caller chooses the rule through `since`: the time of the
// last progress limits only silence, the start of the operation limits its whole length.
void Connection::checkWait(bool interrupted, Clock::time_point since, const char* what) const {
    if (interrupted) throw ConnectionError("interrupted");
    if (timeoutSeconds > 0 && elapsedMs(since) >= timeoutMs())
        throw ConnectionError(std::string(what) + " for " + std::to_string(timeoutSeconds) + " s; giving up");
}

void Connection::sendBytes(const void* bytes, size_t length) {
    const char* p = static_cast<const char*>(bytes);
    Clock::time_point progress = Clock::now();
    while (length > 0) {
        // MSG_NOSIGNAL turns a broken connection into an error here instead of a SIGPIPE that
        // would end the program. MSG_DONTWAIT leaves the waiting to the poll below, where
        // interrupts and the time-out are seen.
        ssize_t n = ::send(fd_.get(), p, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            length -= static_cast<size_t>(n);
            // The clock restarts with every byte taken, so a long upload on a slow link is not cut
            // off while it moves.
            progress = Clock::now();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            throw ConnectionError("connection to the server lost: " + errnoText(errno));
        pollfd w{fd_.get(), POLLOUT, 0};
        int ready = ::poll(&w, 1, kSliceMs);
        if (ready < 0 && errno != EINTR) throw ConnectionError("connection to the server lost: " + errnoText(errno));
        checkWait((ready < 0 && errno == EINTR) || interruptCount() > 0, progress,
                  "the server took no data");
    }
}

void Connection::sendLine(std::string_view line) {
    std::string text(line);
    // The line end joins the text first so that both go out in one send; with TCP_NODELAY a
    // separate one could become a packet of its own.
    text += '\n';
    sendBytes(text.data(), text.size());
}

bool Connection::trySendLine(std::string_view line) {
    std::string text(line);
    text += '\n';
    // A line that went out only in part counts as not sent.
    return ::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(text.size());
}

Connection::Fill Connection::fill(int timeoutMs) {
    pollfd p{fd_.get(), POLLIN, 0};
    int rc = ::poll(&p, 1, timeoutMs);
    if (rc < 0) {
        if (errno == EINTR) return Fill::Interrupted;
        throw ConnectionError("connection to the server lost: " + errnoText(errno));
    }
    if (rc == 0) return Fill::Nothing;
    // Once everything is consumed the buffer can be emptied without moving any bytes.
    if (start_ > 0 && start_ == buffer_.size()) buffer_.clear(), start_ = 0, scanned_ = 0;
    char chunk[65536];
    ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n < 0) {
        if (errno == EINTR) return Fill::Interrupted;
        throw ConnectionError("connection to the server lost: " + errnoText(errno));
    }
    // The end of the stream is returned, not thrown, because readToEnd() takes it as success;
    // other readers go through fillOpen().
    if (n == 0) return Fill::Closed;
    // Consumed bytes are removed only after more than 1 MiB of them, as moving the rest for every
    // line would be slow. Both offsets shift together: start_ 1500000 and scanned_ 1500100 become
    // 0 and 100. scanned_ may lag behind start_, hence the 0.
    if (start_ > (1u << 20)) {
        buffer_.erase(0, start_);
        scanned_ = scanned_ > start_ ? scanned_ - start_ : 0;
        start_ = 0;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return Fill::Data;
}

Connection::Fill Connection::fillOpen(int timeoutMs) {
    Fill got = fill(timeoutMs);
    if (got == Fill::Closed) throw ConnectionError("the server closed the connection");
    return got;
}

Connection::Read Connection::readLine(std::string& line, int timeoutMs) {
    Clock::time_point start = Clock::now();
    for (;;) {
        // A line that arrives in many pieces is searched once, not once per piece.
        size_t end = buffer_.find('\n', std::max(start_, scanned_));
        // Remembers how far the search came. After a line is taken scanned_ lies before start_,
        // which is why the search begins at the larger of the two.
        scanned_ = end == std::string::npos ? buffer_.size() : end;
        size_t length = (end == std::string::npos ? buffer_.size() : end) - start_;
        // Applies to an unfinished line as well, so one that never ends is stopped before it fills
        // the memory.
        if (length > maxLine)
            throw ConnectionError("the server sent a line longer than " + std::to_string(maxLine) + " bytes");
        if (end != std::string::npos) {
            line.assign(buffer_, start_, end - start_);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            start_ = end + 1;
            return Read::Line;
        }
        Fill got = fillOpen(timeoutMs < 0 ? -1 : sliceOf(timeoutMs, start));
        if (got == Fill::Interrupted) return Read::Interrupted;
        // An empty slice is not yet a time-out; the loop goes on until the whole wait is used up.
        // With timeoutMs 0 a buffered line is still returned, and the socket is polled once
        // without waiting.
        if (got == Fill::Nothing && timeoutMs >= 0 && sliceOf(timeoutMs, start) == 0) return Read::Timeout;
    }
}

std::string Connection::nextLine() {
    Clock::time_point start = Clock::now();
    std::string line;
    for (;;) {
        // Unfinished lines stay in buffer_ between slices. The clock is not restarted by arriving
        // pieces, so a server that drips single bytes still runs into the time-out.
        Read read = readLine(line, kSliceMs);
        if (read == Read::Line) return line;
        checkWait(read == Read::Interrupted || interruptCount() > 0, start,
                  "the server sent no complete line");
    }
}

void Connection::readBytes(void* bytes, size_t length) {
    char* out = static_cast<char*>(bytes);
    Clock::time_point progress = Clock::now();
    while (length > 0) {
        // The buffer comes first, since reading a reply line may already have fetched the bytes
        // that follow it.
        size_t have = buffer_.size() - start_;
        if (have > 0) {
            size_t take = have < length ? have : length;
            std::memcpy(out, buffer_.data() + start_, take);
            start_ += take;
            out += take;
            length -= take;
            progress = Clock::now();
            continue;
        }
        Fill got = fillOpen(kSliceMs);
        if (got != Fill::Data)
            checkWait(got == Fill::Interrupted || interruptCount() > 0, progress, "the server sent no data");
    }
}

std::string Connection::readToEnd(size_t limit) {
    Clock::time_point start = Clock::now();
    // The end of the answer is the end of the connection.
    for (Fill got; (got = fill(kSliceMs)) != Fill::Closed;) {
        // Arriving data does not extend this wait: the branch for Data checks the same start time,
        // so the answer must be complete within one time-out.
        if (got != Fill::Data)
            checkWait(got == Fill::Interrupted || interruptCount() > 0, start,
                      "the server did not finish its answer");
        else if (timeoutSeconds > 0 && elapsedMs(start) >= timeoutMs())
            checkWait(false, start, "the server did not finish its answer");
        // Checked after each read of up to 64 KiB, so the buffer passes the limit by no more than
        // one such piece.
        if (buffer_.size() - start_ > limit)
            throw ConnectionError("the server's answer is larger than " + std::to_string(limit) + " bytes");
    }
    std::string rest = std::move(buffer_);
    rest.erase(0, start_);
    buffer_.clear();
    // Both offsets must return to 0 with the emptied buffer, or the next read would start beyond
    // its end.
    start_ = scanned_ = 0;
    return rest;
}

}  // namespace kiln
