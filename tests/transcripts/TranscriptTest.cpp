// The recorded outputs of the real Debian tools (tests/fixtures/tools)
// replayed through the drivers: a stand-in tool prints each transcript with
// its line ends, carriage returns and result, and the test states what the
// client is sent (the tool lines, the HINT lines, the ERR message) and what
// the status page shows (the writer's state and percent).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Transcript.h"
#include "base/Exception.h"
#include "recording/WriterStatus.h"
#include "recording/drivers/CdRecording.h"
#include "recording/drivers/Cdrdao.h"
#include "recording/drivers/Growisofs.h"
#include "recording/drivers/ImageBuilder.h"
#include "recording/drivers/MediumInspection.h"

namespace fs = std::filesystem;

namespace {

// The directory that holds kiln-replay. KILN_BINDIR names it; unset or empty, it is the directory
// of the running test program, taken from /proc, so the working directory does not matter.
std::string binDir() {
    if (const char* dir = std::getenv("KILN_BINDIR"); dir && *dir) return dir;
    return fs::read_symlink("/proc/self/exe").parent_path().string();
}

// Without KILN_FIXTURES the path is derived from this source file's name at compile time: two
// levels up from tests/transcripts/TranscriptTest.cpp is tests, then fixtures/tools. That works
// only while the source tree is still reachable under that name.
std::string fixtureDir() {
    if (const char* dir = std::getenv("KILN_FIXTURES"); dir && *dir) return dir;
    return fs::path(__FILE__).parent_path().parent_path() / "fixtures" / "tools";
}

// What the client and the status page get, in the order it happened.
class ShownSink : public ProgressSink {
public:
    void hint(const std::string& text) override { hints.push_back(text); }
    // The line is also kept without its tag, because with the tag in front an empty line would no
    // longer look empty to the test.
    void toolLine(std::string_view tag, const std::string& line) override {
        toolLines.push_back(std::string(tag) + " " + line);
        lineTexts.push_back(line);
    }
    // Each state opens a new list of percents, as the percent may start again from 0 when the next
    // step begins. A state reported twice opens two lists.
    void writerState(int state) override {
        states.push_back(state);
        steps.emplace_back();
    }
    // A percent that comes before the first state gets a list of its own; back() on an empty
    // vector would be undefined.
    void percentDone(int percent) override {
        if (steps.empty()) steps.emplace_back();
        steps.back().push_back(percent);
    }

    std::vector<std::string> hints;
    std::vector<std::string> toolLines;
    std::vector<std::string> lineTexts;
    std::vector<int> states;
    std::vector<std::vector<int>> steps;  // the status page's percents, per state
    // Looks back past states that reported no percent: after writing up to 100 and a fixating
    // state without percents the answer is still 100. It is -1 if no percent came at all.
    int lastPercent() const {
        for (auto it = steps.rbegin(); it != steps.rend(); ++it)
            if (!it->empty()) return it->back();
        return -1;
    }
};

// One value for each driver call that runDriver can make. A new value needs a branch there, or the
// run does nothing and returns "" as if it had succeeded.
enum class Run { cdWrite, cdBlank, cdCopy, dvdWrite, dvdBlank, dvdFormat, cdrdaoCopy, probe, msinfo, atip, image };

// One row of the table in cases(). The rows are filled by position, so a field inserted in the
// middle shifts the values after it; new fields belong at the end, with a default.
struct Case {
    std::string fixture;  // below tests/fixtures/tools
    Run run;
    std::string err;  // the ERR text the client gets, "" for success
    // The client's HINT lines: these in this order (others between them)...
    std::vector<std::string> hints;
    // ...and none beginning with these.
    std::vector<std::string> noHints;
    // The writer states the status page went through, in order.
    std::vector<int> states;
    // Whole percents, cut and not rounded: a write that stops at 7 of 20 shows 35, a copy that
    // stops at 10 of 46 shows 21 (21.7), an image at 84.71 shows 84. A 0 is checked like other
    // values, so it demands that a percent was reported.
    int lastPercent = -1;  // the status page's percent at the end, -1: not checked
    // The bool is what the driver returned: "no disc" for the probe, "reloaded" for a DVD write.
    // For the other runs it stays false.
    std::function<void(const MediumInfo&, bool)> medium = nullptr;  // the medium block; the probe's answer
};

class Transcripts : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        char name[] = "/tmp/kiln-transcripts-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root = name;
        settings.logDir = root;
        settings.terminateGraceMs = 2000;
    }
    void TearDown() override { fs::remove_all(root); }

    // A stand-in for the tool that prints the transcript whatever it is
    // asked.
    ToolSetup standIn(const std::string& fixture) {
        std::string path = root + "/tool";
        // With exec the replay program takes the place of the shell, and the driver sees its exit
        // code or signal directly; a shell left in between could report a death by signal 9 as
        // exit code 137. The stream is a temporary and is closed at the end of this statement, so
        // the script is complete before it is started. The paths stand in single quotes and must
        // not contain one.
        std::ofstream(path) << "#!/bin/sh\nexec '" << binDir() << "/kiln-replay' '" << fixtureDir() << "/" << fixture
                            << "' \"$@\"\n";
        // The stream creates the file without execute permission, so the driver could not start it
        // otherwise.
        fs::permissions(path, fs::perms::owner_all);
        return ToolSetup{path, settings, std::nullopt};
    }

    std::string root;
    ProcessSettings settings;
};

