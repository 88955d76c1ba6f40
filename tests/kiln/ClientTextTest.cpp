// The client's side of the protocol texts: reply-line parsing and the values
// read from information lines (the argument and name codes are tested with
// base/NameCodes).
#include "Client.h"
#include "Display.h"
#include "Reply.h"
#include "StatusPage.h"
#include "base/Exception.h"

#include <gtest/gtest.h>
#include <string>

using namespace kiln;

namespace {

// The level decides whether a W prefix is split off: "902 W0 medium is blank -> eject" gives
// writer 0 at level 5, but at level 4 the W0 stays in the text. Digits must follow the W, so "903
// Wxyz" keeps its text whole. The first word must match entirely, which makes "OKAY" an
// information tag and not an OK. A carriage return at the end is dropped.
TEST(ParseReplyLine, Kinds) {
    // A code of 0 stands for a line without a number, and a writer of -1 for one without a writer
    // prefix.
    struct Case {
        const char* line;
        int level;
        ReplyLine::Kind kind;
        const char* tag;
        int code;
        int writer;
        const char* text;
    };
    using K = ReplyLine::Kind;
    const Case cases[] = {
        {"OK ", 5, K::Ok, "", 0, -1, ""},
        {"OK", 5, K::Ok, "", 0, -1, ""},
        {"OK cdrecord success", 5, K::Ok, "", 0, -1, "cdrecord success"},
        {"ERR waiting for writer cancelled", 5, K::Err, "", 0, -1, "waiting for writer cancelled"},
        {"ERR ", 5, K::Err, "", 0, -1, ""},
        {"HINT rank 2", 5, K::Info, "HINT", 0, -1, "rank 2"},
        {"INFO Please insert a CD-R!", 5, K::Info, "INFO", 0, -1, "Please insert a CD-R!"},
        {"Kilnverify 3 MB, 50", 5, K::Info, "Kilnverify", 0, -1, "3 MB, 50"},
        {"HINT", 5, K::Info, "HINT", 0, -1, ""},
        {"902 W0 medium is blank -> eject", 5, K::Numbered, "", 902, 0, "medium is blank -> eject"},
        {"905 W12 invalid user ID \"abc\" -> eject", 5, K::Numbered, "", 905, 12, "invalid user ID \"abc\" -> eject"},
        {"902 W0 medium is blank -> eject", 4, K::Numbered, "", 902, -1, "W0 medium is blank -> eject"},
        {"903 Wxyz", 5, K::Numbered, "", 903, -1, "Wxyz"},  // a key, no writer prefix
        {"199 1 KILNSIM CD-RW 52X free", 5, K::Numbered, "", 199, -1, "1 KILNSIM CD-RW 52X free"},
        {"701 sector 3", 5, K::Numbered, "", 701, -1, "sector 3"},
        {"OKAY then", 5, K::Info, "OKAY", 0, -1, "then"},
        {"HINT percentDone 5.000000\r", 5, K::Info, "HINT", 0, -1, "percentDone 5.000000"},
        {"", 5, K::Empty, "", 0, -1, ""},
    };
    for (const auto& c : cases) {
        ReplyLine r = parseReplyLine(c.line, c.level);
        EXPECT_EQ(r.kind, c.kind) << c.line;
        EXPECT_EQ(r.tag, c.tag) << c.line;
        EXPECT_EQ(r.code, c.code) << c.line;
        EXPECT_EQ(r.writer, c.writer) << c.line;
        EXPECT_EQ(r.text, c.text) << c.line;
        // Only OK and ERR end a reply; numbered and information lines may be followed by more.
        EXPECT_EQ(r.final(), c.kind == K::Ok || c.kind == K::Err) << c.line;
    }
}

TEST(InformationValues, PercentRankAndTrack) {
    EXPECT_DOUBLE_EQ(*parsePercentDone("percentDone 42.500000"), 42.5);
    EXPECT_DOUBLE_EQ(*parsePercentDone("percentDone 100"), 100.0);
    // Values above the range are cut to 100, while the negative one below is refused.
    EXPECT_DOUBLE_EQ(*parsePercentDone("percentDone 140"), 100.0);
    EXPECT_FALSE(parsePercentDone("percentDone"));
    EXPECT_FALSE(parsePercentDone("percentDone x"));
    EXPECT_FALSE(parsePercentDone("percentDone -3"));
    EXPECT_FALSE(parsePercentDone("percent 3"));

    EXPECT_EQ(*parseRank("rank 1"), 1);
    // Zero is a valid rank, so callers must test whether there is a value and not whether it is
    // nonzero.
    EXPECT_EQ(*parseRank("rank 0"), 0);
    EXPECT_FALSE(parseRank("rank"));
    // The number must be the last thing on the line; anything after it refuses the whole text.
    EXPECT_FALSE(parseRank("rank 1 2"));
    EXPECT_FALSE(parseRank("rank one"));

    // The pair holds the amount done first and the total second. The track number itself is not
    // part of the result.
    auto track = parseTrackProgress("Track 01: 12 of 40");
    ASSERT_TRUE(track);
    EXPECT_EQ(track->first, 12);
    EXPECT_EQ(track->second, 40);
    EXPECT_FALSE(parseTrackProgress("Track 01: 12 of"));
    EXPECT_FALSE(parseTrackProgress("Track 01 12 of 40"));
}

// The description may contain blanks and digits, so the first blank after the number cannot end
// it; the state has to be recognised at the end of the text. In "1 KILNSIM CD-RW 52X 1.00 free"
// the 1.00 stays with the description. Words that belong to a percentage or a time go to the
// state, as in "creating image 7%" or "reserved 00:09:59".
TEST(ParseWriterState, DescriptionsWithBlanks) {
    struct Case {
        const char* text;
        int number;
        const char* description;
        const char* state;
    };
    const Case cases[] = {
        {"1 KILNSIM CD-RW 52X 1.00 free", 1, "KILNSIM CD-RW 52X 1.00", "free"},
        {"2 KILNSIM DVD+-RW 16X writing 42%", 2, "KILNSIM DVD+-RW 16X", "writing 42%"},
        {"1 KILNSIM CD-RW 52X creating image 7%", 1, "KILNSIM CD-RW 52X", "creating image 7%"},
        {"1 KILNSIM CD-RW 52X reserved 00:09:59", 1, "KILNSIM CD-RW 52X", "reserved 00:09:59"},
        {"3 W reserved by bob@10.0.0.2 00:00:05", 3, "W", "reserved by bob@10.0.0.2 00:00:05"},
        {"1 KILNSIM  5%", 1, "KILNSIM", "5%"},
    };
    for (const auto& c : cases) {
        auto s = parseWriterState(c.text);
        ASSERT_TRUE(s) << c.text;
        EXPECT_EQ(s->number, c.number) << c.text;
        EXPECT_EQ(s->description, c.description) << c.text;
        EXPECT_EQ(s->state, c.state) << c.text;
    }
    EXPECT_FALSE(parseWriterState("x KILNSIM free"));
    // Writer numbers start at 1.
    EXPECT_FALSE(parseWriterState("0 KILNSIM free"));
    EXPECT_FALSE(parseWriterState("1"));
}

TEST(ImageLines, SectorsAndMarkers) {
    EXPECT_EQ(*parseImageSector("sector 1"), 1);
    EXPECT_EQ(*parseImageSector("sector 123456"), 123456);
    // Sector numbers start at 1 as well, so 0 is refused and not taken as a first sector.
    EXPECT_FALSE(parseImageSector("sector 0"));
    EXPECT_FALSE(parseImageSector("sector"));
    EXPECT_FALSE(parseImageSector("sectors 4"));

    auto marker = parseFileMarker("5000 f17");
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->first, 5000);
    EXPECT_EQ(marker->second, "f17");
    // Only the first blank separates, so the rest of the marker may contain blanks itself.
    EXPECT_EQ(parseFileMarker("5000 a b")->second, "a b");
    EXPECT_FALSE(parseFileMarker("5000"));
    EXPECT_FALSE(parseFileMarker("5000 "));
    EXPECT_FALSE(parseFileMarker("0 f1"));
    EXPECT_FALSE(parseFileMarker("x f1"));
}

