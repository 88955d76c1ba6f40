// The numbers the privileged helpers take from their callers.
#include "Decimal.h"

#include <gtest/gtest.h>

using kilngate::parseDecimal;

// The limit itself is accepted: 99 passes with limit 99 and 100 does not. Leading zeros are
// allowed but count towards the ten digits, so "00000000001" fails although its value is 1. Signs,
// blanks and trailing characters are refused, not skipped.
TEST(Decimal, OnlyBoundedPlainDigits) {
    struct Case {
        const char* text;
        unsigned long long max;
        bool ok;
        unsigned long long value;
    } cases[] = {
        {"0", 1000, true, 0},
        {"99", 99, true, 99},
        {"100", 99, false, 0},
        {"0042", 1000, true, 42},
        {"2147483647", 0x7FFFFFFF, true, 2147483647},
        {"2147483648", 0x7FFFFFFF, false, 0},
        {"4294967294", 0xFFFFFFFEull, true, 4294967294ull},
        {"4294967295", 0xFFFFFFFEull, false, 0},  // the "unchanged" uid
        {"9999999999", ~0ull, true, 9999999999ull},
        {"00000000001", ~0ull, false, 0},        // more than ten digits
        {"", 1000, false, 0},
        {"-1", 1000, false, 0},
        {"+1", 1000, false, 0},
        {" 1", 1000, false, 0},
        {"1 ", 1000, false, 0},
        {"1x", 1000, false, 0},
        {"0x10", 1000, false, 0},
    };
    for (const Case& c : cases) {
        // A failed parse must leave the caller's variable alone, so 7 has to survive each refused
        // row.
        unsigned long long value = 7;
        EXPECT_EQ(parseDecimal(c.text, c.max, value), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(value, c.ok ? c.value : 7) << '"' << c.text << '"';
    }
    // A null text is refused like an empty one, without being read.
    unsigned long long value = 7;
    EXPECT_FALSE(parseDecimal(nullptr, 1000, value));
}
