/*
 * Tests the account file behind Accounts by comparing whole file contents and exact error texts.
 * The fixture gives a test its own temporary directory and a path in it, but the file exists only
 * after write(); the missing-file test relies on that. The usual course is to write some text,
 * open Accounts on the path, look up or change accounts, and read the bytes back. A line has the
 * form id:hash:data, and a colon, line break or NUL inside a field is stored as an underscore, so
 * expected texts show the stored form, not the one handed in.
 */
#include "accounts/Accounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/Exception.h"

namespace {

class AccountsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() overwrites the X characters in place, so this must be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/kiln-accounts-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/accounts";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Replaces the whole content. The stream closes on return, so an Accounts call that follows
    // sees the complete text.
    void write(const std::string& text) {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << text;
    }
    // Gives an empty string for a missing file as well as for an empty one; a test that must tell
    // them apart has to ask the file system.
    std::string read() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Turns the outcome of a call into a text that can be compared. An exception of another type
    // passes through and fails the test.
    std::string thrownBy(const std::function<void()>& call) {
        try {
            call();
        } catch (const Exception& e) {
            return e.message();
        }
        return "(nothing thrown)";
    }

    std::string dir_;
    std::string path_;
};

TEST(AccountsHash, IsTraditionalDesCryptWithoutTheSalt) {
    // Known answers of the traditional crypt with salt "Zq": files written by
    // older installations must keep working.
    struct Case {
        const char* password;
        const char* hash;
    } cases[] = {
        {"secret", "T2XrZo5ab/Q"},
        {"", "Kghftg5a32U"},
        {"abcdefghijklmnopqrs", "K8pb9Xbj6rE"},
    };
    // Traditional crypt puts the two salt characters before 11 characters of hash; the expected
    // values are those 11 alone.
    for (const Case& c : cases) {
        EXPECT_EQ(Accounts::hashPassword(c.password), c.hash) << c.password;
    }
    // Only the first eight characters count in this scheme.
    EXPECT_EQ(Accounts::hashPassword("password1"), Accounts::hashPassword("password2"));
}

TEST_F(AccountsFile, FindsTheFirstLineOfAnIdWhereverItStands) {
    write("alice:AAAAAAAAAAA:alice@example.org\n"
          "no colon on this line\n"
          "bob:BBBBBBBBBBB:\n"
          "Bob:CCCCCCCCCCC:upper\n"
          "bob:DDDDDDDDDDD:second\n"
          "a_b:EEEEEEEEEEE:colon\n"
          "last:FFFFFFFFFFF:x");
    Accounts accounts(path_);
    // Covers the first of two equal ids, upper and lower case kept apart, a mere prefix ("ali"),
    // empty data, and a last line without line end. "a:b" finds "a_b" because the id is converted
    // before the search.
    struct Case {
        const char* id;
        bool found;
        const char* hash;
        const char* data;
    } cases[] = {
        {"alice", true, "AAAAAAAAAAA", "alice@example.org"},
        {"bob", true, "BBBBBBBBBBB", ""},
        {"Bob", true, "CCCCCCCCCCC", "upper"},
        {"BOB", false, "", ""},
        {"a:b", true, "EEEEEEEEEEE", "colon"},
        {"last", true, "FFFFFFFFFFF", "x"},
        {"no colon on this line", false, "", ""},
        {"ali", false, "", ""},
    };
    for (const Case& c : cases) {
        auto entry = accounts.getByID(c.id);
        ASSERT_EQ(entry.has_value(), c.found) << c.id;
        if (!entry) continue;
        EXPECT_EQ(entry->hash, c.hash) << c.id;
        EXPECT_EQ(entry->data, c.data) << c.id;
    }
}

TEST_F(AccountsFile, AnAccountWithoutHashCountsAsAbsent) {
    write("bob::data\n");
    Accounts accounts(path_);
    EXPECT_FALSE(accounts.getByID("bob").has_value());
    // The empty hash handed in equals the empty one stored, yet the answer must be the one for an
    // absent user and not success.
    EXPECT_EQ(thrownBy([&] { accounts.checkPassword("bob", ""); }), "Unknown user.");
}

