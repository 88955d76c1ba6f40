#include <gtest/gtest.h>

#include "base/Exception.h"
#include "store/SafeNames.h"

namespace {

TEST(SessionDirName, ReplacesSeparatorsAndCutsLongNames) {
    struct Case {
        std::string user, session, expected;
    };
    const std::string long70(70, 'u');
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
    EXPECT_EQ(sessionDirPrefix("x-y"), "x_y-");
}

TEST(CheckSessionName, RefusesEscapesAndBadBytes) {
    struct Case {
        std::string name;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"a.txt", nullptr},
        {"a/b/c.txt", nullptr},
        {"/a//b/", nullptr},
        {"..a/b..", nullptr},
        {"caf\xC3\xA9/\xE4\xB8\xAD.txt", nullptr},
        {"..", "file name contains /../"},
        {"a/../b", "file name contains /../"},
        {"a/..", "file name contains /../"},
        {"../x", "file name contains /../"},
        {"", "invalid file name"},
        {"/", "invalid file name"},
        {"a/./b", "invalid file name"},
        {"a\nb", "invalid file name"},
        {"a\x7f", "invalid file name"},
        {std::string("a\0b", 3), "invalid file name"},
        {"\xC0\xAE\xC0\xAE/x", "invalid file name"},      // overlong "."
        {"\xE0\x80\xAF", "invalid file name"},            // overlong "/"
        {"\xED\xA0\x80", "invalid file name"},            // surrogate
        {"\xFF", "invalid file name"},
        {"\xC3", "invalid file name"},                    // cut sequence
    };
    for (const Case& c : cases) {
        if (c.error == nullptr) {
            EXPECT_NO_THROW(checkSessionName(c.name)) << c.name;
        } else {
            try {
                checkSessionName(c.name);
                ADD_FAILURE() << "accepted " << c.name;
            } catch (const Exception& e) {
                EXPECT_EQ(e.message(), c.error) << c.name;
            }
        }
    }
}

TEST(SafeNames, ProjectNamesAndUserComponents) {
    struct Case {
        std::string name;
        bool safe;
    };
    const Case projects[] = {{"cd1", true}, {"my project", true}, {"a..b", true}, {"", false},   {".", false},
                             {"..", false}, {"a/b", false},       {"/etc", false}, {"x\ny", false}, {"\xC0\xAF", false}};
    for (const Case& c : projects) EXPECT_EQ(isSafeProjectName(c.name), c.safe) << c.name;

    EXPECT_EQ(safePathComponent("anna"), "anna");
    EXPECT_EQ(safePathComponent("../x"), ".._x");
    EXPECT_EQ(safePathComponent(".."), "__");
    EXPECT_EQ(safePathComponent(""), "_");
    EXPECT_EQ(safePathComponent("a\tb/c"), "a_b_c");
}

TEST(SafeNames, JoinPathRemovesTrailingSlashes) {
    EXPECT_EQ(joinPath("/spool", "a/"), "/spool/a");
    EXPECT_EQ(joinPath("/spool/", "a"), "/spool//a");
    EXPECT_EQ(stripTrailingSlashes("/spool///"), "/spool");
    EXPECT_EQ(stripTrailingSlashes("/"), "/");
}

}  // namespace
