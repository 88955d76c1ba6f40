/*
 * Checks the text form of a checksum manifest, whose lines hold a SHA-256 digest, two blanks and a
 * path. One table drives manifestLine() and parseManifestLine() in both directions, and
 * isTreePath() is tried on paths that would leave the tree or are not in plain form.
 */
#include "base/ManifestText.h"

#include <gtest/gtest.h>

#include "base/Sha256.h"

namespace {

// Computed by a function under test, so the first test pins its value before the others build on
// it.
const std::string digest = sha256OfText("hello\n");

TEST(ManifestText, DigestsAreSha256InLowerCase) {
    EXPECT_EQ(digest, "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03");
    EXPECT_EQ(sha256OfText(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Lines as the checksum tool writes them for these names, and back.
TEST(ManifestText, LinesRoundTripWithTheToolsEscapes) {
    const struct {
        std::string path;
        std::string line;
    } cases[] = {
        {"hello.txt", digest + "  hello.txt\n"},
        {"sub dir/r\u00e9sum\u00e9 100%.txt", digest + "  sub dir/r\u00e9sum\u00e9 100%.txt\n"},
        {"back\\slash", "\\" + digest + "  back\\\\slash\n"},
        {"line\nfeed", "\\" + digest + "  line\\nfeed\n"},
        {"carriage\rreturn", "\\" + digest + "  carriage\\rreturn\n"},
        {" leading and trailing ", digest + "   leading and trailing \n"},
    };
    for (const auto& c : cases) {
        // A backslash, newline or carriage return in the path is escaped, and a backslash before
        // the digest announces that. Other paths stand unchanged, outer blanks included.
        EXPECT_EQ(manifestLine(digest, c.path), c.line) << c.path;
        // The parser expects the line without the newline that manifestLine() appends.
        std::optional<ManifestEntry> entry = parseManifestLine(c.line.substr(0, c.line.size() - 1));
        ASSERT_TRUE(entry) << c.line;
        EXPECT_EQ(entry->path, c.path);
        EXPECT_EQ(entry->digest, digest);
    }
}

TEST(ManifestText, ReadsBinaryModeUpperCaseAndCarriageReturnEndings) {
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& line : {digest + " *a.bin", upper + "  a.bin", digest + "  a.bin\r"}) {
        std::optional<ManifestEntry> entry = parseManifestLine(line);
        ASSERT_TRUE(entry) << line;
        // Returned in lower case even for upper-case input, so digests can be compared as plain
        // text.
        EXPECT_EQ(entry->digest, digest);
        EXPECT_EQ(entry->path, "a.bin");
    }
}

TEST(ManifestText, RefusesWhatIsNoSha256Line) {
    for (const std::string& line : {std::string(), std::string("not a manifest line"), digest + "  ",
                                    digest + " a.bin", digest.substr(1) + "  a.bin", "g" + digest.substr(1) + "  a",
                                    digest.substr(0, 32) + "  md5-sized", "\\" + digest + "  bad\\escape",
                                    "\\" + digest + "  trailing\\"}) {
        EXPECT_FALSE(parseManifestLine(line)) << line;
    }
}

TEST(ManifestText, TreePathsStayInsideTheTree) {
    for (const char* path : {"a", "a/b", "sub dir/x.txt", "..a", "a..", ".hidden"}) EXPECT_TRUE(isTreePath(path)) << path;
    for (const char* path : {"", "/etc/passwd", "../x", "a/../../x", "a/..", "./a", "a//b", "a/", "a/./b"})
        EXPECT_FALSE(isTreePath(path)) << path;
    // The explicit length keeps the NUL in the string. A system call would see only "a", a
    // different path from the one checked.
    EXPECT_FALSE(isTreePath(std::string("a\0b", 3)));
}

}  // namespace
