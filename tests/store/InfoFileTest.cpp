/*
 * Checks the small text file that keeps a session's counts: how it is written, how leniently its
 * lines are read, and which numbers are refused. Formatting and parsing are tested on strings
 * first, then both together through a real directory.
 */
#include <gtest/gtest.h>

#include "store/InfoFile.h"

namespace {

TEST(InfoFile, FormatsTheThreeLinesInOrder) {
    // The struct lists files, tracks, kilobytes, while the text starts with the kilobytes; swapped
    // fields would show here.
    EXPECT_EQ(InfoFile::format({3, 2, 1025}), "sizeInKBytes=1025\nfiles=3\ntracks=2\n");
    EXPECT_EQ(InfoFile::format({}), "sizeInKBytes=0\nfiles=0\ntracks=0\n");
}

TEST(InfoFile, ParsesNameValueLines) {
    struct Case {
        const char* text;
        SessionInfo expected;
    };
    // Missing names count as 0 and unknown ones are ignored, even when repeated. Blanks, a tab as
    // separator and # comments are accepted. 8589934592 is 2 to the power 33, so the size must not
    // pass through 32 bits.
    const Case cases[] = {
        {"sizeInKBytes=1025\nfiles=3\ntracks=2\n", {3, 2, 1025}},
        {"tracks=4\nfiles=9", {9, 4, 0}},
        {"  files = 5\n#files=7\nsizeInKBytes\t12\n", {5, 0, 12}},
        {"unknown=1\nunknown=x\nfiles=2\n", {2, 0, 0}},
        {"", {0, 0, 0}},
        {"sizeInKBytes=8589934592\n", {0, 0, 8589934592LL}},
        {"tracks=99999\nfiles=100000000\n", {100000000, 99999, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(InfoFile::parse(c.text), c.expected) << c.text;
}

// Numbers that no session can have mean a damaged or forged file: it is
// refused as a whole, never partly used.
TEST(InfoFile, RefusesNumbersOutOfBounds) {
    struct Case {
        const char* text;
        const char* problem;
    };
    // The first value past the limit, 100000 tracks, is refused, while 99999 is accepted above.
    // The 23-digit number does not fit 64 bits and must be reported as written, not wrapped.
    const Case cases[] = {
        {"tracks=2147483647\n", "tracks=2147483647 is not a number from 0 to 99999"},
        {"files=3\ntracks=100000\n", "tracks=100000 is not a number from 0 to 99999"},
        {"files=-4\n", "files=-4 is not a number from 0 to 100000000"},
        {"files=2x\n", "files=2x is not a number from 0 to 100000000"},
        {"sizeInKBytes=abc\n", "sizeInKBytes=abc is not a number from 0 to 1099511627776"},
        {"sizeInKBytes=99999999999999999999999\n", "sizeInKBytes=99999999999999999999999 is not a number from 0 to 1099511627776"},
        {"files=\n", "files= is not a number from 0 to 100000000"},
    };
    for (const Case& c : cases) {
        std::string problem;
        EXPECT_FALSE(InfoFile::parse(c.text, &problem).has_value()) << c.text;
        EXPECT_EQ(problem, c.problem);
    }
}

TEST(InfoFile, RoundTripsThroughAFile) {
    // A writable array, because mkdtemp puts the real name in place of the X characters.
    char dir[] = "/tmp/kiln-info-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    EXPECT_FALSE(InfoFile::read(dir).has_value());
    ASSERT_TRUE(InfoFile::write(dir, {7, 3, 4096}));
    EXPECT_EQ(InfoFile::read(dir), (SessionInfo{7, 3, 4096}));
    // rmdir removes only an empty directory, so the file has to go first.
    std::remove((std::string(dir) + "/Kilnserver.info").c_str());
    ::rmdir(dir);
}

}  // namespace
