// The output grammar of the CD writing tool, the time estimates and the
// argument lists of its recording runs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "recording/WriterStatus.h"
#include "recording/drivers/CdRecording.h"
#include "recording/drivers/Cdrecord.h"

namespace {

// The tests hand lines straight to the parser and start no process, so the log directory need not
// exist.
ProcessSettings quietSettings() {
    ProcessSettings s;
    s.logDir = "/nonexistent";
    return s;
}

// One dialogue with the parser: before() prepares the state, the lines are fed in order, and
// check() looks at the result. A case that is just about its exception leaves check null.
struct GrammarCase {
    const char* name;
    std::vector<std::string> lines;
    std::string thrown;  // the message of the last line's exception, "" for none
    std::function<void(const Cdrecord&, const MediumInfo&)> check;
    std::function<void(Cdrecord&, MediumInfo&)> before = nullptr;
};

// The lines belong together in this order: CDB opens a command, the sense lines report its
// failure, and "cmd finished" ends it.
const std::string senseTrayOpen[] = {
    "CDB:  00 00 00 00 00 00",
    "Sense Key: 0x2 Not Ready, Segment 0",
    "Sense Code: 0x3A Qual 0x02 (medium not present - tray open) Fru 0x0",
    "cmd finished after 0.001s timeout 40s",
};

std::vector<GrammarCase> grammarCases() {
    return {
        {"capacity",
         {"Blocks total: 359849 Blocks current: 359849 Blocks remaining: 359000"},
         "",
         [](const Cdrecord& cd, const MediumInfo& m) {
             EXPECT_EQ(cd.lastKind(), Cdrecord::capacityLine);
             EXPECT_EQ(m.blocksTotal, 359849);
             EXPECT_EQ(m.blocksCurrent, 359849);
             EXPECT_EQ(m.blocksRemaining, 359000);
         }},
        {"incomplete capacity changes nothing",
         {"Blocks total: 100 Blocks current: x"},
         "",
         [](const Cdrecord& cd, const MediumInfo& m) {
             // The line counts as a whole or not at all: the total of 100 was readable, yet it
             // must not be stored once the current value turns out to be no number.
             EXPECT_EQ(cd.lastKind(), Cdrecord::otherLine);
             EXPECT_EQ(m.blocksTotal, 0);
         }},
        {"first writable address", {"cdrecord: Cannot read first writable address"}, "can't read first writable address",
         nullptr},
        {"session offset and TOC flags",
         {"Cannot read session offset", "cdrecord: Cannot read TOC/PMA"},
         "",
         [](const Cdrecord& cd, const MediumInfo&) {
             // Unlike the unreadable first writable address above, these two messages set flags
             // and let the run go on.
             EXPECT_TRUE(cd.cannotReadSessionOffset());
             EXPECT_TRUE(cd.cannotReadTOC());
         }},
        {"tray open",
         {senseTrayOpen[0], senseTrayOpen[1], senseTrayOpen[2], senseTrayOpen[3]},
         "",
         [](const Cdrecord& cd, const MediumInfo&) {
             EXPECT_TRUE(cd.noMediumTrayOpen());
             EXPECT_TRUE(cd.noMediumSense());
             EXPECT_FALSE(cd.trayClosed());
             // "cmd finished" did arrive, but the command had reported sense data before it, so
             // the unit does not count as ready.
             EXPECT_FALSE(cd.unitReady());
             // value_or("-") turns a missing message into an ordinary mismatch that the test can
             // print.
             EXPECT_EQ(cd.firstErrorMessage().value_or("-"), "medium not present - tray open");
             EXPECT_EQ(cd.failureMessage(), "medium not present - tray open");
         }},
        {"tray closed, first and last failing commands",
         {"CDB:  00 00 00 00 00 00", "Sense Key: 0x2", "Sense Code: 0x3A Qual 0x01 (medium not present - tray closed)",
          "CDB:  25 00", "Sense Key: 0x5", "Sense Code: 0x24 Qual 0x00 (invalid field in cdb)"},
         "",
         [](const Cdrecord& cd, const MediumInfo&) {
             EXPECT_TRUE(cd.trayClosed());
             EXPECT_FALSE(cd.noMediumTrayOpen());
             // The first message stays with the first failing command while the last one moves on,
             // so both ends of a chain of errors can be told.
             EXPECT_EQ(cd.firstErrorMessage().value_or("-"), "medium not present - tray closed");
             EXPECT_EQ(cd.lastErrorMessage().value_or("-"), "invalid field in cdb");
         }},
        {"long message cut to 45",
         {"CDB: 2A", "Sense Key: 0x3",
          "Sense Code: 0x0C Qual 0x00 (write error - a message that is far longer than forty-five characters) x"},
         "",
         [](const Cdrecord& cd, const MediumInfo&) {
             // The text between the parentheses is 72 characters or so long and is cut in the
             // middle of "than"; what follows the closing parenthesis is not part of it.
             EXPECT_EQ(cd.firstErrorMessage().value_or("-"), "write error - a message that is far longer th");
         }},
        {"becoming ready",
         {"CDB: 00", "Sense Key: 0x2", "Sense Code: 0x04 Qual 0x01 (logical unit is becoming ready)"},
         "",
         [](const Cdrecord& cd, const MediumInfo&) {
             EXPECT_TRUE(cd.becomingReady());
             EXPECT_FALSE(cd.noMediumSense());
         }},
        {"cmd finished without a current command changes nothing",
         {"cmd finished after 0.001s timeout 40s"},
         "",
         [](const Cdrecord& cd, const MediumInfo&) { EXPECT_FALSE(cd.unitReady()); }},
        {"clean completion makes the unit ready",
         {"CDB:  00 00 00 00 00 00", "cmd finished after 0.001s timeout 40s"},
         "",
         [](const Cdrecord& cd, const MediumInfo&) { EXPECT_TRUE(cd.unitReady()); }},
        {"a failed command does not count as completed",
         {"CDB:  00 00 00 00 00 00", "Sense Key: 0x2", "Sense Code: 0x04 Qual 0x01 (becoming ready)",
          "cmd finished after 0.001s timeout 40s"},
         "",
         [](const Cdrecord& cd, const MediumInfo&) { EXPECT_FALSE(cd.unitReady()); }},
        {"a command out of range is no command",
         {"CDB: 1FF", "Sense Code: 0x3A Qual 0x02 (x)"},
         "",
         [](const Cdrecord& cd, const MediumInfo&) {
             // 1FF is more than one byte can hold, so no command is opened and the sense code has
             // none to belong to. No error is recorded, and failureMessage() falls back to its
             // general text.
             EXPECT_FALSE(cd.firstErrorMessage().has_value());
             EXPECT_EQ(cd.failureMessage(), "unknown cdrecord error");
         }},
        {"medium facts",
         {"Current Secsize: 2352", "  Is erasable", "Manuf. index: 22"},
         "",
         [](const Cdrecord&, const MediumInfo& m) {
             EXPECT_EQ(m.sectorSize, 2352);
             EXPECT_EQ(m.erasable, 1);
             EXPECT_EQ(m.manufacturerIndex, 22);
         }},
        {"not erasable", {"  Is erasable", "  Is not erasable"}, "",
         [](const Cdrecord&, const MediumInfo& m) { EXPECT_EQ(m.erasable, 0); }},
        {"mode sense sets the tray once",
         {"Mode Sense Data 00 00 03", "Mode Sense Data 00 00 02"},
         "",
         [](const Cdrecord& cd, const MediumInfo&) { EXPECT_EQ(cd.trayState(), 1); }},
        {"mode sense zero leaves it unknown",
         {"Mode Sense Data 00 00 00"},
         "",
         [](const Cdrecord& cd, const MediumInfo&) { EXPECT_EQ(cd.trayState(), -1); }},
        {"reload disk", {"Re-load disk and hit <CR>"}, "Hardware error. Try again!", nullptr},
        {"high speed medium",
         {"Trying to use high speed medium on low speed writer."},
         "Trying to use high speed medium on low speed writer.",
         nullptr},
        {"tracks and progress",
         {"Track 01: data    3 MB        ", "Track 02: audio   2 MB", "Track 01:    1 of    3 MB written (fifo  87%) [buf 100%]",
          "Track 01:    3 of    3 MB written (fifo  90%) [buf 100%]", "Track 02:    1 of    2 MB written"},
         "",
         [](const Cdrecord& cd, const MediumInfo&) {
             EXPECT_EQ(cd.lastKind(), Cdrecord::progressLine);
             // Progress adds up over the tracks: the sizes 3 and 2 make a total of 5, and the
             // finished 3 MB of track 1 plus 1 MB of track 2 make 4.
             EXPECT_EQ(cd.progress(), std::make_pair(4, 5));
             EXPECT_EQ(cd.fifoFill(), 100);  // the last line has no fifo value
         }},
        {"progress with fifo",
         {"Track 01:   10 of   50 MB written (fifo  42%)"},
         "",
         [](const Cdrecord& cd, const MediumInfo&) { EXPECT_EQ(cd.fifoFill(), 42); }},
        {"fixating", {"Fixating..."}, "", [](const Cdrecord& cd, const MediumInfo&) { EXPECT_TRUE(cd.fixatingSeen()); }},
        {"may not fit stops at the last chance",
         {"WARNING: Data may not fit on current disk.", "Last chance to quit, starting real write in    9 seconds."},
         "may not fit",
         nullptr},
        {"may not fit is the error of a failed run",
         {"WARNING: Data may not fit on current disk."},
         "",
         [](const Cdrecord& cd, const MediumInfo&) { EXPECT_EQ(cd.failureMessage(), "may not fit"); }},
        {"overburn allows what may not fit",
         {"WARNING: Data may not fit on current disk.", "Last chance to quit, starting real write in    9 seconds."},
         "",
         [](const Cdrecord& cd, const MediumInfo&) { EXPECT_FALSE(cd.firstErrorMessage().has_value()); },
         [](Cdrecord& cd, MediumInfo& m) {
             // Has to be set before the lines arrive, because the decision falls at the "Last
             // chance" line; without it the same two lines end in "may not fit".
             cd.allowOverburn();
             // Treats the run as single session, so room for a further session is no concern here.
             // That limit is covered by the next two cases: 11249 remaining blocks ask for a
             // restart without multi, 11250 let the run go on.
             m.singleSession = 1;
         }},
        {"no room for another session",
         {"Blocks total: 359849 Blocks current: 20000 Blocks remaining: 11249",
          "Starting to write CD/DVD at speed 8 in real TAO mode for multi session.",
          "Last chance to quit, starting real write in    9 seconds."},
         "restartWithoutMulti",
         nullptr},
        {"room for another session",
         {"Blocks total: 359849 Blocks current: 20000 Blocks remaining: 11250",
          "Starting to write CD/DVD at speed 8 in real TAO mode for multi session.",
          "Last chance to quit, starting real write in    9 seconds."},
         "",
         [](const Cdrecord&, const MediumInfo& m) { EXPECT_EQ(m.singleSession, 0); }},
        {"fixation estimate of a blank CD-R at speed 4",
         {"Blocks total: 359849 Blocks current: 359849 Blocks remaining: 350000",
          "Starting to write CD/DVD at speed 4 in real TAO mode for single session."},
         "",
         [](const Cdrecord& cd, const MediumInfo& m) {
             // Current equals total, so the disc is blank and the longer estimate of a first
             // session applies.
             EXPECT_EQ(cd.estimatedFixationSeconds(), 51);
             EXPECT_EQ(m.writingSpeed, 4);
             EXPECT_EQ(m.singleSession, 1);
         }},
        {"speed 0 counts as 1, following session on a rewritable medium",
         {"  Is erasable", "Blocks total: 359849 Blocks current: 300000 Blocks remaining: 290000",
          "Starting to write CD/DVD at speed 0 in real TAO mode for multi session."},
         "",
         [](const Cdrecord& cd, const MediumInfo& m) {
             EXPECT_EQ(m.writingSpeed, 1);
             // Current is below total, which makes this a following session: 6750 / 75 is 90
             // seconds, and the factor for rewritable media makes it 198.
             EXPECT_EQ(cd.estimatedFixationSeconds(), (6750 / 75) * 220 / 100);
         }},
    };
}

class CdrecordGrammar : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(CdrecordGrammar, ParsesLines) {
    const GrammarCase& c = GetParam();
    MediumInfo medium;
    // Gives the cases a known start, so that a total of 0 afterwards proves that nothing was
    // stored.
    medium.blocksTotal = 0;
    // The parser gets a pointer and writes its findings into medium. Medium is declared first and
    // therefore outlives it.
    Cdrecord cd("cdrecord", quietSettings(), "0,0,0", &medium);
    if (c.before) c.before(cd, medium);
    std::string thrown;
    for (size_t i = 0; i < c.lines.size(); ++i) {
        try {
            cd.parseLine(c.lines[i]);
        } catch (const Exception& e) {
            // Only the last line may throw. With three lines, an exception at i = 0 compares 1
            // with 3 and ends the test, since later lines would go unparsed.
            ASSERT_EQ(i + 1, c.lines.size()) << "line " << i << " threw " << e.message();
            thrown = e.message();
        }
    }
    // Also catches an expected exception that never came, because thrown is then still empty.
    EXPECT_EQ(thrown, c.thrown);
    if (c.check) c.check(cd, medium);
}

// GoogleTest accepts only letters, digits and underscores in the name of a parameterized test and
// wants each name to be unique. Other characters become underscores, so "tray open" is listed as
// tray_open; case names must still differ after that.
INSTANTIATE_TEST_SUITE_P(Lines, CdrecordGrammar, ::testing::ValuesIn(grammarCases()),
                         [](const ::testing::TestParamInfo<GrammarCase>& info) {
                             std::string name;
                             // The cast matters because isalnum() is undefined for negative
                             // values, which a plain char can have.
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// The "%s" shows that the address is passed on as it stands and not used as a format string.
TEST(Cdrecord, DeviceArgumentComesFirstAndVerbatim) {
    Cdrecord cd("cdrecord", quietSettings(), "ATAPI:0,1,0 %s");
    ASSERT_EQ(cd.getArgs().size(), 2u);
    EXPECT_EQ(cd.getArgs()[1], "dev=ATAPI:0,1,0 %s");
}

// The medium block is optional, and lines that would fill it must do no harm without it. The start
// line at speed 4 leaves the estimate at 150, whereas the blank disc above gets 51.
TEST(Cdrecord, ParsesWithoutMediumBlock) {
    Cdrecord cd("cdrecord", quietSettings(), "0,0,0");
    cd.parseLine("Blocks total: 1 Blocks current: 1 Blocks remaining: 1");
    cd.parseLine("Starting to write CD/DVD at speed 4 in real TAO mode for single session.");
    cd.parseLine("Last chance to quit, starting real write in    9 seconds.");
    EXPECT_EQ(cd.lastKind(), Cdrecord::otherLine);
    EXPECT_EQ(cd.estimatedFixationSeconds(), 150);
}

// The rows follow from 150 seconds for a first session or 90 for a following one, divided by the
// speed in whole numbers, then times 1.4, or 2.2 if erasable. For a first session at speed 4, 150
// / 4 gives 37, and 37 * 140 / 100 gives 51. Dividing last would give 52. Speed 0 counts as 1,
// hence 210.
TEST(Estimates, Fixation) {
    struct Row {
        bool first, erasable;
        int speed, seconds;
    } rows[] = {
        {true, false, 4, 51}, {true, true, 4, 81}, {false, false, 1, 126}, {false, true, 8, 24}, {true, false, 0, 210},
    };
    for (const Row& r : rows)
        EXPECT_EQ(fixationEstimate(r.first, r.erasable, r.speed), r.seconds)
            << r.first << r.erasable << " speed " << r.speed;
}

// The expected values keep the steps of the whole-number arithmetic visible. Fast blanking at
// speed 4 is 60 + 9 = 69, times 12 / 10, which is 82. With "all" and an unknown size of 0 blocks,
// a flat 4800 seconds is used without regard to the speed. The last row has speed 0 counted as 1:
// 7500 / 75 is 100, and 109 * 12 / 10 is 130.
TEST(Estimates, Blanking) {
    struct Row {
        const char* mode;
        long blocks;
        int speed, seconds;
    } rows[] = {
        {"fast", 359849, 4, (240 / 4 + 9) * 12 / 10},
        {"all", 359849, 4, ((359849 / 75) / 4 + 9) * 12 / 10},
        {"all", 0, 4, 4800 * 12 / 10},
        {"session", 7500, 0, (100 + 9) * 12 / 10},
    };
    for (const Row& r : rows) EXPECT_EQ(blankingEstimate(r.mode, r.blocks, r.speed), r.seconds) << r.mode;
}

TEST(Estimates, CapacityHint) {
    MediumInfo m;
    m.blocksTotal = 359849;
    m.blocksCurrent = 359849;
    m.blocksRemaining = 359849;
    m.sectorSize = 2048;
    // A block of 2048 bytes counts as 2 in the hint, so 359849 becomes 719698. The last figure has
    // the overhead of a first session taken off beforehand: 359849 - 11250 is 348599, doubled
    // 697198.
    EXPECT_EQ(capacityHint(m), "capacity 719698 719698 697198");
    m.blocksCurrent = 100000;
    m.blocksRemaining = 5000;  // less than a following session's overhead
    // What remains does not cover the overhead, and the figure stops at 0 instead of going
    // negative.
    EXPECT_EQ(capacityHint(m), "capacity 719698 200000 0");
}

using Args = std::vector<std::string>;

// The order of the arguments is compared too, not just their presence. Each row changes a few
// options and lists the complete result, so an argument that slips in unasked fails as well.
TEST(CdrecordArguments, Write) {
    CdWriteOptions base;
    base.address = "0,1,0";
    base.speed = 8;
    struct Row {
        const char* name;
        std::function<void(CdWriteOptions&, CdTracks&)> setup;
        Args expected;
    } rows[] = {
        {"on the fly, small image padded",
         [](CdWriteOptions&, CdTracks& t) { t.scheduledExtents = 300; },
         {"dev=0,1,0", "-multi", "speed=8", "-v", "tsize=300s", "-waiti", "padsize=212s", "-data", "-"}},
        {"on the fly, no padding from 512 on",
         [](CdWriteOptions& o, CdTracks& t) {
             // The first size that needs no padding. The row above has 300 extents and is filled
             // up with 212 to reach the same 512.
             t.scheduledExtents = 512;
             // Closing the disc is what removes -multi from the expected list.
             o.closeCD = true;
         },
         {"dev=0,1,0", "speed=8", "-v", "tsize=512s", "-waiti", "-data", "-"}},
        {"image file with every option",
         [](CdWriteOptions& o, CdTracks& t) {
             // The empty entry must vanish; passed on, it would reach the tool as an argument of
             // its own.
             o.cdrecordArgs = {"-eject", "", "fs=8m"};
             o.overburn = true;
             o.overburnArgs = {"-overburn", "-ignsize"};
             o.wantsTAO = true;
             o.burnFree = true;
             o.dummy = true;
             o.gracetime = 3;
             // An image on disk is named by its path, so the size, the waiting and the "-" for
             // standard input that the on-the-fly rows have all disappear.
             t.kind = CdTracks::imageFile;
             t.imagePath = "/spool/cdimage0.iso";
         },
         {"dev=0,1,0", "-eject", "fs=8m", "-overburn", "-ignsize", "-tao", "driveropts=burnfree", "-dummy",
          "gracetime=3", "-multi", "speed=8", "-v", "-data", "/spool/cdimage0.iso"}},
        {"audio in DAO with CD-TEXT",
         [](CdWriteOptions& o, CdTracks& t) {
             o.dao = true;
             // Both modes are asked for on purpose: -dao wins and -tao must not appear beside it.
             o.wantsTAO = true;
             o.closeCD = true;
             t.kind = CdTracks::audio;
             t.cdText = true;
             t.paths = {"a.wav", "b.wav"};
         },
         {"dev=0,1,0", "speed=8", "-v", "-pad", "-dao", "-text", "-useinfo", "a.wav", "b.wav"}},
        {"files as tracks",
         [](CdWriteOptions&, CdTracks& t) {
             t.kind = CdTracks::files;
             t.paths = {"x.iso", "y.bin"};
         },
         {"dev=0,1,0", "-multi", "speed=8", "-v", "-data", "-pad", "x.iso", "y.bin"}},
    };
    for (const Row& r : rows) {
        // Each row starts from a fresh copy of the base options and new tracks, so rows do not
        // depend on their order.
        CdWriteOptions options = base;
        CdTracks tracks;
        r.setup(options, tracks);
        EXPECT_EQ(cdrecordWriteArgs(options, tracks), r.expected) << r.name;
    }
}

TEST(CdrecordArguments, BlankAndCopy) {
    // Without a grace time the argument is left out entirely; the next call, with 2, puts it
    // between the blanking mode and the speed.
    EXPECT_EQ(cdrecordBlankArgs("0,0,0", "fast", std::nullopt, 4), (Args{"dev=0,0,0", "blank=fast", "speed=4", "-v"}));
    EXPECT_EQ(cdrecordBlankArgs("0,0,0", "all", 2, 1),
              (Args{"dev=0,0,0", "blank=all", "gracetime=2", "speed=1", "-v"}));
    CdWriteOptions o;
    o.address = "0,1,0";
    o.cdrecordArgs = {"-eject"};
    o.overburn = true;  // not part of a copy
    o.overburnArgs = {"-overburn"};
    o.burnFree = true;
    o.speed = 16;
    // The source device takes the place of the tracks, with -isosize before it and no -data. The
    // user's own arguments and the burnfree option are kept from the write options.
    EXPECT_EQ(cdrecordCopyArgs(o, "/dev/scd0"), (Args{"dev=0,1,0", "-eject", "driveropts=burnfree", "-multi",
                                                        "speed=16", "-v", "-isosize", "/dev/scd0"}));
}

}  // namespace
