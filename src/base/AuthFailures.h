// AuthFailures: what a failed password check costs the client, the same for
// command logins and the configuration editor. Each failure is logged in a
// form a log watcher can match (the address first, so that a user ID cannot
// forge it) and delays the answer: the delay doubles with the failures of the
// connection or of its peer address, whichever has more, from the base delay
// up to maxFactor times it. While an address still pays for a failure, its
// next check (on any connection) waits for its turn, so parallel connections
// gain nothing. An address's failures are forgotten after a quiet time.
//
// Thread safety: the per-address memory has its own lock; the waits happen
// outside it.
#pragma once

#include <string>
#include <string_view>

namespace AuthFailures {

inline constexpr int maxFactor = 32;
inline constexpr int forgetAfterSeconds = 15 * 60;

// Waits until `address` may have its next password checked (at most the
// longest delay for `baseDelayMs`).
void waitForTurn(const std::string& address, int baseDelayMs);

// Records and logs one failed check of `what` ("login", "editor") for
// `user` (may be empty) from `address`, then sleeps the failure's delay.
// `connectionFailures` counts the failures of the caller's connection,
// this one included.
void failed(const std::string& address, std::string_view what, std::string_view user, int connectionFailures,
            int baseDelayMs);

// The delay of the n-th failure (n >= 1) in milliseconds.
long long delayMs(int failures, int baseDelayMs);

// Forgets every address (for tests).
void reset();

}  // namespace AuthFailures
