// growisofs, dvd+rw-format and dvd+rw-mediainfo: argument lists and output
// grammars.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "recording/WriterStatus.h"
#include "recording/drivers/Growisofs.h"
#include "RecordingSink.h"

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

namespace {

// Each row starts from default options with just the device and the session directory filled in,
// so its expected list shows what the setters of that row change. The lists are compared whole, so
// the order of the options counts too.
TEST(GrowisofsArguments, Table) {
    char name[] = "/tmp/kiln-dvd-XXXXXX";
    // mkdtemp replaces the X's inside the array itself, so the name has to be a writable buffer
    // and is read back only after the call.
    ASSERT_NE(::mkdtemp(name), nullptr);
    std::string session = name;
    struct Row {
        const char* label;
        std::function<void(DvdWriteOptions&)> setup;
        Args expected;
    } rows[] = {
        {"new session on a written disc", [](DvdWriteOptions&) {}, {"-M", "/dev/sr1", "-use-the-force-luke=notray"}},
        {"blank disc starts from the beginning", [](DvdWriteOptions& o) { o.blank = true; },
         {"-Z", "/dev/sr1", "-use-the-force-luke=notray"}},
        {"blank TOC", [](DvdWriteOptions& o) { o.blankTOC = true; },
         {"-Z", "/dev/sr1", "-use-the-force-luke=notray,tty"}},
        {"format, dry run, overburn, speed",
         [](DvdWriteOptions& o) {
             // This row leaves blank unset and still expects -Z together with tty. The switches
             // for dry run, overburn and speed follow in this fixed order.
             o.format = true;
             o.dummy = true;
             o.overburn = true;
             o.speed = 4;
         },
         {"-Z", "/dev/sr1", "-use-the-force-luke=notray,tty", "-dry-run", "-overburn", "-speed=4"}},
        {"image file is one argument",
         [](DvdWriteOptions& o) {
             // With directory off, the path is joined to the device by "=". Its blank must stay
             // inside that one element, because each element is one argument of the tool.
             o.directory = false;
             o.imagePath = "/spool/my image.iso";
             o.blank = true;
         },
         {"-Z", "/dev/sr1=/spool/my image.iso", "-use-the-force-luke=notray"}},
        {"image over a written disc, which may hold a filesystem",
         [](DvdWriteOptions& o) {
             // Here blank stays unset, yet -Z is expected because an image starts the disc anew.
             // The row above has blank set and gets no tty.
             o.directory = false;
             o.imagePath = "/spool/i.iso";
         },
         {"-Z", "/dev/sr1=/spool/i.iso", "-use-the-force-luke=notray,tty"}},
        {"DVD-Video asked for but no VIDEO_TS", [](DvdWriteOptions& o) { o.dvdVideo = true; },
         {"-M", "/dev/sr1", "-use-the-force-luke=notray"}},
    };
    for (const Row& row : rows) {
        DvdWriteOptions o;
        o.device = "/dev/sr1";
        o.sessionDir = session;
        row.setup(o);
        EXPECT_EQ(growisofsArgs(o), row.expected) << row.label;
    }
    // The directory appears only after the table has run, since its last row needs a session
    // without one. The lower-case name shows that the look-up does not insist on capitals.
    fs::create_directories(session + "/video_ts");
    DvdWriteOptions o;
    o.device = "/dev/sr1";
    o.sessionDir = session;
    o.dvdVideo = true;
    EXPECT_EQ(growisofsArgs(o), (Args{"-M", "/dev/sr1", "-use-the-force-luke=notray", "-dvd-video"}));
    fs::remove_all(session);
}

// Blanking with "all" takes /dev/zero as the image and leaves the directory out, while "fast"
// passes the directory to be written. A speed of 0 adds no -speed option. For formatting, true
// puts -force in front of the device.
TEST(GrowisofsArguments, BlankAndFormat) {
    EXPECT_EQ(dvdBlankArgs("/dev/sr1", "all", "/x/blank", false, 0),
              (Args{"-Z", "/dev/sr1=/dev/zero", "-use-the-force-luke"}));
    EXPECT_EQ(dvdBlankArgs("/dev/sr1", "fast", "/x/blank", true, 2),
              (Args{"-Z", "/dev/sr1", "/x/blank", "-use-the-force-luke", "-dry-run", "-speed=2"}));
    EXPECT_EQ(dvdFormatArgs("/dev/sr1", true), (Args{"-force", "/dev/sr1"}));
    EXPECT_EQ(dvdFormatArgs("/dev/sr1", false), (Args{"/dev/sr1"}));
}

// The result has three outcomes: no value means no formatting, otherwise the value says whether to
// force it. An explicit request forces, even for DVD+R. Without one, a blank DVD+RW or DVD-RW is
// formatted unforced, and a blank DVD+R or a written DVD+RW is left as it is.
TEST(DvdWriting, FormatBeforeWriting) {
    struct Row {
        bool setFormat, blank;
        const char* type;
        std::optional<bool> force;
    } rows[] = {
        {true, false, "DVD+R", true},   {true, true, "DVD+RW", true},         {false, true, "DVD+RW", false},
        {false, true, "DVD-RW", false}, {false, true, "DVD+R", std::nullopt}, {false, false, "DVD+RW", std::nullopt},
    };
    for (const Row& row : rows)
        EXPECT_EQ(formatBeforeWriting(row.setFormat, row.blank, row.type), row.force)
            << row.setFormat << row.blank << row.type;
}

// What one parser run leaves behind, copied out of the parser so that a test can look at it after
// the parser is gone. An empty thrown means that no line raised an error.
struct Fed {
    RecordingSink sink;
    MediumInfo medium;
    std::string thrown;
    bool leadOut = false, reloaded = false;
    int timeout = 0;
};

Fed feed(const std::vector<std::string>& lines) {
    Fed f;
    // Both sizes are set before the parser is built, so tests can state the expected sizes as a
    // difference from dvdCapacityBlocks.
    f.medium.blocksTotal = f.medium.blocksCurrent = dvdCapacityBlocks;
    GrowisofsParser parser("/dev/sr1", f.medium, f.sink);
    // The first line that throws ends the feeding and later lines are not parsed. The parser
    // outlives the try block, so its flags and timeout can still be read below.
    try {
        for (const std::string& line : lines) parser.parseLine(line);
    } catch (const Exception& e) {
        f.thrown = e.message();
    }
    f.leadOut = parser.inLeadOut();
    f.reloaded = parser.trayReloaded();
    f.timeout = parser.timeoutSeconds();
    return f;
}

// A failed open is cut down to a short message naming the device, and the other fatal lines are
// passed on word for word. The last two rows show that the ":-(" prefix alone is not enough to
// throw, and that a ":-!" warning is not an error.
TEST(GrowisofsGrammar, ErrorLinesThrow) {
    struct Row {
        const char* line;
        const char* message;
    } rows[] = {
        {":-( unable to open64(\"/dev/sr1\",O_RDONLY): No such file or directory", "unable to open /dev/sr1"},
        {":-( write failed: aborting...", ":-( write failed: aborting..."},
        {":-[ SENSE KEY=3 ASC=0Ch ASCQ=00h", ":-[ SENSE KEY=3 ASC=0Ch ASCQ=00h"},
        {":-[ LBA=1234h failed", ":-[ LBA=1234h failed"},
        {":-( /dev/sr1: media is not recognized as recordable DVD: you most likely want to use -Z option",
         ":-( /dev/sr1: media is not recognized as recordable DVD: you most likely want to use -Z option"},
        {":-( something else", ""},
        {":-! /dev/sr1: overburning by 10 blocks", ""},
    };
    for (const Row& row : rows) EXPECT_EQ(feed({row.line}).thrown, row.message) << row.line;
}

// The builder counts from the start of the disc, so the first percentage seen becomes the zero
// point: 40 shows as 0, and 70 as (70 - 40) / (100 - 40) = 50 percent.
TEST(GrowisofsGrammar, ProgressOfAnAppendedSessionIsRebased) {
    Fed f = feed({"Executing 'mkisofs -C 16,1048576 -M /dev/sr1 -gui .' | builtin_dd of=/dev/sr1 obs=32k seek=65536",
                  " 40.00% done, estimate finish", " 70.00% done, estimate finish"});
    EXPECT_EQ(f.thrown, "");
    EXPECT_EQ(f.sink.hints, (Args{"percentDone 0.000000", "percentDone 50.000000"}));
    EXPECT_EQ(f.sink.percents, (std::vector<int>{0, 50}));
    // The seek is 65536 units of 32 KB, which is 2 GB or 1048576 blocks of 2 KB. The old contents
    // take up that much, so it comes off the current capacity.
    EXPECT_EQ(f.medium.blocksCurrent, dvdCapacityBlocks - 1048576);
}

TEST(GrowisofsGrammar, ProgressOfANewDisc) {
    // The builder's percentages and growisofs' byte counts take turns: a
    // lower one of the two is not shown.
    Fed f = feed({" 40.00% done, estimate finish", "  1048576/4194304 (25.0%) @1.0x, remaining 0:03",
                  "  2097152/4194304 (50.0%) @1.0x, remaining 0:02", "2048 extents written (4 MB)",
                  "1000 kB somewhere"});
    // The 25 percent line is missing because 40 was already shown. The extents line gives a hint
    // of 100 but no percentDone call, and the kB figure is doubled from 1000 to 2000.
    EXPECT_EQ(f.sink.hints,
              (Args{"percentDone 40.000000", "percentDone 50.000000", "percentDone 100", "KByte 2000"}));
    EXPECT_EQ(f.sink.percents, (std::vector<int>{40, 50}));
    // The last byte count is 2097152, which is 1024 blocks of 2048 bytes.
    EXPECT_EQ(f.medium.blocksRemaining, dvdCapacityBlocks - 1024);
    // The extents line has the last word here: 2048 extents of 2 KB are 4096 KB.
    EXPECT_EQ(f.medium.kilobytesWritten, 4096);
    // A byte total below one kilobyte must not divide by zero.
    EXPECT_EQ(feed({"10/100 (10%)"}).sink.percents, std::vector<int>{100});
}

TEST(GrowisofsGrammar, LeadOutAndTray) {
    // Each line goes to a fresh parser, so each of the four must switch to the lead-out state by
    // itself, with the longer wait, the hint and the writer state.
    for (const char* line : {"/dev/sr1: writing lead-out", "/dev/sr1: closing session", "/dev/sr1: closing track",
                             "/dev/sr1: closing disc"}) {
        Fed f = feed({line});
        EXPECT_TRUE(f.leadOut) << line;
        EXPECT_EQ(f.timeout, leadOutTimeoutSeconds);
        EXPECT_EQ(f.sink.hints, Args{"fixating"});
        EXPECT_EQ(f.sink.states, std::vector<int>{writerFixating});
    }
    // Reloading the tray sets its own flag and must not count as lead-out, so the normal timeout
    // stays in force.
    Fed f = feed({"/dev/sr1: reloading tray"});
    EXPECT_TRUE(f.reloaded);
    EXPECT_FALSE(f.leadOut);
    EXPECT_EQ(f.timeout, growisofsTimeoutSeconds);
}

// The blank state comes from the disc status in the DVD+ rows and from the track state in the DVD-
// rows. Where several track states follow each other the first one decides, as the two rows with
// swapped order show. The book name is cut to the bare type, so "DVD-RW Sequential" becomes
// "DVD-RW".
TEST(MediainfoGrammar, TypesAndBlankState) {
    struct Row {
        Args lines;
        const char* type;
        bool blank;
    } rows[] = {
        {{" Mounted Media:         1Ah, DVD+RW", " Disc status:           blank"}, "DVD+RW", true},
        {{" Mounted Media:         1Bh, DVD+R", " Disc status:           appendable"}, "DVD+R", false},
        {{" Mounted Media:         14h, DVD-RW Sequential", " Track State:           blank",
          " Track State:           complete"},
         "DVD-RW", true},
        {{" Mounted Media:         11h, DVD-R Sequential", " Track State:           complete",
          " Track State:           blank"},
         "DVD-R", false},
        {{"no media"}, "", false},
    };
    for (const Row& row : rows) {
        DvdMediumReport report;
        // The flag lives outside the parser and carries over from line to line, so it has to start
        // as false for each new report.
        bool seen = false;
        for (const std::string& line : row.lines) parseMediainfoLine(line, report, seen);
        EXPECT_EQ(report.mediumType, row.type) << row.lines[0];
        EXPECT_EQ(report.blank, row.blank) << row.lines[0];
    }
}

}  // namespace
