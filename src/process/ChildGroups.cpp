#include "process/ChildGroups.h"

#include <signal.h>
#include <time.h>

#include <atomic>

namespace {

// More children than this at once would be far beyond any writer count; a
// child that finds no slot is merely not stopped at termination.
constexpr int slotCount = 1024;
std::atomic<pid_t> slots[slotCount];
std::atomic<bool> stopping{false};
std::atomic<int> startsUnderWay{0};

void sleepMs(int ms) {
    timespec pause{0, ms * 1000000L};
    ::nanosleep(&pause, nullptr);
}

// True while a member of the group still runs; a zombie already has ended.
bool groupRunning(pid_t group) {
    return ::kill(-group, 0) == 0;
}

}  // namespace

namespace ChildGroups {

bool beginStart() noexcept {
    startsUnderWay.fetch_add(1);
    if (!stopping.load()) return true;
    startsUnderWay.fetch_sub(1);
    return false;
}

void cancelStart() noexcept {
    startsUnderWay.fetch_sub(1);
}

void add(pid_t group) noexcept {
    for (auto& slot : slots) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, group)) break;
    }
    startsUnderWay.fetch_sub(1);
}

void remove(pid_t group) noexcept {
    if (group <= 0) return;
    for (auto& slot : slots) {
        pid_t expected = group;
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

void stopAll(int graceMs) noexcept {
    // A thread between its fork and add() has a child not yet in a slot;
    // a fork takes far less than this.
    stopping.store(true);
    for (int waited = 0; startsUnderWay.load() > 0 && waited < 2000; waited += 5) sleepMs(5);
    bool any = false;
    for (auto& slot : slots) {
        pid_t group = slot.load();
        if (group > 0 && ::kill(-group, SIGTERM) == 0) any = true;
    }
    if (!any) return;
    for (int waited = 0; waited < graceMs; waited += 20) {
        bool running = false;
        for (auto& slot : slots) {
            pid_t group = slot.load();
            if (group > 0 && groupRunning(group)) running = true;
        }
        if (!running) return;
        sleepMs(20);
    }
    for (auto& slot : slots) {
        pid_t group = slot.load();
        if (group > 0) ::kill(-group, SIGKILL);
    }
}

}  // namespace ChildGroups
