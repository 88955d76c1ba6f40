// The protocol's name and argument codes, as the daemon and the kiln client
// both use them: each direction's table, and the round trips between them.
#include "base/NameCodes.h"

#include <gtest/gtest.h>

#include <string>

using namespace kiln;

namespace {

struct Case {
    const char* input;
    const char* expected;
};

TEST(EncodeArgument, Table) {
    const Case cases[] = {
        {"plain.txt", "plain.txt"},
        {"a b", "a%20b"},
        {"100%", "100%25"},
        {"tab\there", "tab%09here"},
        {"caf\xC3\xA9", "caf%E9"},                   // U+00E9 as one code point
        {"\xE4\xB8\xAD", "%u4E2D"},                  // U+4E2D
        {"\xC2\xA0", "%A0"},                         // U+00A0
        {"\xE9t\xE9", "%E9t%E9"},                    // Latin-1 bytes, not UTF-8
        {"\xC3", "%C3"},                             // truncated sequence: the byte itself
        {"\xC0\xAF", "%C0%AF"},                      // overlong form: bytes
        {"\xED\xA0\x80", "%ED%A0%80"},               // surrogate: bytes
        {"\xF0\x9F\x98\x80", "_"},                   // beyond U+FFFF
        {"~!\"#$&'()*+,-./:;<=>?@[\\]^_`{|}", "~!\"#$&'()*+,-./:;<=>?@[\\]^_`{|}"},
        {"\x7F", "%7F"},
        {"", "%00"},
    };
    for (const auto& c : cases) EXPECT_EQ(encodeArgument(c.input), c.expected) << "input: " << c.input;
}

TEST(EncodeArgumentBytes, Table) {
    const Case cases[] = {
        {"plain", "plain"},
        {"a b%", "a%20b%25"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {"\xE4\xB8\xAD", "%E4%B8%AD"},
        {"\xE9", "%E9"},
        {"", "%00"},
    };
    for (const auto& c : cases) EXPECT_EQ(encodeArgumentBytes(c.input), c.expected) << "input: " << c.input;
    EXPECT_TRUE(hasNonAscii("caf\xC3\xA9"));
    EXPECT_FALSE(hasNonAscii("cafe ~%"));
}

TEST(DecodeName, Table) {
    const Case cases[] = {
        // encoded form, decoded UTF-8
        {"a%20b.mp3", "a b.mp3"},
        {"%E9", "\xC3\xA9"},
        {"%u4E2D", "\xE4\xB8\xAD"},
        {"%25", "%"},
        {"100%", "100%"},          // "%" at the end stays
        {"%4", "%4"},              // incomplete escape stays
        {"%zz1", "%zz1"},          // not hexadecimal
        {"%u12", "%u12"},          // short code point
        {"%u00e9x", "\xC3\xA9x"},  // lower-case digits
        {"plain", "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeName(c.input), c.expected) << "input: " << c.input;
}

TEST(Names, RoundTripOfUtf8Names) {
    for (const char* name : {"a b", "R\xC3\xA9sum\xC3\xA9 100%.txt", "\xE4\xB8\xAD\xE6\x96\x87", "x\x01y"})
        EXPECT_EQ(decodeName(encodeArgument(name)), name);
}

TEST(EncodeName, EncodesEverythingButPrintableAscii) {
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
    for (const Case& c : cases) EXPECT_EQ(encodeName(c.input), c.expected) << c.input;
}

TEST(EncodeName, LevelFourDecodingReadsTheNameBack) {
    for (const char* name : {"a b.mp3", "100% sure", "\xC3\xA9t\xC3\xA9", "\xE4\xB8\xAD\xE6\x96\x87", "\xE0\xA4\x85", "x\x01y"}) {
        EXPECT_EQ(decodePercent(encodeName(name), true), name) << name;
    }
}

struct DecodeCase {
    std::string input;
    bool utf8;
    std::string expected;
};

TEST(DecodePercent, Table) {
    const DecodeCase cases[] = {
        {"a%20b", false, "a b"},
        {"%41%62", false, "Ab"},
        {"%u00e9", false, "\xe9"},
        {"%u00e9", true, "\xc3\xa9"},
        {"%e9", false, "\xe9"},
        {"%e9", true, "\xc3\xa9"},
        {"%u20ac", false, "_"},              // beyond one byte without UTF-8
        {"%u20ac", true, "\xe2\x82\xac"},    // three-byte UTF-8
        {"%u07ff", true, "\xdf\xbf"},        // last two-byte value
        {"%00", false, "_"},
        {"%u0000", true, "_"},
        {"a%zzb", false, "a_zb"},            // "%" and the next character become "_"
        {"a%2Gb", false, "a_Gb"},
        {"a%uzzzzb", false, "a_zzzb"},       // "%", "u" and one more become "_"
        {"a%u12", false, "a_2"},
        {"abc%", false, "abc"},              // lone "%" at the end is dropped
        {"abc%u", false, "abc"},
        {"%4", false, "_"},
        {"%2E%2E", false, ".."},
        {"plain\\_text", false, "plain\\_text"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodePercent(c.input, c.utf8), c.expected) << c.input << " utf8=" << c.utf8;
}

TEST(DecodeBackslash, Table) {
    const Case cases[] = {
        {"my\\_file", "my file"},
        {"a\\\\b", "a\\b"},
        {"\\a\\b", "ab"},
        {"end\\", "end"},
        {"%20", "%20"},
        {"\\.\\.", ".."},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeBackslash(c.input), c.expected) << c.input;
}

TEST(DecodeArgument, FollowsProtocolLevel) {
    EXPECT_EQ(decodeArgument("a%20b", 3, false), "a%20b");
    EXPECT_EQ(decodeArgument("a%20b", 4, false), "a b");
    EXPECT_EQ(decodeArgument("a\\_b", 1, false), "a b");
    EXPECT_EQ(decodeArgument("a\\_b", 5, false), "a\\_b");
}

}  // namespace
