#include <gtest/gtest.h>

#include "web/MimeTypes.h"

namespace {

TEST(MimeTypes, FindsTheTypeOfAnExtension) {
    const std::string table =
        "# content types\n"
        "text/html\t\thtml htm\n"
        "image/png png\n"
        "application/x-iso9660-image iso\r\n"
        "text/plain txt";
    struct Case {
        const char* name;
        const char* type;
    };
    const Case cases[] = {
        {"index.html", "text/html"},
        {"a.b.htm", "text/html"},
        {"logo.png", "image/png"},
        {"disc.iso", "application/x-iso9660-image"},
        {"notes.txt", "text/plain"},  // at the very end of the table
        {"page.ht", "application/octet-stream"},  // part of a word is no match
        {"archive.tar", "application/octet-stream"},
        {"png", "image/png"},  // no dot: the whole name
        {"file.", "application/octet-stream"},
        {"x.plain", "application/octet-stream"},  // the type itself is not an extension
    };
    for (const Case& c : cases) EXPECT_EQ(mimeTypeOf(table, c.name), c.type) << c.name;
    EXPECT_EQ(mimeTypeOf("", "a.html"), "application/octet-stream");
}

}  // namespace
