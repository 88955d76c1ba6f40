// Connections: the bookkeeping shared by all command connection handlers.
// `lock` guards every change of openConnections and connectionSerial and the
// reload decision (reloadPending); openConnections is atomic because the
// admission test and the status page read it without the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

struct Connections {
    static std::mutex lock;
    static std::atomic<int32_t> openConnections;  // live handlers
    static int32_t connectionSerial;              // guarded by lock; one per handler
    static bool reloadPending;                    // guarded by lock
    static std::atomic<int64_t> reloads;          // configuration loads so far (the event stream watches it)

    // Set by the daemon's start-up to its reloadWhenIdle; a handler that
    // closes while reloadPending is set calls it (without holding `lock`).
    static std::function<void()> reloadWhenIdle;
};
