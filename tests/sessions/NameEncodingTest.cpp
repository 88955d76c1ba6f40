#include "protocol/NameEncoding.h"

#include <gtest/gtest.h>

#include "protocol/CommandLine.h"

namespace {

struct Case {
    const char* in;
    const char* out;
};

TEST(NameEncoding, EncodesEverythingButPrintableAscii) {
    const Case cases[] = {
        {"plain.txt", "plain.txt"},
        {"a b.mp3", "a%20b.mp3"},
        {"100%", "100%25"},
        {"tab\there", "tab%09here"},
        {"line\nend", "line%0Aend"},
        {"del\x7f", "del%7F"},
        {"~!\"#", "~!\"#"},
        {"\xC3\xA9t\xC3\xA9", "%E9t%E9"},        // two-byte sequences give their code point
        {"\xE4\xB8\xAD", "%u4E2D"},               // three-byte sequences too
        {"\xE6\x96\x87", "%u6587"},
        {"\xE0\xA4\x85", "%u0905"},
        {"\xE0\x80\x80", "%E0%80%80"},            // overlong forms stay bytes
        {"\xED\xA0\x80", "%ED%A0%80"},            // so do surrogates
        {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},    // beyond what "%u" can say
        {"\xC1\xBF", "%C1%BF"},                   // overlong lead bytes stay bytes
        {"\xC3", "%C3"},                          // a sequence cut short
        {"\xC3z", "%C3z"},
        {"\xFF\xFE", "%FF%FE"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(protocol::encodeName(c.in), c.out) << c.in;
}

TEST(NameEncoding, LevelFourDecodingReadsTheNameBack) {
    for (const char* name : {"a b.mp3", "100% sure", "\xC3\xA9t\xC3\xA9", "\xE4\xB8\xAD\xE6\x96\x87", "\xE0\xA4\x85", "x\x01y"}) {
        EXPECT_EQ(protocol::decodePercent(protocol::encodeName(name), true), name) << name;
    }
}

}  // namespace