// Runs the driver of `run` on the stand-in; the ERR text, "" on success.
std::string runDriver(Run run, const ToolSetup& tool, const std::string& root, MediumInfo& medium, ShownSink& sink,
                      bool& answer) {
    // Only the program's own Exception counts as the error sent to the client. Another exception
    // type, such as one from the standard library, leaves the function and fails the test.
    try {
        switch (run) {
            case Run::cdWrite: {
                CdWriteOptions options;
                options.address = "0,0,0";
                CdTracks tracks;
                tracks.kind = CdTracks::imageFile;
                // Only a name: the test creates no image there, and the output comes from the
                // transcript. The same holds for the DVD image below.
                tracks.imagePath = root + "/cdimage0.iso";
                runCdrecord(tool, options, tracks, nullptr, medium, sink);
                break;
            }
            case Run::cdBlank:
                runCdrecordBlank(tool, "0,0,0", "fast", std::nullopt, 4, medium, sink);
                break;
            case Run::cdCopy: {
                CdWriteOptions options;
                options.address = "0,0,0";
                runCdrecordCopy(tool, options, "/dev/sr1", medium, sink);
                break;
            }
            case Run::dvdWrite: {
                DvdWriteOptions options;
                options.device = "/dev/scd1";
                options.directory = false;
                options.imagePath = root + "/dvdimage1.iso";
                // The return value is kept for the row's medium check, which expects true after
                // the successful DVD write.
                answer = runGrowisofs(tool, options, nullptr, "/usr/bin/genisoimage", medium, sink);
                break;
            }
            case Run::dvdBlank:
                runDvdBlank(tool, "/dev/scd1", "all", root + "/blank", false, 0, medium, sink);
                break;
            case Run::dvdFormat:
                // Formatting takes no medium block, so a row for it can check only the error,
                // hints, states and percents.
                runDvdFormat(tool, "/dev/scd1", true, sink);
                break;
            case Run::cdrdaoCopy: {
                CdrdaoCopyOptions options;
                options.sourceAddress = "1,0,0";
                options.address = "0,0,0";
                runCdrdaoCopy(tool, options, medium, sink);
                break;
            }
            case Run::probe:
                // The probe takes neither the sink nor the medium block. Its rows therefore expect
                // no hints and no states, and their check looks at the answer alone.
                answer = noDisc(tool, "0,0,0", false, ProbeTiming{2, 10, 10});
                break;
            case Run::msinfo:
                msinfo(tool, "0,0,0", medium, sink);
                break;
            case Run::atip:
                // Without a sink, the result can be seen only in the medium block.
                atip(tool, "0,0,0", medium);
                break;
            case Run::image: {
                ImageRequest request;
                request.sessionDir = root;
                request.volumeID = "KILNTREE";
                request.address = "0,0,0";
                request.imagePath = root + "/cdimage0.iso";
                // Nothing creates this file, so the request names a loader that does not exist.
                request.isolinuxLoader = root + "/none";
                // Built into a file: the messages come on the merged output.
                request.imageOnTheFly = false;
                runMkisofs(tool, request, sink);
                break;
            }
        }
    } catch (const Exception& e) {
        return e.message();
    }
    return "";
}

