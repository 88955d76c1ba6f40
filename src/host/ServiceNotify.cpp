/*
 * Sends state lines to the service manager's datagram socket and words the line about the writers.
 * The constructor decides once, from the environment, whether there is a socket and how often to
 * ping; the other methods send through send(), which gives up without a socket. ready() starts the
 * clock that pingWhenDue() measures from and stores the text that status() compares with.
 */
#include "host/ServiceNotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/Fd.h"
#include "base/Log.h"
#include "config/Config.h"
#include "recording/WriterStatus.h"

ServiceNotify::ServiceNotify() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    // Shorter than sun_path, so that send() can copy the path without checking its length again.
    if (path != nullptr && (path[0] == '/' || path[0] == '@') && std::strlen(path) < sizeof(sockaddr_un::sun_path))
        socketPath_ = path;
    const char* usec = std::getenv("WATCHDOG_USEC");
    const char* pid = std::getenv("WATCHDOG_PID");
    // A watchdog meant for another process (the one that started us) is not ours.
    bool ours = pid == nullptr || std::strtoll(pid, nullptr, 10) == static_cast<long long>(::getpid());
    if (usec != nullptr && ours && active()) {
        long long micros = std::strtoll(usec, nullptr, 10);
        // Microseconds become half as many milliseconds: 30000000 gives 15000. Below 2000 the
        // division yields 0, which would mean no watchdog, hence the minimum of 1.
        if (micros > 0) pingInterval_ = std::chrono::milliseconds(std::max(1LL, micros / 2000));
    }
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
}

bool ServiceNotify::send(std::string_view lines) {
    if (!active()) return false;
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath_.data(), socketPath_.size());
    // The length covers just the bytes of the name, since in an abstract name trailing zeros would
    // count as part of it.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath_.size());
    if (socketPath_[0] == '@') address.sun_path[0] = '\0';
    ssize_t sent = ::sendto(fd.get(), lines.data(), lines.size(), MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&address), length);
    return sent == static_cast<ssize_t>(lines.size());
}

void ServiceNotify::ready(const std::string& status) {
    lastStatus_ = status;
    lastPing_ = std::chrono::steady_clock::now();
    if (!send("READY=1\nSTATUS=" + status + "\n")) {
        if (active()) Log::write(1, "cannot tell the service manager that the server is ready");
    }
}

void ServiceNotify::status(const std::string& status) {
    if (!active() || status == lastStatus_) return;
    lastStatus_ = status;
    send("STATUS=" + status + "\n");
}

void ServiceNotify::pingWhenDue() {
    if (pingInterval_.count() == 0) return;
    auto now = std::chrono::steady_clock::now();
    if (now - lastPing_ < pingInterval_) return;
    // Set whether or not the send succeeds, so a failed ping is repeated only after another
    // interval.
    lastPing_ = now;
    send("WATCHDOG=1\n");
}

std::string writersStatusLine() {
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    int writers = std::min<int>(config.writerCount, WriterStatus::count);
    int free = 0, busy = 0, out = 0;
    for (int n = 0; n < writers; ++n) {
        WriterStatus& record = WriterStatus::at(n);
        // The state is asked first: a writer in use counts as busy even when its health says out
        // of service.
        if (record.state.load() != writerFree)
            ++busy;
        else if (record.health.outOfService())
            ++out;
        else
            ++free;
    }
    std::string line = std::to_string(free) + (free == 1 ? " writer" : " writers") + " free, " +
                       std::to_string(busy) + " busy";
    if (out > 0) line += ", " + std::to_string(out) + " out of service";
    if (config.error().level >= Config::fileErrorLevel) line += "; configuration error";
    return line;
}
