// How the privileged helpers read the root configuration file: the same line
// syntax as the server's own reader, and the server user it names.
#include "ServerUser.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using kilngate::readServerUser;
using kilngate::splitConfigLine;

// Blanks and equals signs between name and value count as one separator, however many there are,
// so "user = = kilnserve" gives "kilnserve". Blanks inside the value stay, those at its end go,
// the "\r" of a DOS line end included. A "#" starts a comment only in the first column; after
// blanks it is read as a name.
TEST(ConfigLine, SplitsNameAndValue) {
    struct Case {
        const char* line;
        bool any;
        const char* name;
        const char* value;
    } cases[] = {
        {"user kilnserve", true, "user", "kilnserve"},
        {"user=kilnserve", true, "user", "kilnserve"},
        {"user = = kilnserve  \t", true, "user", "kilnserve"},
        {"\t  user\tname with blanks \n", true, "user", "name with blanks"},
        {"user", true, "user", ""},
        {"# user root", false, "", ""},
        {"  # user root", true, "#", "user root"},
        {"", false, "", ""},
        {"   \t", false, "", ""},
        {"user nobody\r\n", true, "user", "nobody"},
    };
    for (const auto& c : cases) {
        // Preset to non-empty text, so the rows without a setting prove that both outputs are
        // cleared.
        std::string name = "x", value = "y";
        EXPECT_EQ(splitConfigLine(c.line, name, value), c.any) << c.line;
        EXPECT_EQ(name, c.name) << c.line;
        EXPECT_EQ(value, c.value) << c.line;
    }
}

class ServerUserFile : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/kiln-serveruser-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/config-root";
    }
    // The file goes first, since rmdir removes only an empty directory. In tests that wrote no
    // file the unlink fails without harm.
    void TearDown() override {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    // The mode is set by chmod afterwards because the umask would narrow the one given at
    // creation: 0666 under umask 022 would become 0644.
    void write(const std::string& text, mode_t mode = 0644) {
        FILE* f = std::fopen(path_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
        chmod(path_.c_str(), mode);
    }
    std::string dir_, path_;
};

// The upper-case USER line is a valid setting too, so "nobody" wins by standing last. The uid is
// the one Debian gives that account.
TEST_F(ServerUserFile, LastUserLineWinsAndNamesAreLookedUp) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the file must be owned by root";
    write("# comment\nUSER daemon\ngroup nogroup\nuser=nobody\n");
    auto user = readServerUser(path_.c_str());
    EXPECT_EQ(user.name, "nobody");
    ASSERT_TRUE(user.uid.has_value());
    EXPECT_EQ(*user.uid, 65534u);
}

TEST_F(ServerUserFile, MissingFileMeansTheDefaultUser) {
    auto user = readServerUser((dir_ + "/absent").c_str());
    EXPECT_EQ(user.name, "kilnserve");
}

// Two separate causes: a name without an account, then a known name in a file that everybody may
// write. The second must also give a text saying what is wrong.
TEST_F(ServerUserFile, UnknownUserOrUntrustedFileGivesNoUid) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the file must be owned by root";
    write("user no-such-user-here\n");
    EXPECT_FALSE(readServerUser(path_.c_str()).uid.has_value());
    write("user nobody\n", 0666);
    auto user = readServerUser(path_.c_str());
    EXPECT_FALSE(user.uid.has_value());
    EXPECT_FALSE(user.problem.empty());
}