TEST_P(Transcripts, ReplayedThroughTheDriver) {
    const Case& c = GetParam();
    // An unreadable fixture or an unknown header throws here, before a driver is started.
    Transcript transcript = Transcript::load(fixtureDir() + "/" + c.fixture);
    ASSERT_FALSE(transcript.source.empty());

    MediumInfo medium;
    ShownSink sink;
    bool answer = false;
    std::string err = runDriver(c.run, standIn(c.fixture), root, medium, sink, answer);
    // Adds the fixture's name to each failure reported below.
    SCOPED_TRACE(c.fixture);
    EXPECT_EQ(err, c.err);

    // Carriage returns after line ends give no empty lines.
    for (const std::string& line : sink.lineTexts) EXPECT_FALSE(line.empty());

    // The search for each expected hint starts just after the one found before, which enforces the
    // order but allows other hints in between. With hints A, B, C and expected A, C, the first is
    // found at 0 and the second is sought from 1. A hint listed twice must also have been sent
    // twice. After a miss the position stays, so the remaining hints are still checked.
    size_t at = 0;
    for (const std::string& expected : c.hints) {
        auto found = std::find(sink.hints.begin() + static_cast<long>(at), sink.hints.end(), expected);
        EXPECT_NE(found, sink.hints.end()) << "hint \"" << expected << "\" missing or out of order";
        if (found != sink.hints.end()) at = static_cast<size_t>(found - sink.hints.begin()) + 1;
    }
    // These are prefixes: "Track 01" forbids all progress of that track, while "percentDone 100"
    // forbids only the end and lets smaller percents pass.
    for (const std::string& prefix : c.noHints)
        for (const std::string& h : sink.hints) EXPECT_FALSE(h.starts_with(prefix)) << h;
    // Compared as a whole, so a state that is additional, repeated or out of order fails as well.
    // A write that fails early must not show fixating.
    EXPECT_EQ(sink.states, c.states);
    // The value comes from the last state that reported a percent. The successful DVD write
    // expects 0 although its hints reach 100, because the fixating state starts again at 0.
    if (c.lastPercent >= 0) {
        EXPECT_EQ(sink.lastPercent(), c.lastPercent);
    }

    // The shown percent never goes back within a step, on the status page
    // nor in the client's percentDone hints.
    for (const std::vector<int>& step : sink.steps)
        EXPECT_TRUE(std::is_sorted(step.begin(), step.end())) << ::testing::PrintToString(step);
    // Below all valid percents, so the first hint of a step passes, even 0.
    double last = -1;
    for (const std::string& h : sink.hints) {
        // Fixating is a step of its own, so its percents may start below the 100 that writing
        // reached. Equal values in a row are allowed.
        if (h == "fixating") last = -1;
        if (!h.starts_with("percentDone ")) continue;
        // 12 is the length of "percentDone " with its blank; "percentDone 50.400002" leaves
        // 50.400002.
        double p = std::stod(h.substr(12));
        EXPECT_GE(p, last) << h;
        last = p;
    }
    // An empty function means that the row checks nothing of the medium, and calling it would
    // throw.
    if (c.medium) c.medium(medium, answer);
}

