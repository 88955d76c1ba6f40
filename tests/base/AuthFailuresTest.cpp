#include "base/AuthFailures.h"

#include <gtest/gtest.h>

#include <chrono>

TEST(AuthFailures, DelayDoublesFromTheBaseUpToItsCap) {
    struct Case {
        int failures;
        int base;
        long long expected;
    };
    const Case cases[] = {
        {0, 1000, 0},     {1, 1000, 1000},  {2, 1000, 2000},  {3, 1000, 4000},   {5, 1000, 16000},
        {6, 1000, 32000}, {7, 1000, 32000}, {1000, 1000, 32000}, {3, 0, 0},       {4, 60000, 480000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AuthFailures::delayMs(c.failures, c.base), c.expected) << c.failures << " x " << c.base;
}

TEST(AuthFailures, AnAddressWaitsForItsTurnAndOthersDoNot) {
    using Clock = std::chrono::steady_clock;
    AuthFailures::reset();
    // A failure of one connection pays its delay at once...
    auto start = Clock::now();
    AuthFailures::failed("192.0.2.1", "login", "eve", 1, 50);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
    // ...the address's second costs twice the base, even on a new connection.
    start = Clock::now();
    AuthFailures::failed("192.0.2.1", "login", "eve", 1, 50);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
    // Another address has no turn to wait for.
    start = Clock::now();
    AuthFailures::waitForTurn("192.0.2.2", 50);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(50));
    AuthFailures::reset();
}
