// ServiceNotify: tells the service manager how the daemon is doing through
// the plain notify socket protocol: one datagram of "KEY=value" lines to the
// AF_UNIX socket named in NOTIFY_SOCKET ("@" at its start for the abstract
// namespace). Without NOTIFY_SOCKET every call does nothing.
//
// Used by the main thread only (start-up and the accept loop).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

class ServiceNotify {
public:
    // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID, and takes the
    // first two out of the environment so that no child inherits them.
    ServiceNotify();

    bool active() const { return !socketPath_.empty(); }
    // How often the accept loop must ping: half the watchdog time; zero
    // without a watchdog for this process.
    std::chrono::milliseconds pingInterval() const { return pingInterval_; }

    // Sends the lines as one datagram; false when it could not be sent.
    bool send(std::string_view lines);
    // "READY=1" with the state line.
    void ready(const std::string& status);
    // The state line, sent only when it changed.
    void status(const std::string& status);
    // "WATCHDOG=1" when the last ping is half a watchdog time ago.
    void pingWhenDue();

private:
    std::string socketPath_;
    std::chrono::milliseconds pingInterval_{0};
    std::chrono::steady_clock::time_point lastPing_{};
    std::string lastStatus_;
};

// "STATUS=..." text: "2 writers free, 1 busy" (with "out of service" when
// some are).
std::string writersStatusLine();
