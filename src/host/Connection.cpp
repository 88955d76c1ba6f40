#include "host/Connection.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>

#include "base/Log.h"
#include "base/Socket.h"
#include "base/Thread.h"
#include "config/Config.h"
#include "host/Kilnserver.h"
#include "protocol/PeerSlots.h"

namespace {

// A flood of refused connections must not flood the log as well: one line
// every few seconds tells how many were refused meanwhile.
void logRefusal(const std::string& address, int limit) {
    static std::mutex lock;
    static std::chrono::steady_clock::time_point lastLine{};
    static long unreported = 0;
    constexpr auto quiet = std::chrono::seconds(10);
    std::lock_guard<std::mutex> guard(lock);
    ++unreported;
    auto now = std::chrono::steady_clock::now();
    if (lastLine != std::chrono::steady_clock::time_point{} && now - lastLine < quiet) return;
    Log::write(1, "connection from " + address + " refused: " + std::to_string(limit) +
                      " connections (the maximum per address) are open; refused since the last such line: " +
                      std::to_string(unreported));
    lastLine = now;
    unreported = 0;
}

// Descriptors are kept in reserve for the connections already served (the
// files of their pages, their uploads, the tools they start): a connection
// that would take one of the last is closed at once.
bool descriptorsRunLow(int fd) {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
    rlim_t reserve = std::clamp<rlim_t>(limit.rlim_cur / 8, 16, 256);
    return static_cast<rlim_t>(fd) + reserve >= limit.rlim_cur;
}

void logShortage(const std::string& address) {
    static std::mutex lock;
    static std::chrono::steady_clock::time_point lastLine{};
    std::lock_guard<std::mutex> guard(lock);
    auto now = std::chrono::steady_clock::now();
    if (lastLine != std::chrono::steady_clock::time_point{} && now - lastLine < std::chrono::seconds(10)) return;
    Log::write(1, "connection from " + address + " refused: the descriptors are running out");
    lastLine = now;
}

}  // namespace

void admitConnection(std::unique_ptr<Socket> socket) {
    std::string address = socket->getPeerAddress();
    if (descriptorsRunLow(socket->getFd())) {
        socket->abort();
        logShortage(address);
        return;
    }
    int limit = Config::current()->getActiveInt("maxConnectionsPerIP");
    PeerSlots::Slot slot = PeerSlots::accepted().take(address, limit);
    if (!slot) {
        socket->abort();
        logRefusal(address, limit);
        return;
    }
    int error = Thread::launch(std::make_unique<Kilnserver>(std::move(socket), std::move(slot)));
    if (error != 0)
        Log::write(1, "cannot start a connection thread: error " + std::to_string(error));
}
