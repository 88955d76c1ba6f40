/*
 * Checks how a request's address becomes a file to serve, from decoding the text to choosing a
 * document below the root. The decoding cases need no files. The others build a temporary tree
 * with index pages, a directory named after a host and links leading inside and outside, then
 * compare the kind of answer and its file or redirect location.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "web/DocumentPath.h"

namespace {

struct DecodeCase {
    const char* uri;
    bool accepted;
    std::string path;
};

// The search for ".." comes after decoding, so "%2e%2e" is refused like the plain form. It also
// covers the query, which is otherwise cut off, and names such as "a..b". An incomplete or invalid
// escape is kept as typed: "/%zz%4" stays unchanged.
TEST(DecodeRequestPath, DecodesAndRefusesEscapes) {
    DecodeCase cases[] = {
        {"/index.html", true, "/index.html"},
        {"/a%20b.txt", true, "/a b.txt"},
        {"/%41%6a", true, "/Aj"},
        {"/100%", true, "/100%"},
        {"/%zz%4", true, "/%zz%4"},
        {"/status.html?interval=5", true, "/status.html"},
        {"/page.html#part", true, "/page.html"},
        {"/", true, "/"},
        {"", false, ""},
        {"index.html", false, ""},
        {"http://host/x", false, ""},
        {"/../etc/passwd", false, ""},
        {"/a/..", false, ""},
        {"/a..b", false, ""},
        {"/%2e%2e/etc/passwd", false, ""},
        {"/.%2E/x", false, ""},
        {"/a%00.html", false, ""},
        {"/x?q=..", false, ""},
    };
    for (const DecodeCase& c : cases) {
        // The preset text shows that a refused address leaves the caller's string alone.
        std::string path = "untouched";
        EXPECT_EQ(decodeRequestPath(c.uri, path), c.accepted) << c.uri;
        EXPECT_EQ(path, c.accepted ? c.path : "untouched") << c.uri;
    }
}

class DocumentTree : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kiln-web-doc-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base_ = pattern;
        // The root lies one level below the base, so that secret.txt exists but is outside what
        // may be served.
        root_ = base_ + "/http";
        namespace fs = std::filesystem;
        fs::create_directories(root_ + "/withIndex");
        fs::create_directories(root_ + "/withToc");
        fs::create_directories(root_ + "/empty");
        fs::create_directories(root_ + "/example.org");
        file(root_ + "/withIndex/index.html");
        file(root_ + "/withIndex/toc.html");
        file(root_ + "/withToc/toc.html");
        file(root_ + "/a b.txt");
        file(root_ + "/status.html");
        file(root_ + "/example.org/only-here.txt");
        file(base_ + "/secret.txt");
        // Two links lead out of the root, one to a directory and one to a file. The third stays
        // inside and must keep working.
        fs::create_directory_symlink(base_, root_ + "/outside");
        fs::create_symlink(base_ + "/secret.txt", root_ + "/secret-link.txt");
        fs::create_symlink(root_ + "/a b.txt", root_ + "/inner-link.txt");
    }
    void TearDown() override { std::filesystem::remove_all(base_); }
    static void file(const std::string& path) { std::ofstream(path) << "content\n"; }

    std::string base_;
    std::string root_;
};

TEST_F(DocumentTree, ResolvesBelowTheRoot) {
    using Kind = DocumentPath::Kind;
    // An index page goes before a table of contents when both exist. A directory without its final
    // slash is redirected, and the query is dropped from the location. A host with its own
    // directory does not fall back to the common root, so "/a%20b.txt" is not found for
    // example.org but is for other.org.
    struct Case {
        const char* host;
        const char* uri;
        Kind kind;
        std::string target;  // file below the root, or the redirect location
    } cases[] = {
        {"", "/withIndex/", Kind::File, "/withIndex/index.html"},
        {"", "/withToc/", Kind::File, "/withToc/toc.html"},
        {"", "/empty/", Kind::NotFound, ""},
        {"", "/withIndex", Kind::Redirect, "/withIndex/"},
        {"", "/withIndex?x=1", Kind::Redirect, "/withIndex/"},
        {"", "/", Kind::File, "/status.html"},
        {"", "/a%20b.txt", Kind::File, "/a b.txt"},
        {"", "/a%20b.txt?v=2", Kind::File, "/a b.txt"},
        {"", "/inner-link.txt", Kind::File, "/a b.txt"},
        {"", "/missing.txt", Kind::NotFound, ""},
        {"", "/outside/secret.txt", Kind::NotFound, ""},
        {"", "/secret-link.txt", Kind::NotFound, ""},
        {"", "/../secret.txt", Kind::NotFound, ""},
        {"", "/%2e%2e/secret.txt", Kind::NotFound, ""},
        {"", "relative.txt", Kind::NotFound, ""},
        {"example.org", "/only-here.txt", Kind::File, "/example.org/only-here.txt"},
        {"example.org", "/a%20b.txt", Kind::NotFound, ""},
        {"other.org", "/a%20b.txt", Kind::File, "/a b.txt"},
        {"..", "/a%20b.txt", Kind::File, "/a b.txt"},
        {"example.org/..", "/a%20b.txt", Kind::File, "/a b.txt"},
        {"outside", "/secret.txt", Kind::NotFound, ""},
    };
    // Found files are reported with links resolved, so the expected root is resolved too. This is
    // also why inner-link.txt is expected as "/a b.txt".
    std::string realRoot = std::filesystem::canonical(root_).string();
    for (const Case& c : cases) {
        DocumentPath document = resolveDocument(root_, c.host, c.uri);
        EXPECT_EQ(document.kind, c.kind) << c.host << " " << c.uri;
        if (c.kind == Kind::File) {
            EXPECT_EQ(document.file, realRoot + c.target) << c.uri;
        } else if (c.kind == Kind::Redirect) {
            EXPECT_EQ(document.location, c.target) << c.uri;
        }
    }
}

// A host name selects a directory just when it is a plain name of a real directory below the root.
// Dots, a slash, an empty name or a link leading outside give the common root instead.
TEST_F(DocumentTree, HostDirectoryIsTheRootForItsHost) {
    EXPECT_EQ(documentRoot(root_, "example.org"), root_ + "/example.org");
    EXPECT_EQ(documentRoot(root_, "unknown.org"), root_);
    EXPECT_EQ(documentRoot(root_, "..."), root_);
    EXPECT_EQ(documentRoot(root_, "example.org/x"), root_);
    EXPECT_EQ(documentRoot(root_, ""), root_);
    EXPECT_EQ(documentRoot(root_, "outside"), root_);
}

}  // namespace
