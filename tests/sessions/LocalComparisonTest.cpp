/*
 * Checks the comparison of uploaded bytes with a file on the same machine, and the links that
 * later stand for such files in a session. A comparison is opened on behalf of a user id, takes
 * the upload piece by piece, and can tell at the end whether the whole file matched and is still
 * unchanged. The link tests record the identity of a target, pin the links to open descriptors,
 * and check that dropping the pin, or restoring after a crash, brings the original targets back.
 * Both fixtures work in one temporary directory per test.
 */
#include "protocol/LocalComparison.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "base/Exception.h"
#include "protocol/LocalLinks.h"

namespace {

class LocalComparisonTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it cannot be a string literal.
        char pattern[] = "/tmp/localcompare-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // mkdtemp creates the directory with mode 0700. Without the wider mode set next, another
        // user could not enter it, and the rights of the files inside would no longer decide the
        // result.
        dir_ = pattern;
        ::chmod(dir_.c_str(), 0755);
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // The unnamed stream is closed at the end of its statement, so the data is in the file before
    // the mode is set and the path returned. Setting the mode explicitly makes it independent of
    // the umask. A name may contain a subdirectory, which must already exist.
    std::string write(const std::string& name, const std::string& data, mode_t mode = 0644) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << data;
        ::chmod(path.c_str(), mode);
        return path;
    }

    // The fixed seed gives the same bytes on every run, while their irregular order makes a
    // comparison at a wrong offset fail.
    static std::string randomBytes(size_t n) {
        std::mt19937 generator(7);
        std::string data(n, '\0');
        for (char& c : data) c = static_cast<char>(generator());
        return data;
    }

    std::string dir_;
};

// A user who does not own the test files, so the permission bits for others decide: 0644 lets this
// user read, 0600 does not.
constexpr uid_t nobody = 65534;

TEST_F(LocalComparisonTest, ReadRightsCountForThePeersUser) {
    std::string open = write("open", "x", 0644);
    std::string closed = write("closed", "x", 0600);
    EXPECT_TRUE(LocalComparison::uidMayRead(nobody, open));
    EXPECT_FALSE(LocalComparison::uidMayRead(nobody, closed));
    // User 0 may read despite mode 0600, which is why later tests open files as user 0 when rights
    // are not their subject.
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
    // open applies the same rights and reports a refusal as a null pointer, not as an exception.
    EXPECT_EQ(LocalComparison::open("s", closed, nobody, {}), nullptr);
    EXPECT_NE(LocalComparison::open("s", open, nobody, {}), nullptr);
    // User 0 passes the check of rights, so it is being a directory that makes this path unfit.
    EXPECT_EQ(LocalComparison::open("s", dir_, 0, {}), nullptr);
}

TEST_F(LocalComparisonTest, FilesOfTheServerAreNeverCompared) {
    ASSERT_EQ(::mkdir((dir_ + "/spool").c_str(), 0755), 0);
    std::string own = write("spool/other-session-file", "x", 0644);
    std::string mine = write("mine", "x", 0644);
    // Neither the entry that does not exist nor the slash at the end of the second one may keep
    // the spool directory from being recognised.
    const std::vector<std::string> server{dir_ + "/missing", dir_ + "/spool/"};
    EXPECT_EQ(LocalComparison::open("s", own, 0, server), nullptr);
    // Not through a link either, nor through a path with "..".
    ASSERT_EQ(::symlink(own.c_str(), (dir_ + "/innocent").c_str()), 0);
    EXPECT_EQ(LocalComparison::open("s", dir_ + "/innocent", 0, server), nullptr);
    EXPECT_EQ(LocalComparison::open("s", dir_ + "/spool/../spool/other-session-file", 0, server), nullptr);
    EXPECT_NE(LocalComparison::open("s", mine, 0, server), nullptr);
    // The directory itself counts as below the list, not just its contents.
    EXPECT_TRUE(LocalComparison::isBelowAny(dir_ + "/spool", server));
    // "spoolish" begins with the same letters as "spool" but is a sibling, so the match has to end
    // at a path separator.
    EXPECT_FALSE(LocalComparison::isBelowAny(write("spoolish", "x"), {dir_ + "/spool"}));
}