// The table serves twice: it is the source of the replay tests and the list of covered fixtures
// for the corpus test at the end. A fixture added to the directory needs a row here, except for
// the inquiries.
std::vector<Case> cases() {
    // Short names for the table, as int, the type in which the sink records the states.
    const int writing = writerWriting, fixating = writerFixating;
    // The rows are grouped by tool. Failures expect the tool's own message where it gave one, and
    // otherwise a text such as "cdrecord killed by signal 9". The capacity hints count in half
    // blocks: the DVD with 2295104 blocks is announced as 4590208.
    return {
        // wodim
        {"wodim/write-data-tao.txt", Run::cdWrite, "",
         {"capacity 719694 719694 676712", "Track 01: 1 of 20", "Track 01: 20 of 20", "fixating", "percentDone 100"},
         {},
         {writing, fixating},
         100},
        {"wodim/write-audio-dao.txt", Run::cdWrite, "",
         {"capacity 719698 719698 634378", "Track 01: 20 of 70", "Track 01: 40 of 70", "Track 01: 70 of 70", "fixating",
          "percentDone 100", "CD was closed"},
         {},
         {writing, fixating},
         100},
        {"wodim/write-second-session.txt", Run::cdWrite, "",
         {"capacity 719694 675090 651342", "Track 01: 10 of 10", "fixating", "percentDone 100"}, {},
         {writing, fixating}, 100},
        {"wodim/copy-isosize.txt", Run::cdCopy, "", {"Track 01: 60 of 120", "Track 01: 120 of 120", "fixating"}, {},
         {writing, fixating}, 100},
        {"wodim/write-no-drive.txt", Run::cdWrite, "Cannot open SCSI driver! (No such file or directory)", {}, {},
         {writing}},
        {"wodim/write-permission-denied.txt", Run::cdWrite, "Cannot open SCSI driver! (Permission denied)", {}, {},
         {writing}},
        {"wodim/write-wrong-disk.txt", Run::cdWrite, "No disk / Wrong disk!", {}, {}, {writing}},
        {"wodim/write-error.txt", Run::cdWrite, "write error", {"Track 01: 7 of 20"}, {"fixating", "percentDone"},
         {writing}, 35},
        {"wodim/buffer-underrun.txt", Run::cdWrite, "write error - loss of streaming", {"Track 01: 11 of 20"},
         {"fixating"}, {writing}, 55},
        {"wodim/opc-failed.txt", Run::cdWrite, "power calibration area error", {}, {"Track 01"}, {writing}, 0},
        {"wodim/opc-failed-no-sense.txt", Run::cdWrite, "OPC failed.", {}, {}, {writing}},
        {"wodim/fixation-error.txt", Run::cdWrite, "command sequence error", {"Track 01: 20 of 20", "fixating"}, {},
         {writing, fixating}},
        {"wodim/medium-removed.txt", Run::cdWrite, "medium not present", {"Track 01: 4 of 20"}, {"fixating"}, {writing},
         20},
        {"wodim/write-killed.txt", Run::cdWrite, "cdrecord killed by signal 9", {"Track 01: 9 of 20"}, {}, {writing}, 45},
        {"wodim/high-speed-medium.txt", Run::cdWrite, "Trying to use high speed medium on low speed writer.", {}, {},
         {writing}},
        {"wodim/may-not-fit.txt", Run::cdWrite, "may not fit", {"capacity 719694 719694 0"}, {"Track 01"}, {writing}},
        {"wodim/blank-fast.txt", Run::cdBlank, "", {"percentDone 100.000000"}, {}, {writerBlanking}, 100,
         [](const MediumInfo& m, bool) { EXPECT_EQ(m.blankState, 1); }},
        {"wodim/blank-failed.txt", Run::cdBlank, "cannot write medium - incompatible format", {}, {"percentDone 100"},
         {writerBlanking}, 0, [](const MediumInfo& m, bool) { EXPECT_NE(m.blankState, 1); }},
        {"wodim/probe-ready.txt", Run::probe, "", {}, {}, {}, -1,
         [](const MediumInfo&, bool noDisc) { EXPECT_FALSE(noDisc); }},
        {"wodim/probe-no-disc-tray-closed.txt", Run::probe, "", {}, {}, {}, -1,
         [](const MediumInfo&, bool noDisc) { EXPECT_TRUE(noDisc); }},
        {"wodim/probe-becoming-ready.txt", Run::probe, "", {}, {}, {}, -1,
         [](const MediumInfo&, bool noDisc) { EXPECT_TRUE(noDisc); }},
        {"wodim/probe-no-drive.txt", Run::probe, "", {}, {}, {}, -1,
         [](const MediumInfo&, bool noDisc) { EXPECT_TRUE(noDisc); }},
        {"wodim/msinfo-second-session.txt", Run::msinfo, "", {"msinfo 0 44604"}, {}, {}, -1,
         [](const MediumInfo& m, bool) {
             EXPECT_EQ(m.lastSessionStart, 0);
             // The medium block counts in whole blocks, the hint in half ones: 22302 * 2 = 44604.
             EXPECT_EQ(m.nextWritableAddress, 22302);
         }},
        {"wodim/atip-cdrw.txt", Run::atip, "", {}, {}, {}, -1,
         [](const MediumInfo& m, bool) {
             // Erasable is compared with 1 and not tested as a truth value, so another non-zero
             // value would fail.
             EXPECT_EQ(m.erasable, 1);
             EXPECT_EQ(m.manufacturerIndex, 11);
         }},
        {"wodim/ultra-high-speed.txt", Run::cdWrite,
         "Trying to use ultra high speed medium on a writer which is not compatible with ultra high speed media.",
         {}, {"fixating"}, {writing}},
        // growisofs
        {"growisofs/write-error-lba.txt", Run::dvdWrite,
         ":-[ WRITE@LBA=330h failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error",
         {"growisofs started", "percentDone 0.000000"}, {"fixating"}, {writing}},
        {"growisofs/write-failed-only.txt", Run::dvdWrite, ":-( write failed: Input/output error",
         {"percentDone 4.000000"}, {"fixating"}, {writing}, 4},
        {"growisofs/close-track-failed.txt", Run::dvdWrite,
         ":-[ CLOSE TRACK failed with SK=5h/ASC=2Ch/ACQ=00h]: Input/output error",
         {"percentDone 50.000000", "percentDone 100.000000", "fixating"}, {}, {writing, fixating}},
        {"growisofs/does-not-fit.txt", Run::dvdWrite,
         "data does not fit: 2400000 blocks to be written, 2295104 blocks free",
         {"capacity 4590208 4590208 4590208"}, {"fixating"}, {writing}},
        {"growisofs/overburn-ignoring.txt", Run::dvdWrite, "",
         {"percentDone 50.000000", "percentDone 100.000000", "fixating"}, {}, {writing, fixating}},
        {"growisofs/builder-interleaved.txt", Run::dvdWrite, "",
         {"percentDone 2.940000", "percentDone 5.880000", "percentDone 50.010000", "percentDone 99.980000",
          "percentDone 100", "fixating"},
         {"percentDone 2.000000", "percentDone 5.000000"},
         {writing, fixating}},
        {"growisofs/write-dvdrw-success.txt", Run::dvdWrite, "",
         {"percentDone 0.000000", "percentDone 50.000000", "percentDone 100.000000", "fixating",
          "capacity 4590208 4590208 4231808"},
         {}, {writing, fixating}, 0, [](const MediumInfo&, bool reloaded) { EXPECT_TRUE(reloaded); }},
        {"growisofs/multisession-append.txt", Run::dvdWrite, "",
         {"percentDone 0.000000", "percentDone 49.990252", "percentDone 100", "fixating"}, {}, {writing, fixating}, 0,
         [](const MediumInfo& m, bool) { EXPECT_EQ(m.blocksCurrent, 2295104 - 178832); }},
        {"growisofs/unable-to-open-permission.txt", Run::dvdWrite, "unable to open /dev/scd1", {}, {}, {writing}},
        {"growisofs/no-medium.txt", Run::dvdWrite, "unable to open /dev/scd1", {}, {}, {writing}},
        {"growisofs/wrong-medium.txt", Run::dvdWrite, ":-( /dev/scd1: media is not recognized as recordable DVD: 9", {},
         {}, {writing}},
        {"growisofs/opc-failed.txt", Run::dvdWrite,
         ":-[ PERFORM OPC failed with SK=3h/ASC=73h/ACQ=03h]: Input/output error", {}, {"fixating"}, {writing}},
        {"growisofs/medium-removed.txt", Run::dvdWrite,
         ":-[ WRITE@LBA=7800h failed with SK=2h/ASC=3Ah/ACQ=00h]: No medium found", {"percentDone 8.000000"},
         {"fixating"}, {writing}, 8},
        {"growisofs/killed.txt", Run::dvdWrite, "growisofs killed by signal 9", {"percentDone 20.000000"}, {}, {writing},
         20},
        {"growisofs/blank-all.txt", Run::dvdBlank, "", {"percentDone 49.000000", "percentDone 100.000000"}, {},
         {writerBlanking}, 100},
        {"growisofs/blank-write-error.txt", Run::dvdBlank,
         ":-[ WRITE@LBA=38000h failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error", {"percentDone 10.000000"}, {},
         {writerBlanking}, 10},
        {"dvd+rw-format/format-force.txt", Run::dvdFormat, "",
         {"dvd-format started", "percentDone 0.000000", "percentDone 1.200000", "percentDone 50.400002",
          "percentDone 100.000000"},
         {}, {writing}, 100},
        // dvd+rw-format's failures are only logged; the write after it says
        // what is wrong.
        {"dvd+rw-format/no-drive.txt", Run::dvdFormat, "", {"dvd-format started"}, {"percentDone"}, {writing}, 0},
        // genisoimage
        {"genisoimage/build-tree.txt", Run::image, "",
         {"percentDone 21.200000", "percentDone 42.350000", "percentDone 63.500000", "percentDone 84.710000"}, {},
         {writerCreatingImage}, 84},
        {"genisoimage/no-such-directory.txt", Run::image, "can't make CD-image", {}, {"percentDone"},
         {writerCreatingImage}, 0},
        // cdrdao
        {"cdrdao/copy-success.txt", Run::cdrdaoCopy, "", {"Track 01: 23 of 46", "Track 01: 46 of 46"}, {}, {writing},
         100, [](const MediumInfo& m, bool) { EXPECT_EQ(m.firstTrackData, 1); }},
        {"cdrdao/no-drive.txt", Run::cdrdaoCopy, "ERROR: Unable to open SCSI device /dev/sr0: No such file or directory.",
         {}, {"Track 01"}, {writing}, 0},
        {"cdrdao/opc-failed.txt", Run::cdrdaoCopy, "ERROR: Power calibration failed.", {}, {"Track 01"}, {writing}, 0},
        {"cdrdao/killed.txt", Run::cdrdaoCopy, "cdrdao killed by signal 9", {"Track 01: 10 of 46"}, {}, {writing}, 21},
        {"cdrdao/write-data-failed.txt", Run::cdrdaoCopy, "ERROR: Write data failed.",
         {"Track 01: 12 of 540", "Track 01: 24 of 540"}, {}, {writing}, 4},
        {"cdrdao/raw-lead-in-out.txt", Run::cdrdaoCopy, "",
         {"Track 01: 40 of 55", "Track 01: 55 of 55"}, {"Track 01: 1 of 15", "Track 01: 15 of 15"}, {writing}, 100},
    };
}

