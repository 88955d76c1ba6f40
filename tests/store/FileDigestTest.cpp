/*
 * Writes small files, hashes them and compares the MD5 text and the sequence of progress reports,
 * then checks the error for a file that is missing.
 */
#include <gtest/gtest.h>

#include "base/Exception.h"
#include "store/FileDigest.h"
#include "StoreTestSupport.h"

namespace {

TEST(FileDigest, KnownDigestsAndProgressInKilobytes) {
    TempDir dir;
    struct Case {
        std::string content;
        const char* digest;
        std::vector<int> progress;
    };
    // Each report is the amount since the last one, rounded up to whole kilobytes: 3 bytes give 1,
    // and an empty file still reports 0 once.
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", {0}},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", {1}},
        // 16 blocks of 64 KB make 1024 KB: reported at once, then the rest.
        {std::string(1048576 + 1, 'a'), nullptr, {1024, 1}},
    };
    for (const Case& c : cases) {
        writeFile(dir / "f", c.content);
        std::vector<int> progress;
        std::string digest = md5OfFile(dir / "f", [&](int kb) { progress.push_back(kb); });
        // The long file has no known digest here; its length of 32 is checked instead.
        if (c.digest) {
            EXPECT_EQ(digest, c.digest);
        }
        EXPECT_EQ(digest.size(), 32u);
        EXPECT_EQ(progress, c.progress);
    }
    try {
        md5OfFile(dir / "missing");
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), "Cannot read " + dir / "missing" + " on the server");
    }
}

}  // namespace