TEST_F(AccountsFile, CheckPasswordTellsTheThreeOutcomes) {
    write("bob:" + Accounts::hashPassword("secret") + ":\n");
    Accounts accounts(path_);
    // checkPassword() takes the hash, not the plain password; hashing is the caller's part.
    EXPECT_NO_THROW(accounts.checkPassword("bob", Accounts::hashPassword("secret")));
    EXPECT_EQ(thrownBy([&] { accounts.checkPassword("bob", Accounts::hashPassword("other")); }),
              "Invalid password.");
    EXPECT_EQ(thrownBy([&] { accounts.checkPassword("carol", Accounts::hashPassword("secret")); }),
              "Unknown user.");
}

TEST_F(AccountsFile, AddAppendsOneLineAndRefusesAnIdInUse) {
    write("alice:AAAAAAAAAAA:a@b\n");
    Accounts accounts(path_);
    accounts.add("b:ob", "HASH:HASH00", "mail:x");
    accounts.add("carol", "CCCCCCCCCCC", "");
    EXPECT_EQ(read(), "alice:AAAAAAAAAAA:a@b\nb_ob:HASH_HASH00:mail_x\ncarol:CCCCCCCCCCC:\n");
    // No text handed in can start a line of its own.
    accounts.add("eve\nroot", "HHHHHHHHHHH", std::string("x\r\nroot:H:\0y", 12));
    // The length 12 given with the data keeps the NUL and the "y" after it, which a plain literal
    // would lose. CR, LF, both colons and the NUL become one underscore each, so 12 characters
    // stay 12.
    EXPECT_EQ(read(), "alice:AAAAAAAAAAA:a@b\nb_ob:HASH_HASH00:mail_x\ncarol:CCCCCCCCCCC:\n"
                      "eve_root:HHHHHHHHHHH:x__root_H__y\n");
    EXPECT_TRUE(accounts.getByID("eve\nroot").has_value());
    EXPECT_FALSE(accounts.getByID("root").has_value());
    EXPECT_EQ(thrownBy([&] { accounts.add("alice", "ZZZZZZZZZZZ", ""); }), "ID already in use.");
    // The search for a duplicate uses the stored form: "b:ob" collides with the "b_ob" written
    // above.
    EXPECT_EQ(thrownBy([&] { accounts.add("b:ob", "ZZZZZZZZZZZ", ""); }), "ID already in use.");
    EXPECT_EQ(read(), "alice:AAAAAAAAAAA:a@b\nb_ob:HASH_HASH00:mail_x\ncarol:CCCCCCCCCCC:\n"
                      "eve_root:HHHHHHHHHHH:x__root_H__y\n");
}

TEST_F(AccountsFile, AddAfterALastLineWithoutLineEndKeepsBothAccounts) {
    write("alice:AAAAAAAAAAA:a@b");
    Accounts accounts(path_);
    accounts.add("bob", "BBBBBBBBBBB", "");
    // The missing line end has to be supplied before appending; otherwise bob's line would run on
    // from alice's data as "a@bbob:...".
    EXPECT_EQ(read(), "alice:AAAAAAAAAAA:a@b\nbob:BBBBBBBBBBB:\n");
    EXPECT_EQ(accounts.getByID("alice")->data, "a@b");
}

