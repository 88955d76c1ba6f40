/*
 * Tests the functions that take a received command line apart and those that build reply lines. A
 * line is cut at its first line end, checked for control characters and split into a bounded
 * number of words, and path arguments are decoded before they are searched for parent components.
 * Replies go the other way: text is formatted, cut to one line and to a maximum length, and put
 * behind its code. The functions are called directly, mostly from tables, and no state passes
 * between the tests.
 */
#include "protocol/CommandLine.h"

#include "base/NameCodes.h"

#include <gtest/gtest.h>

#include <cstdarg>

using namespace protocol;

namespace {

struct CutCase {
    std::string input;
    std::string expected;
};

TEST(CommandLine, CutsAtFirstLineEndOrNul) {
    // The string with the NUL is built with its length of 5, since without it the constructor
    // would stop at the NUL and the case would test nothing.
    const CutCase cases[] = {
        {"noop", "noop"},
        {"noop\r", "noop"},
        {"noop\n", "noop"},
        {std::string("no\0op", 5), "no"},
        {"a\rb\nc", "a"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cutLine(c.input), c.expected) << c.input;
}

// The limit lies below the blank: 0x1f and tab are refused, while 0x7f passes.
TEST(CommandLine, ControlCharacters) {
    EXPECT_FALSE(hasControlCharacters("login alice pw"));
    EXPECT_FALSE(hasControlCharacters("del\x7f"));
    EXPECT_TRUE(hasControlCharacters("noop\targ"));
    EXPECT_TRUE(hasControlCharacters("\x01"));
    EXPECT_TRUE(hasControlCharacters("x\x1f"));
}

TEST(CommandLine, SplitsIntoAtMostSixWords) {
    struct Case {
        std::string line;
        int count;
        std::vector<std::string> words;
    } cases[] = {
        {"", 0, {}},
        {"    ", 0, {}},
        {"noop", 1, {"noop"}},
        {"   mkdir  a   b c ", 4, {"mkdir", "a", "b", "c"}},
        {"c 1 2 3 4 5 6 7", 6, {"c", "1", "2", "3", "4", "5"}},
    };
    // Words after the sixth are dropped, not joined to the last one, and the count stays at 6. The
    // argument count leaves out the command itself and is 0, not -1, for an empty line.
    for (const auto& c : cases) {
        CommandWords w = splitWords(c.line);
        EXPECT_EQ(w.count, c.count) << c.line;
        EXPECT_EQ(w.argumentCount(), c.count > 0 ? c.count - 1 : 0);
        for (size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(w.word[i], c.words[i]) << c.line;
    }
}

TEST(CommandLine, LongWordIsCut) {
    std::string longWord(3000, 'x');
    CommandWords w = splitWords("put " + longWord + " y");
    ASSERT_EQ(w.count, 3);
    EXPECT_EQ(w.word[1].size(), static_cast<size_t>(maxWordLength));
    // The rest of the cut word is thrown away up to the next blank. Were it carried over, it would
    // become word 2 and push "y" back.
    EXPECT_EQ(w.word[2], "y");
}

TEST(CommandLine, ParentComponents) {
    struct Case {
        std::string path;
        bool parent;
    } cases[] = {
        {"..", true},        {"../x", true},     {"a/..", true},    {"a/../b", true},
        {"/..", true},       {"...", false},     {"a..", false},    {"..a", false},
        {"a/..b/c", false},  {"a/b..", false},   {"", false},       {".", false},
        {"a/./b", false},    {"x/.../y", false},
    };
    // Only a whole component between slashes counts, so "a..", "..a" and "..." are ordinary names.
    for (const auto& c : cases) EXPECT_EQ(hasParentComponent(c.path), c.parent) << c.path;
    // Escapes are checked after decoding, so they cannot hide a "..".
    EXPECT_TRUE(hasParentComponent(kiln::decodeArgument("a%2F%2E%2E%2Fb", 4, false)));
    // The level passed to decodeArgument decides which escape is undone: percent codes at 4,
    // backslashes at 1.
    EXPECT_TRUE(hasParentComponent(kiln::decodeArgument("\\.\\./etc", 1, false)));
}

TEST(CommandLine, HTTPRequestLines) {
    struct Case {
        std::string line;
        bool http;
    } cases[] = {
        {"GET / HTTP/1.1", true},
        {"POST /config/options.html HTTP/1.1", true},
        {"HEAD /status.html?interval=10 HTTP/1.0", true},
        {"OPTIONS * HTTP/1.1", true},
        {"  GET  /x  HTTP/1.1", true},
        {"get / HTTP/1.1", false},
        {"GET /", false},
        {"GET / HTTP/1.1 more", false},
        {"GET / http/1.1", false},
        {"login GET HTTP/1.1", false},
        {"putFile a HTTP/1.0", false},
        {"Host: 127.0.0.1:12411", false},
        {"", false},
    };
    // A request needs exactly three words: a method in capitals, a target and a version that
    // starts with HTTP/ in capitals. "putFile a HTTP/1.0" has the right shape but fails on its
    // first word.
    for (const auto& c : cases) EXPECT_EQ(looksLikeHTTPRequest(c.line), c.http) << c.line;
}

TEST(CommandLine, Numbers) {
    struct Case {
        std::string text;
        bool ok;
        int value;
    } cases[] = {
        {"0", true, 0},          {"42", true, 42},      {"-7", true, -7},
        {"+3", true, 3},         {"", false, 0},        {"-", false, 0},
        {"8x", false, 0},        {"x8", false, 0},      {"2147483647", true, 2147483647},
        {"2147483648", false, 0}, {"-2147483648", true, -2147483647 - 1},
        {"99999999999999", false, 0},
    };
    for (const auto& c : cases) {
        // A start value that no case expects, so that a write on failure shows up. The lowest int
        // is spelt -2147483647 - 1 in the table because the literal 2147483648 does not fit an
        // int.
        int value = 12345;
        EXPECT_EQ(parseNumber(c.text, value), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : 12345) << c.text;  // untouched on failure
    }
}

// formatReplyText takes a va_list, so this wrapper gives the tests a way to call it with plain
// arguments.
std::string format(const char* f, ...) {
    va_list args;
    va_start(args, f);
    std::string s = formatReplyText(f, args);
    va_end(args);
    return s;
}

TEST(CommandLine, ReplyLinesAreOneLine) {
    // The blank after the code stays even without text, and clients can match on "OK ".
    EXPECT_EQ(replyLine("OK", ""), "OK \n");
    EXPECT_EQ(replyLine("ERR", "unknown command"), "ERR unknown command\n");
    EXPECT_EQ(replyLine("HINT", "first\nsecond"), "HINT first\n");
    EXPECT_EQ(format("%s %d", "maxCopies", 3), "maxCopies 3");
    EXPECT_EQ(format("%s", "a\nb"), "a");
    std::string huge(10000, 'y');
    EXPECT_EQ(format("%s", huge.c_str()).size(), static_cast<size_t>(maxReplyText));
    // The length is the code of 4, a blank, the text cut to its maximum and the line end.
    EXPECT_EQ(replyLine("INFO", huge).size(), 4 + 1 + static_cast<size_t>(maxReplyText) + 1);
}

TEST(CommandLine, SameWordIgnoresCase) {
    EXPECT_TRUE(sameWord("NOOP", "noop"));
    EXPECT_TRUE(sameWord("putFileStart", "PUTFILESTART"));
    EXPECT_FALSE(sameWord("noop", "noops"));
    EXPECT_FALSE(sameWord("a", "b"));
}

}  // namespace
