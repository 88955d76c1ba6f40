#include "store/UploadDigests.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "../base/TestDir.h"
#include "base/Fd.h"
#include "base/Sha256.h"

namespace {

// Writes as the session does: the bytes, then the same bytes to the digest.
void uploadWrite(int fd, UploadDigest& digest, const std::string& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    digest.add(bytes.data(), bytes.size());
}

std::optional<std::string> digestOfFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return UploadDigests::digestOf(fd.get());
}

// Where the file system cannot tell an inode used again from the one before,
// the store keeps no digests at all.
bool digestsKept(const std::string& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    unsigned int generation = 0;
    return fd && ::ioctl(fd.get(), FS_IOC_GETVERSION, &generation) == 0;
}

UniqueFd create(const std::string& path) { return UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)); }

TEST(UploadDigests, AFileWrittenInPiecesHasTheDigestOfItsBytes) {
    TestDir dir;
    if (!digestsKept(dir.path())) GTEST_SKIP() << "no inode generations on " << dir.path();
    // One digest object serves one upload after the other.
    UploadDigest digest;
    for (const std::string name : {"one", "two"}) {
        UniqueFd fd = create(dir.file(name));
        digest.start();
        uploadWrite(fd.get(), digest, "hello ");
        uploadWrite(fd.get(), digest, name + "\n");
        EXPECT_FALSE(digestOfFile(dir.file(name))) << "known before the upload ended";
        digest.finish(fd.get());
        EXPECT_EQ(digestOfFile(dir.file(name)), sha256OfText("hello " + name + "\n"));
    }
    EXPECT_EQ(digestOfFile(dir.file("one")), sha256OfText("hello one\n"));
}

// Whatever did not pass through whole gives no digest (the caller reads the
// file itself), and a digest known for a file does not outlive the file.
TEST(UploadDigests, NoDigestForWhatDidNotPassWhole) {
    TestDir dir;
    if (!digestsKept(dir.path())) GTEST_SKIP() << "no inode generations on " << dir.path();
    const std::string path = dir.file("f");
    struct Case {
        const char* name;
        std::function<void(int fd, UploadDigest& digest)> upload;
    } cases[] = {
        {"dropped", [](int fd, UploadDigest& d) { uploadWrite(fd, d, "abc"); d.drop(); d.finish(fd); }},
        {"bytes written past the digest", [](int fd, UploadDigest& d) {
             uploadWrite(fd, d, "abc");
             ASSERT_EQ(::write(fd, "more", 4), 4);
             d.finish(fd);
         }},
        {"never started", [](int fd, UploadDigest& d) { ASSERT_EQ(::write(fd, "plain", 5), 5); d.finish(fd); }},
        {"larger than digested on the way", [](int fd, UploadDigest& d) {
             const std::string block(1 << 20, 'x');
             for (uint64_t n = 0; n <= UploadDigest::hashedBytes; n += block.size()) uploadWrite(fd, d, block);
             d.finish(fd);
         }},
        {"bytes added after the end", [](int fd, UploadDigest& d) {
             uploadWrite(fd, d, "abc");
             d.finish(fd);
             ASSERT_EQ(::write(fd, "d", 1), 1);
         }},
    };
    for (const Case& c : cases) {
        ::unlink(path.c_str());
        UniqueFd fd = create(path);
        UploadDigest digest;
        digest.start();
        c.upload(fd.get(), digest);
        EXPECT_FALSE(digestOfFile(path)) << c.name;
    }

    // A file put in the place of a digested one has none of its own.
    {
        UniqueFd fd = create(path);
        UploadDigest digest;
        digest.start();
        uploadWrite(fd.get(), digest, "digested");
        digest.finish(fd.get());
    }
    ASSERT_TRUE(digestOfFile(path));
    ASSERT_EQ(::unlink(path.c_str()), 0);
    {
        UniqueFd fd = create(path);
        ASSERT_EQ(::write(fd.get(), "other", 5), 5);
    }
    EXPECT_FALSE(digestOfFile(path));
}

TEST(UploadDigests, AnEmptyFileHasTheEmptyDigest) {
    TestDir dir;
    if (!digestsKept(dir.path())) GTEST_SKIP() << "no inode generations on " << dir.path();
    UniqueFd fd = create(dir.file("empty"));
    EXPECT_EQ(digestOfFile(dir.file("empty")), sha256OfText(""));
}

}  // namespace