// A server may put any digits where a number goes: one that does not fit
// is no number (it used to overflow into a wrong or negative value).
TEST(InformationValues, NumbersThatDoNotFitAreRefused) {
    // This is the largest 32-bit int, and the next line is one more.
    EXPECT_EQ(*parseRank("rank 2147483647"), 2147483647);
    EXPECT_FALSE(parseRank("rank 2147483648"));
    EXPECT_FALSE(parseRank("rank 99999999999999999999"));
    EXPECT_FALSE(parseRank("rank -5"));
    // 4294967297 is 2 to the power of 32 plus 1. Cut to 32 bits it would become 1, which looks
    // like a valid writer.
    EXPECT_FALSE(parseWriterState("4294967297 KILNSIM free"));
    EXPECT_FALSE(parseWriterState("99999999999999999999 KILNSIM free"));
    // Eighteen nines fit into a signed 64-bit integer, whose largest value has nineteen digits and
    // begins with 92. Nineteen nines do not fit.
    EXPECT_EQ(*parseImageSector("sector 999999999999999999"), 999999999999999999L);
    EXPECT_FALSE(parseImageSector("sector 9999999999999999999"));
    EXPECT_FALSE(parseFileMarker("9999999999999999999 f1"));
    EXPECT_FALSE(parseTrackProgress("Track 01: 1 of 9999999999999999999"));
    // 1e999 is beyond the range of a double but is still cut to 100 like other large values.
    EXPECT_DOUBLE_EQ(*parsePercentDone("percentDone 1e999"), 100.0);
    // Comparisons with NaN are false, so a plain range check written as two comparisons would let
    // it through.
    EXPECT_FALSE(parsePercentDone("percentDone nan"));
}

