// The image builder's naming rules as the verify tool applies them. The
// expected names are those genisoimage 1.1.11 writes with the server's
// options.
#include <gtest/gtest.h>

#include "BuilderNames.h"

namespace kilnverify {
namespace {

// The last dot separates name from extension and each earlier one becomes an underscore:
// "many.dots.in.name.txt" gives MANY_DOTS_IN_NAME.TXT. A lower-case ".tar.gz" is folded to TGZ
// first, so "a.b.tar.gz" gives A_B.TGZ, while "x.TAR.GZ" takes the ordinary path to X_TAR.GZ. A
// leading dot is replaced before the split, hence "..double" gives _.DOUBLE. The rules work on
// bytes: the two UTF-8 bytes of an accented letter give two underscores.
TEST(BuilderNames, IsoNamesBeforeShortening) {
    struct Case {
        const char* local;
        const char* iso;
    } cases[] = {
        {"a.txt", "A.TXT"},
        {"Track 01: Intro.txt", "TRACK_01__INTRO.TXT"},
        {"a b.txt", "A_B.TXT"},
        {"many.dots.in.name.txt", "MANY_DOTS_IN_NAME.TXT"},
        {"x.tar.gz", "X.TGZ"},
        {"a.b.tar.gz", "A_B.TGZ"},
        {"a.ps.gz", "A.PSZ"},
        {"x.TAR.GZ", "X_TAR.GZ"},
        {"b.tar.bz2", "B_TAR.BZ2"},
        {".hidden", "_HIDDEN"},
        {"..double", "_.DOUBLE"},
        {"a..b", "A_.B"},
        {"file.", "FILE"},
        {"noext", "NOEXT"},
        {"del\x7fx", "DEL\x7fX"},
        {"caf\xc3\xa9.txt", "CAF__.TXT"},
    };
    for (const Case& c : cases) EXPECT_EQ(isoName(c.local).text(), c.iso) << c.local;
}

// Exact means the converted name itself; Loose allows for what the builder does to long or
// colliding names. A collision appends three characters to the base, not only decimal digits
// (A_B00C). So "a.txt" may be A000.TXT, but "a0.txt" may not, as it would need A0000.TXT. Long
// names are cut to 31 characters in all: 27 of the base, the dot and TXT. With a collision suffix
// 24 of the base remain. Without an extension 30 remain, the final dot being the 31st.
TEST(BuilderNames, PlainNamesOnTheMedium) {
    struct Case {
        const char* local;
        const char* onMedium;  // version and final dot removed, as read
        NameMatch match;
    } cases[] = {
        {"a b.txt", "A_B.TXT", NameMatch::Exact},
        {"a_b.txt", "A_B.TXT", NameMatch::Exact},
        {"a_b.txt", "A_B000.TXT", NameMatch::Loose},
        {"a*b.txt", "A_B00C.TXT", NameMatch::Loose},
        {"a_b.txt", "a_b.txt", NameMatch::Exact},  // a builder asked to keep lower case
        {"ab.txt", "A_B.TXT", NameMatch::None},
        {"a.txt", "A000.TXT", NameMatch::Loose},
        {"a0.txt", "A000.TXT", NameMatch::None},
        {"a_b.txt", "A_B.DAT", NameMatch::None},
        {"noext", "NOEXT000", NameMatch::Loose},
        {"this_is_a_very_long_file_name_more_than_31.txt", "THIS_IS_A_VERY_LONG_FILE_NA.TXT", NameMatch::Loose},
        {"this_is_a_very_long_file_name_more_than_31b.txt", "THIS_IS_A_VERY_LONG_FILE000.TXT", NameMatch::Loose},
        {"this_is_a_very_long_file_name_more_than_31.txt", "THIS_IS_ANOTHER_LONG_FILE_N.TXT", NameMatch::None},
        {"abcdefghijklmnopqrstuvwxyz0123456789.tar.gz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01.TG", NameMatch::Loose},
        {"abcdefghijklmnopqrstuvwxyz.0123456789abcdefghijklmno", "ABCDEFGHIJKLMNO.0123456789ABCDE", NameMatch::Loose},
        {"a.verylongextension1234567890123456789", "A.VERYLONGEXTENSION123456789012", NameMatch::Loose},
        {"abcdefghijklmnopqrstuvwxyz_TXT", "ABCDEFGHIJKLMNOPQRSTUVWXYZ_TX", NameMatch::Loose},
        {"abcdefghijklmnopqrstuvwxyz0123456789", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", NameMatch::Loose},
        // Short names are never shortened.
        {"abc.txt", "AB.TXT", NameMatch::None},
        {"abc.text", "ABC.TEX", NameMatch::None},
    };
    for (const Case& c : cases)
        EXPECT_EQ(builderNameMatch(c.local, c.onMedium, NameKind::Plain), c.match) << c.local << " " << c.onMedium;
}

// The local bytes are read once as UTF-8 and once as Latin-1, and the list has one name where both
// readings agree. In the last row the first name stops at 64 characters and loses its extension,
// while the second keeps all 74.
TEST(BuilderNames, JolietNamesInBothCharacterSets) {
    std::string seventy(70, 'j');
    struct Case {
        std::string local;
        std::vector<std::string> names;
    } cases[] = {
        {"Track 01: Intro.txt", {"Track 01_ Intro.txt"}},
        {"a*b?c;d\\e\x01.txt", {"a_b_c_d_e_.txt"}},
        {"a b.txt", {"a b.txt"}},
        {"<a|b>\".txt", {"<a|b>\".txt"}},
        {"file.", {"file"}},
        // UTF-8: cut before a character beyond UCS-2; Latin-1: every byte.
        {"smile\xf0\x9f\x98\x80" "face.txt", {"smile", "smile\xc3\xb0___face.txt"}},
        {"caf\xc3\xa9.txt", {"caf\xc3\xa9.txt", "caf\xc3\x83\xc2\xa9.txt"}},
        {seventy + ".txt", {std::string(64, 'j'), seventy + ".txt"}},
    };
    for (const Case& c : cases) EXPECT_EQ(jolietNames(c.local), c.names) << c.local;
    // The same two medium names swap results between the kinds: Joliet replaces the question mark,
    // Rock Ridge keeps it.
    EXPECT_EQ(builderNameMatch("what?.txt", "what_.txt", NameKind::Joliet), NameMatch::Exact);
    EXPECT_EQ(builderNameMatch("what?.txt", "what?.txt", NameKind::Joliet), NameMatch::None);
    EXPECT_EQ(builderNameMatch("what?.txt", "what?.txt", NameKind::RockRidge), NameMatch::Exact);
    EXPECT_EQ(builderNameMatch("what?.txt", "what_.txt", NameKind::RockRidge), NameMatch::None);
}

// The exact entry stands third in the image but must come first in the result. The loose ones
// follow in image order, 0 and then 3, and B.TXT is left out.
TEST(BuilderNames, IndexListsExactCandidatesFirst) {
    std::vector<IsoEntry> entries(4);
    entries[0].name = "A_B000.TXT";
    entries[1].name = "B.TXT";
    entries[2].name = "A_B.TXT";
    entries[3].name = "A_B001.TXT";
    NameIndex index(entries, NameKind::Plain);
    auto found = index.candidates("a b.txt");
    // Fatal on a wrong count, because the lines below index into the result.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].entry, 2u);
    EXPECT_EQ(found[0].match, NameMatch::Exact);
    EXPECT_EQ(found[1].entry, 0u);
    EXPECT_EQ(found[2].entry, 3u);
    EXPECT_TRUE(index.candidates("c.txt").empty());
}

}  // namespace
}  // namespace kilnverify
