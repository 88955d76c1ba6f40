/*
 * Checks a directory object that creates a uniquely named, empty directory below a given parent
 * and removes it again when destroyed. Each test gets a temporary parent from the fixture, and
 * looks at the file system directly instead of relying on what the object reports. Paths are
 * copied out before the object goes, since the result of its destruction can only be seen
 * afterwards.
 */
#include "protocol/DvdBlankDirectory.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/Exception.h"

namespace {

class DvdBlankDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/kiln-blankdir-test-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        parent_ = name;
    }
    // rmdir removes only an empty directory, so a test has to clear away whatever it left in the
    // parent.
    void TearDown() override { ::rmdir(parent_.c_str()); }

    std::string parent_;
};

// Returns -1 when the directory cannot be opened, which keeps a missing directory apart from an
// empty one, whose count is 0.
int entries(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (struct dirent* entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
    ::closedir(dir);
    return count;
}

TEST_F(DvdBlankDirectoryTest, FreshPrivateEmptyDirectoryThatGoesAway) {
    std::string path;
    {
        // Extra slashes at the end of the parent must collapse to one, as the prefix check below
        // expects.
        DvdBlankDirectory first(parent_ + "//");
        DvdBlankDirectory second(parent_);
        path = first.path();
        EXPECT_EQ(path.rfind(parent_ + "/Kilnserver-blank-", 0), 0u) << path;
        EXPECT_NE(second.path(), path);
        struct stat st;
        // lstat does not follow links, so a symbolic link to a directory would fail the S_ISDIR
        // check.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask keeps the setuid, setgid and sticky bits too, so none of them may be set.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(entries(path), 0);
    }
    struct stat st;
    EXPECT_NE(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(entries(parent_), 0);
}

TEST_F(DvdBlankDirectoryTest, MissingParentIsReported) {
    try {
        DvdBlankDirectory directory(parent_ + "/missing");
        FAIL() << "made " << directory.path();
    } catch (const Exception& e) {
        // Only the start is compared, because the text after the colon depends on the system.
        EXPECT_EQ(e.message().rfind("cannot create a blanking directory in " + parent_ + "/missing: ", 0), 0u)
            << e.message();
    }
}

TEST_F(DvdBlankDirectoryTest, StrayFileLeavesTheDirectoryInPlace) {
    // Something put into the directory is not removed with it: the disc
    // would have shown it, and removing what others made is not ours to do.
    std::unique_ptr<DvdBlankDirectory> directory = std::make_unique<DvdBlankDirectory>(parent_);
    std::string path = directory->path();
    std::string stray = path + "/stray";
    FILE* file = std::fopen(stray.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    // Destroys the object while the stray file exists. A count of 1 afterwards, and not -1, shows
    // that both survived.
    directory.reset();
    EXPECT_EQ(entries(path), 1);
    ::unlink(stray.c_str());
    ::rmdir(path.c_str());
}

}  // namespace
