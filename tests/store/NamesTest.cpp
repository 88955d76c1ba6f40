/*
 * Checks how names sent by a client become names on disk. There are two approaches: session
 * directories and path components are rewritten until they fit, while file names and project names
 * that break the rules are refused. Both are tried with separators, dots, control characters and
 * damaged UTF-8, since any of these could lead out of the directory meant for the session. The
 * last test covers the joining of paths.
 */
#include <gtest/gtest.h>

#include "base/Exception.h"
#include "base/Paths.h"
#include "store/SafeNames.h"

namespace {

TEST(SessionDirName, ReplacesSeparatorsAndCutsLongNames) {
    struct Case {
        std::string user, session, expected;
    };
    const std::string long70(70, 'u');
    // The dash between user and session must stay the only one, so dashes inside either part
    // become underscores. The limit is 64 characters: a user of 70 is cut to 63 to leave room for
    // the dash, and after "anna-" 59 characters of the session remain.
    const Case cases[] = {
        {"anna", "my-cd", "anna-my_cd"},
        {"x-y", "a/b", "x_y-a_b"},
        {":guest", "0007", ":guest-0007"},
        {"anna", "..", "anna-.."},
        {"anna", "../../etc", "anna-.._.._etc"},
        {"a\nb", "c\td", "a_b-c_d"},
        {"", "", "-"},
        {long70, "s", std::string(63, 'u') + "-"},
        {"anna", std::string(80, 's'), "anna-" + std::string(59, 's')},
    };
    for (const Case& c : cases) {
        std::string name = sessionDirName(c.user, c.session);
        EXPECT_EQ(name, c.expected) << c.user << " / " << c.session;
        EXPECT_EQ(name.find('/'), std::string::npos);
        EXPECT_LE(name.size(), 64u);
    }
    // Ends with the dash, so the prefix of user x does not match the directories of user x-y.
    EXPECT_EQ(sessionDirPrefix("x-y"), "x_y-");
}

TEST(CheckSessionName, RefusesEscapesAndBadBytes) {
    struct Case {
        std::string name;
        const char* utf8Error;   // with UTF-8 names; nullptr: accepted
        const char* bytesError;  // with names as bytes
    };
    const char* dots = "file name contains /../";
    const char* bad = "invalid file name";
    // Only a whole component of two dots is an escape; "..a" and "b.." are ordinary names. Empty
    // components are allowed between others, but a name of nothing else is not. The name with a
    // zero byte needs its length, or it would end after the a.
    const Case cases[] = {
        {"a.txt", nullptr, nullptr},
        {"a/b/c.txt", nullptr, nullptr},
        {"/a//b/", nullptr, nullptr},
        {"..a/b..", nullptr, nullptr},
        {"caf\xC3\xA9/\xE4\xB8\xAD.txt", nullptr, nullptr},
        {"..", dots, dots},
        {"a/../b", dots, dots},
        {"a/..", dots, dots},
        {"../x", dots, dots},
        {"", bad, bad},
        {"/", bad, bad},
        {"a/./b", bad, bad},
        {"a\nb", bad, bad},
        {"a\x7f", bad, bad},
        {std::string("a\0b", 3), bad, bad},
        // Not UTF-8, but plain Latin-1 names where names are bytes.
        {"caf\xE9.txt", bad, nullptr},
        {"\xC0\xAE\xC0\xAE/x", bad, nullptr},  // overlong "."
        {"\xE0\x80\xAF", bad, nullptr},         // overlong "/"
        {"\xED\xA0\x80", bad, nullptr},         // surrogate
        {"\xFF", bad, nullptr},
        {"\xC3", bad, nullptr},                   // cut sequence
    };
    for (const Case& c : cases) {
        // Every name runs in both modes. Dots and control characters are refused in either; the
        // two differ just where the bytes are not valid UTF-8.
        for (bool utf8 : {true, false}) {
            const char* error = utf8 ? c.utf8Error : c.bytesError;
            if (error == nullptr) {
                EXPECT_NO_THROW(checkSessionName(c.name, utf8)) << c.name << " utf8=" << utf8;
            } else {
                try {
                    checkSessionName(c.name, utf8);
                    ADD_FAILURE() << "accepted " << c.name << " utf8=" << utf8;
                } catch (const Exception& e) {
                    EXPECT_EQ(e.message(), error) << c.name << " utf8=" << utf8;
                }
            }
        }
    }
}

TEST(SafeNames, ProjectNamesAndUserComponents) {
    struct Case {
        std::string name;
        bool safe;
    };
    // A project name is a single component, so a slash is refused here though checkSessionName
    // accepts it.
    const Case projects[] = {{"cd1", true}, {"my project", true}, {"a..b", true}, {"", false},   {".", false},
                             {"..", false}, {"a/b", false},       {"/etc", false}, {"x\ny", false}, {"\xC0\xAF", false}};
    for (const Case& c : projects) EXPECT_EQ(isSafeProjectName(c.name, true), c.safe) << c.name;
    // Names as bytes: only the UTF-8 form may differ.
    EXPECT_TRUE(isSafeProjectName("\xC0\xAF", false));
    EXPECT_TRUE(isSafeProjectName("caf\xE9", false));
    EXPECT_FALSE(isSafeProjectName("a/\xE9", false));
    EXPECT_FALSE(isSafeProjectName("x\ny", false));

    // Rewrites instead of refusing: a name of two dots becomes "__", and an empty one "_", so the
    // result is always usable as a component. In "../x" replacing the slash is enough.
    EXPECT_EQ(safePathComponent("anna"), "anna");
    EXPECT_EQ(safePathComponent("../x"), ".._x");
    EXPECT_EQ(safePathComponent(".."), "__");
    EXPECT_EQ(safePathComponent(""), "_");
    EXPECT_EQ(safePathComponent("a\tb/c"), "a_b_c");
}

TEST(SafeNames, JoinPathRemovesTrailingSlashes) {
    // Slashes are removed from the end of the joined path, not from the base, so "/spool/" gives a
    // double slash. The root alone keeps its slash, as it would otherwise become empty.
    EXPECT_EQ(joinPath("/spool", "a/"), "/spool/a");
    EXPECT_EQ(joinPath("/spool/", "a"), "/spool//a");
    EXPECT_EQ(removeTrailingSlashes("/spool///"), "/spool");
    EXPECT_EQ(removeTrailingSlashes("/"), "/");
}

}  // namespace
