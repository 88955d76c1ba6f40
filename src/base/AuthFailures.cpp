/*
 * Remembers per peer address how often password checks failed, when the last failure was and when
 * the next check may run. A caller runs waitForTurn before a check and failed after a wrong
 * password; the turn that failed stores is the one a later waitForTurn reads. Both work on the
 * shared map under the lock but sleep after releasing it, so one delayed address does not hold up
 * the others.
 */
#include "base/AuthFailures.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/Log.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Record {
    int failures = 0;
    Clock::time_point last;
    // A new record holds the clock's epoch here, so the first failure's turn replaces it.
    Clock::time_point nextTurn;
};

// Addresses beyond this are pruned of the ones whose failures are forgotten.
constexpr size_t pruneAbove = 4096;

std::mutex lock;
std::unordered_map<std::string, Record> records;  // guarded by lock

bool forgotten(const Record& record, Clock::time_point now) {
    return now - record.last > std::chrono::seconds(AuthFailures::forgetAfterSeconds);
}

void prune(Clock::time_point now) {
    for (auto it = records.begin(); it != records.end();) {
        if (forgotten(it->second, now)) it = records.erase(it);
        else ++it;
    }
    // Still too many (a flood of addresses): keep only those still waiting.
    if (records.size() > pruneAbove) {
        for (auto it = records.begin(); it != records.end();) {
            if (it->second.nextTurn <= now) it = records.erase(it);
            else ++it;
        }
    }
}

// A user ID as the log shows it: one line, no quote to end the field early.
std::string shownUser(std::string_view user) {
    std::string shown;
    for (unsigned char c : user.substr(0, 64)) shown += (c < 32 || c >= 127 || c == '"' || c == '\\') ? '?' : char(c);
    if (user.size() > 64) shown += "...";
    return shown;
}

}  // namespace

// The factor doubles per failure: with a base of 500, failure 4 gives 8 * 500 = 4000 ms. The shift
// stops at 5, so a large count cannot overflow it.
long long AuthFailures::delayMs(int failures, int baseDelayMs) {
    if (failures < 1 || baseDelayMs <= 0) return 0;
    long long factor = 1LL << std::min(failures - 1, 5);
    return std::min<long long>(factor, maxFactor) * baseDelayMs;
}

void AuthFailures::waitForTurn(const std::string& address, int baseDelayMs) {
    Clock::time_point until;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto found = records.find(address);
        if (found == records.end()) return;
        until = found->second.nextTurn;
    }
    // maxFactor is passed as a failure count, high enough to reach the full factor: a base of 100
    // caps the wait at 3200 ms, even when the stored turn came from a larger base.
    Clock::time_point latest = Clock::now() + std::chrono::milliseconds(delayMs(maxFactor, baseDelayMs));
    std::this_thread::sleep_until(std::min(until, latest));
}

void AuthFailures::failed(const std::string& address, std::string_view what, std::string_view user,
                          int connectionFailures, int baseDelayMs) {
    long long delay;
    int addressFailures;
    {
        std::lock_guard<std::mutex> guard(lock);
        Clock::time_point now = Clock::now();
        // Pruning must come before the lookup below, as it could erase the very record that the
        // reference points to.
        if (records.size() > pruneAbove) prune(now);
        Record& record = records[address];
        if (record.failures > 0 && forgotten(record, now)) record.failures = 0;
        addressFailures = ++record.failures;
        record.last = now;
        // The worse count decides: address 3, connection 1 and base 100 give 400 ms.
        delay = delayMs(std::max(addressFailures, connectionFailures), baseDelayMs);
        // A parallel failure may already have set a later turn, which must not move forward.
        record.nextTurn = std::max(record.nextTurn, now + std::chrono::milliseconds(delay));
    }
    std::string line = "authentication failure from " + address + ": " + std::string(what);
    if (!user.empty()) line += " user \"" + shownUser(user) + "\"";
    line += " (failure " + std::to_string(connectionFailures) + " of the connection, " +
            std::to_string(addressFailures) + " of the address)";
    Log::write(1, line);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
}

void AuthFailures::reset() {
    std::lock_guard<std::mutex> guard(lock);
    records.clear();
}