// An entry is valid only with exactly five fields: the name and four numbers that are not
// negative. A blank inside the name arrives as %20, so splitting at blanks cannot break the name
// apart.
TEST(ParseProjectEntry, SavedProjects) {
    struct Case {
        const char* text;
        bool valid;
        const char* name;
        long long files, tracks, kilobytes, savedAt;
    };
    const Case cases[] = {
        {"my%20disc 12 0 3400 1700000000", true, "my disc", 12, 0, 3400, 1700000000},
        {"far 1 2 3 999999999999999999", true, "far", 1, 2, 3, 999999999999999999LL},
        {"huge 99999999999999999999 0 0 0", false, "", 0, 0, 0, 0},
        {"neg -1 0 0 0", false, "", 0, 0, 0, 0},
        {"short 1 2 3", false, "", 0, 0, 0, 0},
        {"long 1 2 3 4 5", false, "", 0, 0, 0, 0},
        {"word one 2 3 4", false, "", 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        auto p = parseProjectEntry(c.text);
        // Stops the test on a mismatch, so p is never read when an expected value is absent.
        ASSERT_EQ(p.has_value(), c.valid) << c.text;
        // A refused entry has no fields to compare.
        if (!p) continue;
        EXPECT_EQ(p->name, c.name) << c.text;
        EXPECT_EQ(p->files, c.files) << c.text;
        EXPECT_EQ(p->tracks, c.tracks) << c.text;
        EXPECT_EQ(p->kilobytes, c.kilobytes) << c.text;
        EXPECT_EQ(p->savedAt, c.savedAt) << c.text;
    }
}

// An entry is a type letter, a size and an encoded name, optionally followed by an audio kind and
// a length in seconds. The name is decoded only after the fields are split, as "a%20b.mp3"
// followed by "MP3 215" shows.
TEST(ParseListEntry, ExportListing) {
    auto dir = parseListEntry("d 4096 sub%20dir");
    ASSERT_TRUE(dir);
    EXPECT_TRUE(dir->directory);
    EXPECT_EQ(dir->size, 4096);
    EXPECT_EQ(dir->name, "sub dir");
    EXPECT_TRUE(dir->audioKind.empty());

    auto song = parseListEntry("f 3000000 a%20b.mp3 MP3 215");
    ASSERT_TRUE(song);
    EXPECT_FALSE(song->directory);
    EXPECT_EQ(song->size, 3000000);
    EXPECT_EQ(song->name, "a b.mp3");
    EXPECT_EQ(song->audioKind, "MP3");
    EXPECT_EQ(song->seconds, 215);

    // The %u form carries a code point in hexadecimal; U+4E2D becomes the three UTF-8 bytes E4 B8
    // AD.
    EXPECT_EQ(parseListEntry("f 10 %u4E2D")->name, "\xE4\xB8\xAD");
    EXPECT_FALSE(parseListEntry("x 10 a"));
    EXPECT_FALSE(parseListEntry("f ten a"));
    // An audio kind that is not recognised refuses the whole entry; it is not skipped.
    EXPECT_FALSE(parseListEntry("f 10 a FLAC 3"));
    EXPECT_FALSE(parseListEntry("f 10"));
}

// Parts left out take the defaults, localhost and port 12411.
TEST(ServerAddress, Forms) {
    ServerAddress a;
    EXPECT_TRUE(parseServerAddress("burner.example", a));
    EXPECT_EQ(a.host, "burner.example");
    EXPECT_EQ(a.port, 12411);
    // The same object is filled again, so both the host and the port of the earlier address must
    // be replaced.
    EXPECT_TRUE(parseServerAddress("10.0.0.1:4000", a));
    EXPECT_EQ(a.host, "10.0.0.1");
    EXPECT_EQ(a.port, 4000);
    ServerAddress b;
    EXPECT_TRUE(parseServerAddress(":5000", b));
    EXPECT_EQ(b.host, "localhost");
    EXPECT_EQ(b.port, 5000);
    // Shared by all the refused forms on purpose: a host or port stored before the refusal would
    // show up in the checks. 70000 is refused because ports end at 65535, and a leading dash
    // because the text looks like an option.
    ServerAddress c;
    for (const char* bad : {"host:", "host:0", "host:70000", "host:12a", "a b", "--plain", "-x:4000"}) {
        EXPECT_FALSE(parseServerAddress(bad, c)) << bad;
        EXPECT_EQ(c.host, "localhost") << "left unchanged on failure: " << bad;
        EXPECT_EQ(c.port, 12411) << bad;
    }
}

// Rows are sorted by the table they belong to. Header rows are left out, and the last table, with
// its Sessions row, must add to neither list.
TEST(StatusPage, WriterAndConnectionRows) {
    // The markup varies on purpose, with attributes on some cells and line breaks between rows and
    // cells. None of this may reach the cell texts.
    const char* html =
        "<h2>Connections</h2><table class=\"grid\">"
        "<tr><th>&nbsp;</th><th>now</th><th>maximum</th></tr>\n"
        "<tr>\n<td bgcolor=\"#fff\">Connections</td><td bgcolor=\"#fff\">1</td><td bgcolor=\"#fff\">10</td></tr><tr>\n"
        "<td>Projects</td><td>0</td><td>3</td></tr>\n</table>"
        "<h2>Writers</h2><table><tr><th>No</th><th>Writer</th><th>Media</th><th>State</th><th>Left</th></tr>"
        "<tr><td>1</td><td>KILNSIM CD-RW 52X 1.00</td><td>CD-R, CD-RW</td><td>writing (cdrecord)</td>"
        "<td>&nbsp;42%</td></tr>"
        "<tr><td>2</td><td>B &amp; W</td><td>-</td><td>free</td><td>&nbsp;</td></tr></table>"
        "<table><tr><td>Sessions</td><td>3</td><td>7</td></tr></table>";
    StatusPage page = parseStatusPage(html);
    // An assertion and not an expectation, because the lines below index into the rows and would
    // read past the end of a shorter list.
    ASSERT_EQ(page.connections.size(), 2u);
    EXPECT_EQ(page.connections[0][0], "Connections");
    EXPECT_EQ(page.connections[0][1], "1");
    EXPECT_EQ(page.connections[0][2], "10");
    EXPECT_EQ(page.connections[1][0], "Projects");
    ASSERT_EQ(page.writers.size(), 2u);
    EXPECT_EQ(page.writers[0][1], "KILNSIM CD-RW 52X 1.00");
    EXPECT_EQ(page.writers[0][3], "writing (cdrecord)");
    // The cell holds "&nbsp;42%": the entity becomes a blank, which is then trimmed. A cell with
    // nothing but the entity ends up empty.
    EXPECT_EQ(page.writers[0][4], "42%");
    EXPECT_EQ(page.writers[1][1], "B & W");
    EXPECT_EQ(page.writers[1][4], "");
}

// Content-Length limits the body: with 3, "abcdef" becomes "abc", and with 10, "abc" is
// incomplete. Without the field the rest of the answer is the body. The header must end with an
// empty line in CR LF form. The status is the second word as a whole, so neither "2000" nor "404
// Not Found 200" passes as 200.
TEST(StatusPage, HttpAnswers) {
    struct Case {
        const char* answer;
        const char* body;   // nullptr: refused
        bool connection;    // refused as no HTTP answer or an incomplete one
    };
    const Case cases[] = {
        {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}", "{}", false},
        {"HTTP/1.1 200\r\n\r\nbody", "body", false},
        {"HTTP/1.0 200 OK\r\ncontent-length:  3 \r\n\r\nabcdef", "abc", false},
        {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc", nullptr, true},
        {"HTTP/1.0 200 OK\r\nContent-Length: x\r\n\r\nabc", nullptr, true},
        {"HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", nullptr, true},
        {"HTTP/1.0 200 OK\r\nno end of the header", nullptr, true},
        {"HTTP/1.0 200 OK\n\nbody", nullptr, true},
        {"OK connected\n", nullptr, true},
        {"", nullptr, true},
        {"HTTP/1.0 404 Not Found 200\r\n\r\n", nullptr, false},
        {"HTTP/1.0 2000 OK\r\n\r\n", nullptr, false},
        {"HTTP/1.0 500 Error\r\n\r\n", nullptr, false},
    };
    for (const auto& c : cases) {
        if (c.body) {
            EXPECT_EQ(httpBody(c.answer, "page"), c.body) << c.answer;
        } else if (c.connection) {
            EXPECT_THROW(httpBody(c.answer, "page"), ConnectionError) << c.answer;
        } else {
            // The type matters here, not just that something is thrown. ConnectionError is caught
            // first so that it counts as a failure even where the second handler would also accept
            // it.
            try {
                httpBody(c.answer, "page");
                ADD_FAILURE() << "taken: " << c.answer;
            } catch (const ConnectionError&) {
                ADD_FAILURE() << "not a refusal of the page: " << c.answer;
            } catch (const Exception& e) {
                // Only the beginning is fixed; "page" is the name passed in the call.
                EXPECT_EQ(e.message().rfind("the server has no page (", 0), 0u) << e.message();
            }
        }
    }
}

TEST(Formatting, ControlCharactersAreShownAsQuestionMarks) {
    struct Case {
        // These are strings and not character pointers because one text contains a null byte,
        // which would end a C string early.
        std::string text, shown;
    };
    // The literal with U+009B is split in two because a hexadecimal escape would otherwise take
    // the following "31" as more digits. Its two bytes become one question mark, whereas U+00A0,
    // just past the C1 range, stays. A lone \xc2 is incomplete UTF-8 and passes unchanged.
    const Case cases[] = {
        {"plain name.txt", "plain name.txt"},
        {std::string("a\0b", 3), "a?b"},
        {"\x1b]0;title\x07", "?]0;title?"},
        {"x\ndone: forged\r", "x?done: forged?"},
        {"tab\there\x7f", "tab?here?"},
        {"\xc2\x9b" "31m", "?31m"},                     // U+009B, the C1 CSI
        {"caf\xc3\xa9 \xe4\xb8\xad \xc2\xa0", "caf\xc3\xa9 \xe4\xb8\xad \xc2\xa0"},  // other UTF-8 stays
        {"\xc2", "\xc2"},
    };
    for (const auto& c : cases) EXPECT_EQ(printable(c.text), c.shown) << c.text;
}

TEST(Formatting, BytesAndDurations) {
    EXPECT_EQ(formatBytes(0), "0 B");
    EXPECT_EQ(formatBytes(1023), "1023 B");
    // The units step by 1024, so 1536 / 1024 gives 1.5. Plain bytes are shown without a decimal.
    EXPECT_EQ(formatBytes(1536), "1.5 KB");
    EXPECT_EQ(formatBytes(3.0 * 1024 * 1024), "3.0 MB");
    EXPECT_EQ(formatDuration(0), "0:00");
    EXPECT_EQ(formatDuration(65), "1:05");
    // 3723 seconds are 1 * 3600 + 2 * 60 + 3. Minutes get a leading zero only when hours are
    // shown, as 65 seconds give "1:05".
    EXPECT_EQ(formatDuration(3723), "1:02:03");
    // A negative duration is shown as zero, not with a minus sign.
    EXPECT_EQ(formatDuration(-5), "0:00");
}

TEST(Display, PlainLinesOnePerEventAndDecile) {
    char* text = nullptr;
    size_t size = 0;
    // The stream allocates the buffer and sets text and size itself. Both are reliable only after
    // a flush or close, and the buffer must be freed by the caller.
    std::FILE* out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    {
        // Lives in its own block so that it is destroyed while the stream is still open.
        Display display(false, false, out);
        display.event("queue", "place 2 in line (1 order ahead)");
        display.step("writing");
        display.step("writing");  // the same step again is no new line
        // A line appears only when a new multiple of ten is reached, rounded down: 4.0 and 9.9 add
        // nothing after 0, 55.5 prints 50 without the steps it jumped over, and 99.0 prints 90.
        for (double p : {0.0, 4.0, 9.9, 10.0, 55.5, 99.0, 100.0}) display.percent(p);
        // With both flags false, neither this call nor the status call below may leave anything in
        // the output.
        display.detail("writer", "only with --verbose");
        display.status("terminal only");
        display.event("done", "cdrecord success");
    }
    // Must come before the buffer is read, since closing brings text and size up to date.
    std::fclose(out);
    // Copies the text with its length, so the buffer can be freed before the comparison.
    std::string lines(text, size);
    std::free(text);
    EXPECT_EQ(lines,
              "queue: place 2 in line (1 order ahead)\n"
              "step: writing\n"
              "progress: writing 0%\n"
              "progress: writing 10%\n"
              "progress: writing 50%\n"
              "progress: writing 90%\n"
              "progress: writing 100%\n"
              "done: cdrecord success\n");
}

}  // namespace
