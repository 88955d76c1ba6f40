#include "recording/ChildGroups.h"

#include <signal.h>
#include <time.h>

#include <atomic>

namespace {

// More children than this at once would be far beyond any writer count; a
// child that finds no slot is merely not stopped at termination.
constexpr int slotCount = 1024;
std::atomic<pid_t> slots[slotCount];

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

void add(pid_t group) noexcept {
    for (auto& slot : slots) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, group)) return;
    }
}

void remove(pid_t group) noexcept {
    if (group <= 0) return;
    for (auto& slot : slots) {
        pid_t expected = group;
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

void stopAll(int graceMs) noexcept {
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