TEST_F(LocalComparisonTest, TheBufferTakesTheFirstMebibyteOnly) {
    const std::string data = randomBytes(LocalComparison::bufferSize + 300000);
    std::string path = write("file", data);
    // The slash added to the path is gone again in localPath.
    auto comparison = LocalComparison::open("s", path + "/", 0, {});
    ASSERT_NE(comparison, nullptr);
    EXPECT_EQ(comparison->localPath(), path);
    const int piece = 100000;
    int done = 0;
    while (!comparison->bufferFull()) {
        // The last piece is cut to the room left. With a buffer of 1048576 bytes, ten rounds pass
        // 100000 bytes and the eleventh passes 48576.
        int n = std::min(piece, comparison->room());
        // A refused piece has to end the test here: the buffer would not fill, while done would
        // keep growing past the end of the data.
        ASSERT_TRUE(comparison->matches(data.data() + done, n));
        done += n;
    }
    EXPECT_EQ(done, LocalComparison::bufferSize);
    EXPECT_FALSE(comparison->matches(data.data() + done, 1));  // no room left
    EXPECT_EQ(std::string(comparison->matchedBytes().begin(), comparison->matchedBytes().end()), data.substr(0, done));
    // Everything offered so far has matched, but 300000 bytes of the file were never compared.
    EXPECT_FALSE(comparison->isWholeFile());
    EXPECT_TRUE(comparison->unchanged());
}

TEST_F(LocalComparisonTest, WholeFileOnlyWhenEveryByteMatched) {
    const std::string data = randomBytes(5000);
    auto comparison = LocalComparison::open("s", write("file", data), 0, {});
    ASSERT_NE(comparison, nullptr);
    EXPECT_TRUE(comparison->matches(data.data(), 4000));
    EXPECT_FALSE(comparison->isWholeFile());
    std::string wrong = data.substr(4000);
    // Changes one bit at offset 4500 of the file. The piece is refused as a whole: its first 500
    // correct bytes are not kept, matchedBytes stays at 4000, and the right piece can then be
    // offered from the same position.
    wrong[500] ^= 1;
    EXPECT_FALSE(comparison->matches(wrong.data(), static_cast<int>(wrong.size())));
    EXPECT_EQ(comparison->matchedBytes().size(), 4000u);
    EXPECT_TRUE(comparison->matches(data.data() + 4000, 1000));
    EXPECT_TRUE(comparison->isWholeFile());
    // Bytes past the end of the local file never match.
    EXPECT_FALSE(comparison->matches("x", 1));
}

TEST_F(LocalComparisonTest, AFileChangedDuringTheUploadIsNoLongerTheSame) {
    const std::string data = randomBytes(5000);
    std::string path = write("file", data);
    auto comparison = LocalComparison::open("s", path, 0, {});
    ASSERT_NE(comparison, nullptr);
    ASSERT_TRUE(comparison->matches(data.data(), 5000));
    {
        // The inner block closes the stream, so the file has grown from 5000 to 5004 bytes before
        // it is checked. isWholeFile has to fail too, although all 5000 earlier bytes matched.
        std::ofstream(path, std::ios::binary | std::ios::app) << "more";
    }
    EXPECT_FALSE(comparison->unchanged());
    EXPECT_FALSE(comparison->isWholeFile());
}