// GoogleTest allows only letters, digits and underscores in these names, so
// "wodim/write-error.txt" becomes wodim_write_error_txt. The names must also be unique: a fixture
// used in two rows, or two that differ only in punctuation, would clash.
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name = info.param.fixture;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    // The tool's directory stays part of the name, which keeps files such as killed.txt of
    // growisofs and of cdrdao apart.
    return name;
}

// Makes a separate test of each row, so a single transcript can be run alone with a filter on its
// fixture name.
INSTANTIATE_TEST_SUITE_P(Corpus, Transcripts, ::testing::ValuesIn(cases()), caseName);

// Every fixture names its source and is replayed by a case.
TEST(TranscriptCorpus, EveryFixtureHasASourceAndACase) {
    // Collected from the table itself, so there is no second list to keep up to date.
    std::vector<std::string> covered;
    for (const Case& c : cases()) covered.push_back(c.fixture);
    int count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(fixtureDir())) {
        if (!entry.is_regular_file() || entry.path().extension() != ".txt") continue;
        // Relative to the fixture directory, in the form the rows use, such as
        // "cdrdao/killed.txt"; the full path would match none of them.
        std::string relative = fs::relative(entry.path(), fixtureDir()).string();
        ++count;
        // Stands before the exception for the inquiries, so they too must load and name a source.
        // A fixture that throws is reported and the walk goes on to the next.
        EXPECT_NO_THROW(Transcript::load(entry.path().string())) << relative;
        // The inquiries are read by the writer discovery's tests.
        if (relative.starts_with("wodim/inquiry-")) continue;
        EXPECT_NE(std::find(covered.begin(), covered.end(), relative), covered.end()) << relative << " is replayed by no case";
    }
    // Without this a directory with no transcripts in it would pass, as the loop would have
    // checked nothing.
    EXPECT_GT(count, 0);
}

}  // namespace
