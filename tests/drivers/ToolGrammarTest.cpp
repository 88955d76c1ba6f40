// The copy tool's progress, the verify and read-test argument lists and the
// medium key in a preparer text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Exception.h"
#include "recording/WriterStatus.h"
#include "recording/drivers/Cdrdao.h"
#include "recording/drivers/MediumInspection.h"
#include "recording/drivers/Verify.h"

using Args = std::vector<std::string>;

namespace {

// Rows cover lines that must leave the defaults alone as well as lines that match. A progress line
// needs both amounts, so "Wrote 12 MB" changes nothing, and one without a buffer figure leaves the
// fill at 100. Only "1 DATA 0:00:00" sets firstTrackData; "2 DATA 5" leaves it at 0.
TEST(CdrdaoGrammar, Lines) {
    struct Row {
        const char* line;
        bool progress;
        int written, total, buffer;
        int firstTrackData;
    } rows[] = {
        {"Wrote 12 of 650 MB (Buffer 98%).", true, 12, 650, 98, 0},
        {"Wrote 12 of 650 MB", true, 12, 650, 100, 0},
        {"Wrote 12 MB", false, 0, 0, 100, 0},
        {"1 DATA 0:00:00", false, 0, 0, 100, 1},
        {"2 DATA 5", false, 0, 0, 100, 0},
        {"Copying audio tracks", false, 0, 0, 100, 0},
    };
    for (const Row& row : rows) {
        // Built anew for each row so no value carries over from the line before. The medium is
        // declared ahead of the Cdrdao that gets its address, and so outlives it.
        MediumInfo medium;
        ProcessSettings settings;
        Cdrdao cd("cdrdao", settings, &medium);
        cd.parseLine(row.line);
        EXPECT_EQ(cd.progressLine(), row.progress) << row.line;
        EXPECT_EQ(cd.writtenMB(), row.written) << row.line;
        EXPECT_EQ(cd.totalMB(), row.total) << row.line;
        EXPECT_EQ(cd.bufferFill(), row.buffer) << row.line;
        EXPECT_EQ(medium.firstTrackData, row.firstTrackData) << row.line;
    }
}

TEST(CdrdaoArguments, Copy) {
    CdrdaoCopyOptions o;
    o.cdrdaoArgs = {"--driver", "generic-mmc"};
    o.speed = 8;
    o.sourceAddress = "0,0,0";
    o.address = "0,1,0";
    EXPECT_EQ(cdrdaoCopyArgs(o), (Args{"copy", "-n", "--on-the-fly", "--driver", "generic-mmc", "--speed", "8", "-v",
                                       "2", "--source-device", "0,0,0", "--device", "0,1,0"}));
    // The same options are used again, so speed and both addresses stay. Without driver arguments
    // no empty string may remain in the list, and --simulate comes before --speed.
    o.cdrdaoArgs.clear();
    o.simulate = true;
    EXPECT_EQ(cdrdaoCopyArgs(o), (Args{"copy", "-n", "--on-the-fly", "--simulate", "--speed", "8", "-v", "2",
                                       "--source-device", "0,0,0", "--device", "0,1,0"}));
}

TEST(VerifyArguments, VerifyAndReadTest) {
    EXPECT_EQ(verifyArgs(16, "/spool/s1", "/dev/sr1"), (Args{"maxSpeed=16", "/spool/s1", "/dev/sr1"}));
    // The directory already ends in a slash, and the output file name is joined to it without a
    // second one.
    EXPECT_EQ(readcdArgs("0,1,0", 24, "/var/spool/kiln/", 1),
              (Args{"dev=0,1,0", "speed=24", "sectors=0-1", "f=/var/spool/kiln/CD-1-S0"}));
}

TEST(VerifyArguments, WhatCanBeVerified) {
    // With the flag true a path without an extension is accepted; with it false the .iso file
    // passes and the .wav file does not.
    EXPECT_TRUE(isVerifiable(true, "/spool/s1/data"));
    EXPECT_TRUE(isVerifiable(false, "/spool/s1/disc.iso"));
    EXPECT_FALSE(isVerifiable(false, "/spool/s1/01.wav"));
}

// An empty key and no key are different results: "Key: nocomma" gives an empty string, while a
// bare "Key:" gives nullopt. The prefix matches in either case, and the key ends before the comma.
TEST(MediumKey, FromPreparerText) {
    struct Row {
        const char* preparer;
        std::optional<std::string> key;
    } rows[] = {
        {"Key: abc, Kilnserver Pro 3.1", "abc"},
        {"KEY: abc, Kilnserver Pro 3.1", "abc"},
        {"Key: nocomma", ""},
        {"Key: , x", ""},
        {"Key: a, x", "a"},
        {"Key: ab, x", "ab"},
        {"Key:", std::nullopt},
        {"Kilnserver Pro 3.1", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(mediumKeyOf(row.preparer), row.key) << row.preparer;
}

}  // namespace

#include <unistd.h>

#include <filesystem>

namespace {

TEST(ReadTest, OnlyInAPrivateDirectory) {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char name[] = "/tmp/kiln-readcd-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    std::string dir = name;
    ProcessSettings settings;
    settings.logDir = dir;
    ToolSetup tool{"/bin/true", settings, std::nullopt};
    EXPECT_NO_THROW(runReadcd(tool, "0,0,0", 4, dir, 0));
    // The tool is still /bin/true, which exits with 0, so the exception can only come from the
    // choice of directory.
    EXPECT_THROW(runReadcd(tool, "0,0,0", 4, "/tmp", 0), Exception);
    // The link leads to the very directory accepted above, so being reached through a link is the
    // one thing that differs.
    std::filesystem::create_directory_symlink(dir, dir + "/link");
    EXPECT_THROW(runReadcd(tool, "0,0,0", 4, dir + "/link", 0), Exception);
    ToolSetup failing{"/bin/false", settings, std::nullopt};
    try {
        runReadcd(failing, "0,0,0", 4, dir, 0);
        ADD_FAILURE() << "a failed read passed";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), "readcd failed");
    }
    // remove_all deletes the link itself and does not follow it, so a link to its own parent
    // causes no loop.
    std::filesystem::remove_all(dir);
}

}  // namespace