// The links of a session are checked again, and handed over as descriptors,
// when an image is built; a file put in the place of the compared one stops
// the build.
class LocalLinksTest : public LocalComparisonTest {
protected:
    void SetUp() override {
        // The base has to run first, since it sets the directory that the paths below are built
        // from.
        LocalComparisonTest::SetUp();
        session_ = dir_ + "/session";
        track_ = session_ + "/track001";
        ASSERT_EQ(::mkdir(session_.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(track_.c_str(), 0700), 0);
    }
    // Makes a link as a session would hold it and records the target's identity as of now; pin
    // later compares the file against this record. stat follows links, so the identity is that of
    // the file itself.
    std::string link(const std::string& name, const std::string& target) {
        std::string path = track_ + "/" + name;
        EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        struct stat info;
        EXPECT_EQ(::stat(target.c_str(), &info), 0);
        LocalLinks::record(session_, path, target, FileIdentity::of(info));
        return path;
    }
    // readlink adds no terminating zero, so the length it returns is used. A missing path or one
    // that is no link gives an empty string.
    static std::string target(const std::string& path) {
        char text[4096];
        ssize_t n = ::readlink(path.c_str(), text, sizeof text);
        return n < 0 ? std::string() : std::string(text, static_cast<size_t>(n));
    }
    static std::string content(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string session_, track_;
};

TEST_F(LocalLinksTest, PinnedLinksLeadToTheComparedFilesAndComeBack) {
    std::string a = write("a b%c", "first"), b = write("b", "second");
    std::string la = link("a", a), lb = link("b", b);
    EXPECT_EQ(LocalLinks::count(session_), 2);
    {
        // The links lead to descriptors for as long as a holder of this pointer is left; the end
        // of the block drops the last one and puts them back.
        std::shared_ptr<PinnedFiles> pinned = LocalLinks::pin(session_, track_);
        ASSERT_EQ(pinned->descriptors().size(), 2u);
        EXPECT_EQ(target(la), "/dev/fd/" + std::to_string(pinned->descriptors()[0]));
        // The descriptor path reads the compared file even when the name
        // the client gave is swapped meanwhile.
        std::string secret = write("secret", "secret", 0600);
        // The rename gives the name b to another file, but the open descriptor still refers to the
        // old one.
        ASSERT_EQ(::rename(secret.c_str(), b.c_str()), 0);
        EXPECT_EQ(content(lb), "second");
        // A second build of the same session shares the same descriptors.
        EXPECT_EQ(LocalLinks::pin(session_, track_), pinned);
    }
    EXPECT_EQ(target(la), a);
    EXPECT_EQ(target(lb), b);
    // Now the swapped file is refused, and nothing stays changed.
    try {
        LocalLinks::pin(session_, track_);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), "b changed since it was compared: " + b);
    }
    // File a has not changed, yet the refusal of b must not leave its link on a descriptor.
    EXPECT_EQ(target(la), a);
}

TEST_F(LocalLinksTest, ReplacedOrRemovedLinksAreNoLongerPinned) {
    std::string a = write("a", "first");
    std::string la = link("a", a);
    // Without removing the link first, the write below would follow it and overwrite the target.
    ASSERT_EQ(::unlink(la.c_str()), 0);
    std::ofstream(la) << "an upload of its own";
    // The record made by link still exists, but a plain file now stands in its place and no longer
    // counts. pin then returns an object without descriptors, not a null pointer.
    EXPECT_EQ(LocalLinks::count(session_), 0);
    EXPECT_TRUE(LocalLinks::pin(session_, track_)->descriptors().empty());
    EXPECT_EQ(content(la), "an upload of its own");
}

TEST_F(LocalLinksTest, LinksLeftOnDescriptorsByACrashArePutBack) {
    std::string a = write("a", "first");
    std::string la = link("a", a);
    // Imitates a process that ended while its links were pinned: the link names a descriptor
    // number that means nothing to the next process, so the true target can come only from the
    // record. The second link, outside the track folder, is an unfinished leftover that restore
    // deletes.
    ASSERT_EQ(::unlink(la.c_str()), 0);
    ASSERT_EQ(::symlink("/dev/fd/7", la.c_str()), 0);
    const std::string halfway = session_ + "/Kilnserver.pin-new.3";
    ASSERT_EQ(::symlink("/dev/fd/7", halfway.c_str()), 0);
    LocalLinks::restore(session_);
    EXPECT_EQ(target(la), a);
    EXPECT_EQ(target(halfway), "");
}

}  // namespace
