#include "protocol/LocalComparison.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "base/Exception.h"

namespace {

class LocalComparisonTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/localcompare-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ::chmod(dir_.c_str(), 0755);
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string write(const std::string& name, const std::string& data, mode_t mode = 0644) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << data;
        ::chmod(path.c_str(), mode);
        return path;
    }

    static std::string randomBytes(size_t n) {
        std::mt19937 generator(7);
        std::string data(n, '\0');
        for (char& c : data) c = static_cast<char>(generator());
        return data;
    }

    std::string dir_;
};

constexpr uid_t nobody = 65534;

TEST_F(LocalComparisonTest, ReadRightsCountForThePeersUser) {
    std::string open = write("open", "x", 0644);
    std::string closed = write("closed", "x", 0600);
    EXPECT_TRUE(LocalComparison::uidMayRead(nobody, open));
    EXPECT_FALSE(LocalComparison::uidMayRead(nobody, closed));
    EXPECT_TRUE(LocalComparison::uidMayRead(0, closed));
    EXPECT_FALSE(LocalComparison::uidMayRead(nobody, "relative/path"));
    EXPECT_FALSE(LocalComparison::uidMayRead(nobody, dir_ + "/missing"));
    // A readable file in a directory the user may not enter.
    ASSERT_EQ(::mkdir((dir_ + "/private").c_str(), 0700), 0);
    std::string hidden = write("private/file", "x", 0644);
    EXPECT_FALSE(LocalComparison::uidMayRead(nobody, hidden));
    // The rights of the file a link leads to count, not those of the link.
    ASSERT_EQ(::symlink(closed.c_str(), (dir_ + "/link").c_str()), 0);
    EXPECT_FALSE(LocalComparison::uidMayRead(nobody, dir_ + "/link"));
    EXPECT_EQ(LocalComparison::open("s", closed, nobody), nullptr);
    EXPECT_NE(LocalComparison::open("s", open, nobody), nullptr);
    EXPECT_EQ(LocalComparison::open("s", dir_, 0), nullptr);
}

TEST_F(LocalComparisonTest, MatchedBytesAreReplayedInOrder) {
    const std::string data = randomBytes(LocalComparison::bufferSize + 300000);
    std::string path = write("file", data);
    auto comparison = LocalComparison::open("s", path + "/", 0);
    ASSERT_NE(comparison, nullptr);
    EXPECT_EQ(comparison->localPath(), path);
    const size_t piece = 100000;
    size_t done = 0;
    for (; done + piece < data.size(); done += piece) ASSERT_TRUE(comparison->matches(data.data() + done, piece));
    EXPECT_FALSE(comparison->isWholeFile());
    std::string replayed;
    comparison->replayMatched([&](const char* bytes, int n) { replayed.append(bytes, n); });
    EXPECT_EQ(replayed, data.substr(0, done));
}

TEST_F(LocalComparisonTest, WholeFileOnlyWhenEveryByteMatched) {
    const std::string data = randomBytes(5000);
    auto comparison = LocalComparison::open("s", write("file", data), 0);
    ASSERT_NE(comparison, nullptr);
    EXPECT_TRUE(comparison->matches(data.data(), 4000));
    EXPECT_FALSE(comparison->isWholeFile());
    std::string wrong = data.substr(4000);
    wrong[500] ^= 1;
    EXPECT_FALSE(comparison->matches(wrong.data(), static_cast<int>(wrong.size())));
    EXPECT_EQ(comparison->matched(), 4000);
    EXPECT_TRUE(comparison->matches(data.data() + 4000, 1000));
    EXPECT_TRUE(comparison->isWholeFile());
    // Bytes past the end of the local file never match.
    EXPECT_FALSE(comparison->matches("x", 1));
}

TEST_F(LocalComparisonTest, AFileChangedAfterTheComparisonIsNotReplayed) {
    const std::string data = randomBytes(LocalComparison::bufferSize + 1000);
    std::string path = write("file", data);
    auto comparison = LocalComparison::open("s", path, 0);
    ASSERT_NE(comparison, nullptr);
    ASSERT_TRUE(comparison->matches(data.data(), static_cast<int>(data.size())));
    std::string changed = data;
    changed[LocalComparison::bufferSize + 10] ^= 1;
    write("file", changed);
    try {
        comparison->replayMatched([](const char*, int) {});
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), "local file changed during the upload");
    }
}

}  // namespace
