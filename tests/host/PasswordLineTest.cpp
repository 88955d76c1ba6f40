/*
 * Checks reading a password from a stream and choosing the account tool from the name the program
 * was started under. Passwords are read from in-memory streams, so no terminal is needed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "host/AccountTool.h"

namespace {

// An empty line is a valid read with an empty password, while end of input before any character
// gives no value. A last line without a line end still counts.
TEST(PasswordLine, KeepsAtMostEighteenCharactersOfALine) {
    struct Case {
        const char* input;
        bool read;
        const char* password;
    } cases[] = {
        {"secret\n", true, "secret"},
        {"\n", true, ""},
        {"with blank\nsecond line\n", true, "with blank"},
        {"abcdefghijklmnopq\n", true, "abcdefghijklmnopq"},    // 17
        {"abcdefghijklmnopqr\n", true, "abcdefghijklmnopqr"},  // 18 and the line end
        {"abcdefghijklmnopqrs\n", true, "abcdefghijklmnopqr"},  // 19: the 19th is dropped
        {"abcdefghijklmnopqrstuvwxyz\n", true, "abcdefghijklmnopqr"},
        {"no line end", true, "no line end"},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        size_t length = std::strlen(c.input);
        // fmemopen may refuse a length of zero, so the empty case reads /dev/null, which is at its
        // end at once.
        FILE* input = length > 0 ? ::fmemopen(const_cast<char*>(c.input), length, "r") : ::fopen("/dev/null", "r");
        ASSERT_NE(input, nullptr);
        auto password = readPasswordLine(input);
        std::fclose(input);
        ASSERT_EQ(password.has_value(), c.read) << c.input;
        if (password) {
            EXPECT_EQ(*password, c.password) << c.input;
        }
    }
}

// The match is case-sensitive and on the end only: "./myZuvozozarur" is accepted, "Zuvozozarur.sh"
// is not.
TEST(PasswordLine, ToolIsChosenByTheEndOfArgumentZero) {
    struct Case {
        const char* argv0;
        AccountTool tool;
    } cases[] = {
        {"Zoduzedode", AccountTool::SetPassword},
        {"/usr/sbin/Zoduzedode", AccountTool::SetPassword},
        {"./myZuvozozarur", AccountTool::AddAccount},
        {"Zuvozozarur.sh", AccountTool::None},
        {"zoduzedode", AccountTool::None},
        {"kilnserver", AccountTool::None},
        {"", AccountTool::None},
    };
    for (const Case& c : cases) EXPECT_EQ(accountToolFor(c.argv0), c.tool) << c.argv0;
}

}  // namespace
