/*
 * Compares three time formats with fixed texts for known moments, and with the clock or a digit
 * pattern for the current time. The fixture sets the time zone to UTC before each test, so the
 * moments built here and the formatted local times agree.
 */
#include "base/TimeFormat.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

class TimeFormatTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without a fixed zone the expected hours would depend on the machine; tzset makes the C
        // library take up the new value.
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// True when `text` has a digit wherever `pattern` has '9' and the same character elsewhere.
bool matchesPattern(const std::string& text, const std::string& pattern) {
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        bool ok = pattern[i] == '9' ? (text[i] >= '0' && text[i] <= '9') : text[i] == pattern[i];
        if (!ok) return false;
    }
    return true;
}

time_t utc(int year, int month, int day, int hour, int minute, int second) {
    // tm counts years from 1900 and months from 0, so March 2026 becomes 126 and 2. timegm reads
    // the fields as UTC, whatever TZ says.
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

}  // namespace

TEST_F(TimeFormatTest, FormatsGivenTimesWithPaddedFields) {
    // Month, day, hour, minute and second are all single digits, so a missing leading zero would
    // show.
    const time_t when = utc(2026, 3, 7, 9, 5, 3);
    EXPECT_EQ(formatDateTime(when), "2026-03-07 09:05");
    EXPECT_EQ(formatTimestamp(when), "20260307 09:05:03");
    EXPECT_EQ(formatCompactTime(when), "20260307090503");
    EXPECT_EQ(formatTimestamp(utc(1999, 12, 31, 23, 59, 59)), "19991231 23:59:59");
}

TEST_F(TimeFormatTest, ZeroMeansNow) {
    // Taken twice around the call, so a second boundary cannot make it flaky.
    std::string before = formatTimestamp(time(nullptr));
    // Zero stands for the current time, so the start of the epoch cannot be formatted this way.
    std::string now = formatTimestamp(0);
    std::string after = formatTimestamp(time(nullptr));
    EXPECT_TRUE(now == before || now == after) << now;

    std::string compact = formatCompactTime(0);
    // Only the shape is checked here, 14 digits without separators, because the moment itself is
    // not known.
    EXPECT_TRUE(matchesPattern(compact, "99999999999999")) << compact;
    EXPECT_TRUE(matchesPattern(formatDateTime(), "9999-99-99 99:99")) << formatDateTime();
}
