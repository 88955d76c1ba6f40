#include <gtest/gtest.h>

#include "store/InfoFile.h"

namespace {

TEST(InfoFile, FormatsTheThreeLinesInOrder) {
    EXPECT_EQ(InfoFile::format({3, 2, 1025}), "sizeInKBytes=1025\nfiles=3\ntracks=2\n");
    EXPECT_EQ(InfoFile::format({}), "sizeInKBytes=0\nfiles=0\ntracks=0\n");
}

TEST(InfoFile, ParsesNameValueLines) {
    struct Case {
        const char* text;
        SessionInfo expected;
    };
    const Case cases[] = {
        {"sizeInKBytes=1025\nfiles=3\ntracks=2\n", {3, 2, 1025}},
        {"tracks=4\nfiles=9", {9, 4, 0}},
        {"  files = 5\n#files=7\nsizeInKBytes\t12\n", {5, 0, 12}},
        {"unknown=1\nfiles=2x\n", {2, 0, 0}},
        {"files=-4\nsizeInKBytes=abc\n", {0, 0, 0}},
        {"", {0, 0, 0}},
        {"sizeInKBytes=8589934592\n", {0, 0, 8589934592LL}},
    };
    for (const Case& c : cases) EXPECT_EQ(InfoFile::parse(c.text), c.expected) << c.text;
}

TEST(InfoFile, RoundTripsThroughAFile) {
    char dir[] = "/tmp/kiln-info-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    EXPECT_FALSE(InfoFile::read(dir).has_value());
    ASSERT_TRUE(InfoFile::write(dir, {7, 3, 4096}));
    EXPECT_EQ(InfoFile::read(dir), (SessionInfo{7, 3, 4096}));
    std::remove((std::string(dir) + "/Kilnserver.info").c_str());
    ::rmdir(dir);
}

}  // namespace
