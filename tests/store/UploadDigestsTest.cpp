#include "store/UploadDigests.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "../base/TestDir.h"
#include "base/Fd.h"
#include "base/Sha256.h"

namespace {

// Writes as the store does: the note first, then the bytes at the position.
void storeWrite(int fd, const std::string& bytes) {
    UploadDigests::noteWrite(fd, bytes.data(), bytes.size());
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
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

TEST(UploadDigests, AFileWrittenInOrderHasTheDigestOfItsBytes) {
    TestDir dir;
    if (!digestsKept(dir.path())) GTEST_SKIP() << "no inode generations on " << dir.path();
    const std::string path = dir.file("a");
    {
        UniqueFd fd = create(path);
        storeWrite(fd.get(), "hello ");
        storeWrite(fd.get(), "world\n");
        // Asked while still open on its descriptor, and after.
        EXPECT_EQ(digestOfFile(path), sha256OfText("hello world\n"));
    }
    EXPECT_EQ(digestOfFile(path), sha256OfText("hello world\n"));
}

TEST(UploadDigests, ADescriptorUsedForTheNextFileKeepsTheFirstOnesDigest) {
    TestDir dir;
    if (!digestsKept(dir.path())) GTEST_SKIP() << "no inode generations on " << dir.path();
    UniqueFd first = create(dir.file("one"));
    const int number = first.get();
    storeWrite(first.get(), "first");
    first.reset();
    UniqueFd second = create(dir.file("two"));
    ASSERT_EQ(second.get(), number);  // the same descriptor number again
    storeWrite(second.get(), "second");
    second.reset();
    EXPECT_EQ(digestOfFile(dir.file("one")), sha256OfText("first"));
    EXPECT_EQ(digestOfFile(dir.file("two")), sha256OfText("second"));
}

// Whatever did not pass through in order gives no digest (the caller reads
// the file itself): a write out of order, bytes written past the note, a file
// put in the place of the digested one, a file never noted.
TEST(UploadDigests, NoDigestForWhatDidNotPassInOrder) {
    TestDir dir;
    {
        UniqueFd fd = create(dir.file("gap"));
        storeWrite(fd.get(), "0123456789");
        ASSERT_EQ(::lseek(fd.get(), 2, SEEK_SET), 2);
        storeWrite(fd.get(), "ab");
    }
    EXPECT_FALSE(digestOfFile(dir.file("gap")));
    {
        UniqueFd fd = create(dir.file("longer"));
        storeWrite(fd.get(), "noted");
        ASSERT_EQ(::write(fd.get(), "more", 4), 4);
    }
    EXPECT_FALSE(digestOfFile(dir.file("longer")));
    {
        UniqueFd fd = create(dir.file("swapped"));
        storeWrite(fd.get(), "noted");
    }
    ASSERT_EQ(::unlink(dir.file("swapped").c_str()), 0);
    {
        UniqueFd fd = create(dir.file("swapped"));
        ASSERT_EQ(::write(fd.get(), "other", 5), 5);
    }
    EXPECT_FALSE(digestOfFile(dir.file("swapped")));
    {
        UniqueFd fd = create(dir.file("plain"));
        ASSERT_EQ(::write(fd.get(), "plain", 5), 5);
    }
    EXPECT_FALSE(digestOfFile(dir.file("plain")));
}

}  // namespace