TEST_F(AccountsFile, AMissingFileIsNeverCreated) {
    Accounts accounts(path_);
    EXPECT_EQ(thrownBy([&] { accounts.add("bob", "BBBBBBBBBBB", ""); }), "Cannot open " + path_ + ".");
    EXPECT_EQ(thrownBy([&] { accounts.checkPassword("bob", "BBBBBBBBBBB"); }), "Cannot open " + path_ + ".");
    // The texts are compared in full, and the one from replaceLine() has no final period.
    EXPECT_EQ(thrownBy([&] { accounts.replaceLine("bob", ""); }), "Cannot open " + path_);
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(AccountsFile, SetPasswordReplacesEveryLineOfTheIdAndKeepsItsData) {
    write("bob:OLDOLDOLD01:first\n"
          "xbob:KEEPKEEPKEE:\n"
          "alice:AAAAAAAAAAA:\n"
          "bob:OLDOLDOLD02:second\n");
    ::chmod(path_.c_str(), 0640);
    Accounts accounts(path_);
    accounts.setPassword("bob", "NEWNEWNEW00");
    // Both lines of bob receive the new hash together with the data of the first, so "second"
    // gives way to "first". "xbob" stays, as an id must match from the start of its line.
    EXPECT_EQ(read(),
              "bob:NEWNEWNEW00:first\n"
              "xbob:KEEPKEEPKEE:\n"
              "alice:AAAAAAAAAAA:\n"
              "bob:NEWNEWNEW00:first\n");
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    // The mask drops the file type bits from st_mode. The rewrite must leave the permissions set
    // above as they were.
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    // Nothing is left beside the file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(AccountsFile, SetPasswordOfAnUnknownIdChangesNothing) {
    const std::string text = "alice:AAAAAAAAAAA:\n";
    write(text);
    Accounts accounts(path_);
    // Unlike checkPassword(), this does not throw for an unknown id.
    accounts.setPassword("carol", "NEWNEWNEW00");
    EXPECT_EQ(read(), text);
}

TEST_F(AccountsFile, ReplaceLineHandlesAdjacentAndUnterminatedLines) {
    // An empty newLine deletes the line, and any other text brings its own line end. With adjacent
    // lines the search must go on right where the first was removed, or "bob:B2:" would be
    // skipped. "bobby" only shares a prefix, and an id that is absent adds nothing.
    struct Case {
        const char* before;
        const char* id;
        const char* newLine;
        const char* after;
    } cases[] = {
        {"bob:B1:\nbob:B2:\nalice:A:\n", "bob", "", "alice:A:\n"},
        {"alice:A:\nbob:B1:", "bob", "", "alice:A:\n"},
        {"alice:A:\nbob:B1:", "bob", "bob:N:\n", "alice:A:\nbob:N:\n"},
        {"bobby:X:\nbob:B:\n", "bob", "bob:N:\n", "bobby:X:\nbob:N:\n"},
        {"alice:A:\n", "bob", "bob:N:\n", "alice:A:\n"},
    };
    for (const Case& c : cases) {
        write(c.before);
        Accounts accounts(path_);
        accounts.replaceLine(c.id, c.newLine);
        EXPECT_EQ(read(), c.after) << c.before;
    }
}

TEST_F(AccountsFile, RemoveDeletesOnlyThatAccount) {
    write("alice:AAAAAAAAAAA:\nbob:BBBBBBBBBBB:b@c\ncarol:CCCCCCCCCCC:\n");
    Accounts accounts(path_);
    accounts.remove("bob");
    EXPECT_EQ(read(), "alice:AAAAAAAAAAA:\ncarol:CCCCCCCCCCC:\n");
    EXPECT_FALSE(accounts.getByID("bob").has_value());
}

// Four threads share one Accounts object and add 100 accounts with distinct ids. A rewrite based
// on content read before another thread's append would drop that line, so reading and writing back
// must exclude other changes.
TEST_F(AccountsFile, ConcurrentChangesAreNotLost) {
    write("");
    Accounts accounts(path_);
    constexpr int threads = 4;
    constexpr int perThread = 25;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The thread number is captured by value because the loop changes t while the workers run.
        workers.emplace_back([&accounts, t] {
            for (int i = 0; i < perThread; ++i) {
                std::string id = "u" + std::to_string(t) + "_" + std::to_string(i);
                accounts.add(id, "AAAAAAAAAAA", "d" + std::to_string(i));
                // Rewrites the whole file while the other threads append.
                accounts.setPassword(id, "BBBBBBBBBBB");
            }
        });
    }
    // The checks below need every change finished, and destroying a thread that was not joined
    // would end the program.
    for (std::thread& worker : workers) worker.join();
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < perThread; ++i) {
            std::string id = "u" + std::to_string(t) + "_" + std::to_string(i);
            auto entry = accounts.getByID(id);
            ASSERT_TRUE(entry.has_value()) << id;
            EXPECT_EQ(entry->hash, "BBBBBBBBBBB");
            // Data matching its index shows that setPassword() carried over the right account's
            // data.
            EXPECT_EQ(entry->data, "d" + std::to_string(i));
        }
    }
}

}  // namespace
