// The drivers against the simulated drives: real image builder, simulated
// CD and DVD writers and the verify tool, in a throw-away simulation
// directory with unlimited write rate.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "process/Process.h"
#include "recording/WriterStatus.h"
#include "recording/drivers/CdRecording.h"
#include "recording/drivers/Growisofs.h"
#include "recording/drivers/ImageBuilder.h"
#include "recording/drivers/ImageStream.h"
#include "recording/drivers/MediumInspection.h"
#include "recording/drivers/Verify.h"
#include "RecordingSink.h"

namespace fs = std::filesystem;

namespace {

// The environment variable wins when it is set and not empty. Otherwise the tools are expected
// next to the running test program.
std::string binDir() {
    if (const char* dir = std::getenv("KILN_BINDIR"); dir && *dir) return dir;
    return fs::read_symlink("/proc/self/exe").parent_path().string();
}

bool contains(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// Each test has its own simulated drives, kept under its temporary root, so discs inserted by one
// test are not seen by the next. Drive 0 serves as the CD writer with address 0,0,0, drive 1 is
// reached as 0,1,0 or /dev/scd1.
class SimulatedDrive : public ::testing::Test {
protected:
    void SetUp() override {
        bin = binDir();
        // Checked before anything is created, so a missing simulator ends the set-up with a clear
        // message.
        ASSERT_TRUE(fs::exists(bin + "/kilnsim")) << "no simulated drives in " << bin;
        char name[] = "/tmp/kiln-drivers-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root = name;
        ::setenv("KILNSIM_DIR", (root + "/sim").c_str(), 1);
        settings.logDir = root + "/log";
        settings.terminateGraceMs = 2000;
        // Must come after the directory has been put into the environment, since the setting is
        // stored for the simulation found there.
        kilnsim({"rate", "all", "unlimited"});
    }
    void TearDown() override {
        ::unsetenv("KILNSIM_DIR");
        fs::remove_all(root);
    }

    ToolSetup tool(const std::string& program) const { return ToolSetup{bin + "/" + program, settings, std::nullopt}; }

    // Output lines of a program; a failing one fails the test.
    std::vector<std::string> runOk(const std::string& program, const std::vector<std::string>& args) {
        Process p(program, settings);
        p.addArgs(args);
        p.start();
        std::vector<std::string> lines;
        while (std::optional<std::string> line = p.readLine(30)) lines.push_back(*line);
        // The result is asked for after the output has been read to its end, so a talkative
        // program cannot block on a full pipe.
        int result = p.getResult();
        // An expectation and not an assertion, because an assertion cannot leave a function that
        // returns a value.
        EXPECT_EQ(result, 0) << program << " failed";
        return lines;
    }
    std::vector<std::string> kilnsim(const std::vector<std::string>& args) { return runOk(bin + "/kilnsim", args); }
    // The listing of the last session of drive `drive`.
    std::vector<std::string> discListing(int drive, long sessionStart) {
        // The disc is first saved as an image file, because isoinfo reads a file here and not the
        // simulated drive. The session start tells it which session's directory to list, so 0
        // shows the first one.
        std::string disc = root + "/disc" + std::to_string(drive) + ".iso";
        kilnsim({"save", std::to_string(drive), disc});
        return runOk("isoinfo", {"-l", "-i", disc, "-T", std::to_string(sessionStart)});
    }
    std::string makeSession(const std::string& name, const std::string& file, const std::string& text) {
        std::string dir = root + "/" + name;
        fs::create_directories(dir);
        std::ofstream(dir + "/" + file) << text;
        return dir;
    }

    ImageRequest imageOf(const std::string& session) const {
        ImageRequest r;
        r.sessionDir = session;
        r.volumeID = "KILNTEST";
        r.programVersion = "test";
        r.userName = "tester";
        r.clientHost = "localhost";
        r.organization = "kiln";
        r.address = "0,0,0";
        r.imagePath = root + "/cdimage0.iso";
        r.isolinuxLoader = root + "/none";
        return r;
    }

    // Measures and writes `session` on the fly to drive 0, as a write order
    // does; the multisession values are read when the image needs them.
    void writeOnTheFly(const std::string& session, MediumInfo& medium, RecordingSink& sink, CdWriteOptions& options) {
        // Builds the image twice: a first run only counts the extents, a second one delivers the
        // data while the CD writer runs. The writer is given the size from the first run.
        ImageRequest request = imageOf(session);
        request.blankState = medium.blankState;
        request.lastSessionStart = medium.lastSessionStart;
        request.nextWritableAddress = medium.nextWritableAddress;
        // The values go into the medium first and from there into the request, so both agree
        // afterwards. The hint about them lands in the same sink, where tests can see that the
        // query took place.
        request.queryMultisession = [&](ImageRequest& r) {
            msinfo(tool("cdrecord-dummy"), "0,0,0", medium, sink);
            r.lastSessionStart = medium.lastSessionStart;
            r.nextWritableAddress = medium.nextWritableAddress;
        };
        ImageProgress measured = runMkisofs(tool("mkisofs-dummy"), request, sink);
        // A failure here leaves this helper before writing, but the test that called it goes on.
        ASSERT_GT(measured.scheduledExtents, 0);
        CdTracks tracks;
        tracks.kind = CdTracks::onTheFly;
        tracks.scheduledExtents = measured.scheduledExtents;
        OnTheFlySource source{tool("mkisofs-dummy"), request, ""};
        runCdrecord(tool("cdrecord-dummy"), options, tracks, &source, medium, sink);
    }

    std::string bin, root;
    ProcessSettings settings;
};

// Writes two sessions to one disc and then reads the disc back, so the multisession values have to
// be right for the first file to be found in the second listing.
TEST_F(SimulatedDrive, OnTheFlyWriteThenAppendASession) {
    kilnsim({"insert", "0", "CD-R"});
    ToolSetup cdrecord = tool("cdrecord-dummy");
    EXPECT_FALSE(noDisc(cdrecord, "0,0,0", false));
    MediumInfo medium;
    // The answer is true for a blank disc and false for a written one, as the later calls in this
    // file show.
    EXPECT_TRUE(readTOC(cdrecord, "0,0,0", medium));
    EXPECT_EQ(medium.burnFree, 1);

    CdWriteOptions options;
    options.address = "0,0,0";
    options.speed = 8;
    RecordingSink sink;
    writeOnTheFly(makeSession("s1", "first.txt", "one\n"), medium, sink, options);
    EXPECT_TRUE(sink.hasHint("fixating"));
    EXPECT_TRUE(sink.hasHint("percentDone 100"));
    // The options do not ask for closing, and a closed disc could not take the second session.
    EXPECT_FALSE(sink.hasHint("CD was closed"));
    EXPECT_NE(std::find(sink.states.begin(), sink.states.end(), writerFixating), sink.states.end());
    std::vector<std::string> hints = sink.hints;
    EXPECT_TRUE(contains(hints, "capacity ")) << "no capacity hint";
    EXPECT_TRUE(contains(discListing(0, 0), "FIRST.TXT"));

    // The second session carries the first one's files.
    EXPECT_FALSE(readTOC(cdrecord, "0,0,0", medium));
    // Forgets the values so that they have to be read from the drive again. The "msinfo 0 " hint
    // below proves that this happened.
    medium.lastSessionStart = medium.nextWritableAddress = -1;
    RecordingSink second;
    writeOnTheFly(makeSession("s2", "second.txt", "two\n"), medium, second, options);
    EXPECT_TRUE(contains(second.hints, "msinfo 0 "));
    MediumInfo after;
    msinfo(cdrecord, "0,0,0", after, second);
    // A start above 0 shows that the disc now ends with a second session, and the listing below is
    // taken from there.
    ASSERT_GT(after.lastSessionStart, 0);
    std::vector<std::string> listing = discListing(0, after.lastSessionStart);
    EXPECT_TRUE(contains(listing, "FIRST.TXT"));
    EXPECT_TRUE(contains(listing, "SECOND.TXT"));
}

// On this short disc the write has to fall back to closing the CD. The test never sets closeCD
// itself: the writing code changes the caller's options, which is why they are checked afterwards.
TEST_F(SimulatedDrive, FullMediumIsWrittenAgainWithoutMultisession) {
    kilnsim({"insert", "0", "CD-R", "--blocks", "11000"});
    MediumInfo medium;
    // Marks the disc as blank by hand, so no multisession values are looked up.
    medium.blankState = 1;
    CdWriteOptions options;
    options.address = "0,0,0";
    options.speed = 8;
    RecordingSink sink;
    writeOnTheFly(makeSession("s1", "only.txt", "x\n"), medium, sink, options);
    EXPECT_TRUE(options.closeCD);
    EXPECT_TRUE(sink.hasHint("CD was closed"));
    EXPECT_TRUE(contains(discListing(0, 0), "ONLY.TXT"));
}

// Builds an image file, writes it, and then compares the disc with the directory it was made from,
// first unchanged, then cancelled, then altered.
TEST_F(SimulatedDrive, ImageFileWriteVerifiesGoodAndBad) {
    kilnsim({"insert", "0", "CD-R"});
    std::string session = makeSession("s1", "data.txt", "original contents\n");
    ImageRequest request = imageOf(session);
    request.imageOnTheFly = false;
    request.blankState = 1;
    RecordingSink sink;
    runMkisofs(tool("mkisofs-dummy"), request, sink);
    ASSERT_TRUE(fs::exists(request.imagePath));
    EXPECT_FALSE(sink.toolLines.empty());
    EXPECT_EQ(sink.toolLines.front().first, "MKISOFS");

    CdWriteOptions options;
    options.address = "0,0,0";
    options.closeCD = true;
    CdTracks tracks;
    tracks.kind = CdTracks::imageFile;
    tracks.imagePath = request.imagePath;
    MediumInfo medium;
    // There is no builder to run alongside, since the track is a finished file, so the on-the-fly
    // source is null.
    runCdrecord(tool("cdrecord-dummy"), options, tracks, nullptr, medium, sink);
    EXPECT_TRUE(sink.hasHint("CD was closed"));

    RecordingSink good;
    VerifyOutcome outcome = runVerify(tool("Kilnverify-dummy"), 16, session, "/dev/scd0", true, good);
    EXPECT_EQ(outcome.errors, 0);
    EXPECT_FALSE(good.toolLines.empty());
    EXPECT_EQ(good.toolLines.front().first, "Kilnverify");

    RecordingSink cancelled;
    // The first question is answered with yes. Cancelling is reported in the outcome and does not
    // throw.
    cancelled.cancelAfterLines = 0;
    EXPECT_TRUE(runVerify(tool("Kilnverify-dummy"), 16, session, "/dev/scd0", true, cancelled).cancelled);

    // The new text has the same length as the old one, 18 bytes with the line end, so a comparison
    // of sizes alone would miss the change.
    std::ofstream(session + "/data.txt") << "changed contents!\n";
    RecordingSink bad;
    try {
        runVerify(tool("Kilnverify-dummy"), 16, session, "/dev/scd0", true, bad);
        ADD_FAILURE() << "a changed file was not found";
    } catch (const Exception& e) {
        EXPECT_NE(e.message().find(" verify errors"), std::string::npos) << e.message();
    }
    // An image track is compared too, but its differences are not counted
    // as the errors of a data session.
    EXPECT_NO_THROW(runVerify(tool("Kilnverify-dummy"), 16, request.imagePath, "/dev/scd0", false, bad));
}

// The disc is inserted with contents from the start, made by genisoimage, so that the first
// readTOC sees a written one and the last a blank one.
TEST_F(SimulatedDrive, BlankARewritableCd) {
    std::string session = makeSession("s1", "old.txt", "old\n");
    std::string image = root + "/old.iso";
    runOk("genisoimage", {"-quiet", "-o", image, session});
    kilnsim({"insert", "0", "CD-RW", "--image", image});
    ToolSetup cdrecord = tool("cdrecord-dummy");
    MediumInfo medium;
    EXPECT_FALSE(readTOC(cdrecord, "0,0,0", medium));
    atip(cdrecord, "0,0,0", medium);
    EXPECT_EQ(medium.erasable, 1);
    RecordingSink sink;
    runCdrecordBlank(cdrecord, "0,0,0", "fast", std::nullopt, 4, medium, sink);
    EXPECT_EQ(sink.hints.back(), "percentDone 100.000000");
    EXPECT_EQ(sink.states, std::vector<int>{writerBlanking});
    // Blanking updates the medium record itself. The next line asks the drive, to see that the
    // disc agrees.
    EXPECT_EQ(medium.blankState, 1);
    EXPECT_TRUE(readTOC(cdrecord, "0,0,0", medium));
}

// A track that exists is given, so the missing disc is what the writer stumbles over. Either the
// tool's own words or the general fallback text is accepted.
TEST_F(SimulatedDrive, FailedWriteReportsTheToolsError) {
    // No disc in drive 0.
    CdWriteOptions options;
    options.address = "0,0,0";
    CdTracks tracks;
    tracks.kind = CdTracks::files;
    std::string file = root + "/track.bin";
    std::ofstream(file) << std::string(4096, 'x');
    tracks.paths = {file};
    MediumInfo medium;
    RecordingSink sink;
    try {
        runCdrecord(tool("cdrecord-dummy"), options, tracks, nullptr, medium, sink);
        ADD_FAILURE() << "writing without a disc succeeded";
    } catch (const Exception& e) {
        EXPECT_FALSE(e.message().empty());
        EXPECT_TRUE(contains(std::vector<std::string>{e.message()}, "medium not present") ||
                    e.message() == "unknown cdrecord error")
            << e.message();
    }
}

TEST_F(SimulatedDrive, FailedOnTheFlyWriteLeavesNoChildBehind) {
    // Drive 0 is empty: the writer gives up while the builder still has its
    // image to deliver.
    std::string session = makeSession("s1", "big.bin", std::string(3 << 20, 'b'));
    CdWriteOptions options;
    options.address = "0,0,0";
    MediumInfo medium;
    // Without this, the multisession values would be asked from the empty drive and the failure
    // could come before the writer starts.
    medium.blankState = 1;
    RecordingSink sink;
    EXPECT_THROW(writeOnTheFly(session, medium, sink, options), Exception);
    int status = 0;
    // Without waiting, 0 would mean a child still running, and a process number one that had ended
    // but was not collected. The result -1 with ECHILD means that no child is left at all.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// The steps build on each other, since each one leaves the tray in the state that the next one
// expects.
TEST_F(SimulatedDrive, ProbeAndTray) {
    ToolSetup cdrecord = tool("cdrecord-dummy");
    // Short times keep the repeated attempts from slowing the test down.
    ProbeTiming fast{20, 10, 10};
    // An empty closed tray is opened for the user on the second attempt.
    EXPECT_TRUE(noDisc(cdrecord, "0,0,0", true, fast));
    EXPECT_TRUE(contains(kilnsim({"list"}), "open"));
    // Closes the tray that the probe above has opened, before a disc goes in.
    load(cdrecord, "0,0,0");
    kilnsim({"insert", "0", "CD-R", "--settle", "2"});
    // Opening the tray is not allowed here, so the probe has to find the disc by asking again.
    EXPECT_FALSE(noDisc(cdrecord, "0,0,0", false, fast));
    eject(cdrecord, "0,0,0");
    std::vector<std::string> list = kilnsim({"list"});
    // Must hold before the first entry is used, which is the line for drive 0.
    ASSERT_FALSE(list.empty());
    EXPECT_NE(list[0].find("open"), std::string::npos) << list[0];
    EXPECT_TRUE(noDisc(cdrecord, "0,0,0", false, fast));
    eject(cdrecord, "0,0,0");  // already open: stays open
    EXPECT_NE(kilnsim({"list"})[0].find("open"), std::string::npos);

    MediumInfo medium;
    RecordingSink sink;
    load(cdrecord, "0,0,0");
    msinfo(cdrecord, "0,0,0", medium, sink);
    // A blank disc has neither an old session nor used space, so both values are 0.
    EXPECT_EQ(sink.hints, std::vector<std::string>{"msinfo 0 0"});
}

TEST_F(SimulatedDrive, DvdPlusRWithTheImageBuilder) {
    kilnsim({"insert", "1", "DVD+R"});
    MediumInfo medium;
    // A wrong type is put in first, so the check below proves that the inspection replaces it.
    medium.mediumType = "CD-R";
    runDvdMediainfo(tool("dvd+rw-mediainfo"), "/dev/scd1", medium);
    EXPECT_EQ(medium.mediumType, "DVD+R");
    EXPECT_EQ(medium.blankState, 1);

    std::string session = makeSession("dvd", "movie.txt", "frames\n");
    ImageRequest request = imageOf(session);
    request.mediumType = medium.mediumType;
    request.address = "0,1,0";
    DvdWriteOptions options;
    options.device = "/dev/scd1";
    options.sessionDir = session;
    options.blank = true;
    RecordingSink sink;
    // The request and the path of the builder are both passed along, since growisofs is to get its
    // image from that builder.
    bool reloaded = runGrowisofs(tool("growisofs-dummy"), options, &request, bin + "/mkisofs-dummy", medium, sink);
    (void)reloaded;
    EXPECT_TRUE(sink.hasHint("growisofs started"));
    EXPECT_TRUE(contains(sink.hints, "capacity 4590208 4590208 "));
    EXPECT_TRUE(contains(discListing(1, 0), "MOVIE.TXT"));

    // Appending needs -M; -Z on the written disc starts it anew.
    medium.blankState = 0;
    options.blank = false;
    std::string more = makeSession("dvd2", "extra.txt", "more\n");
    ImageRequest second = imageOf(more);
    second.mediumType = "DVD+R";
    RecordingSink appended;
    // With blank off, growisofs is called with -M, as the argument table in the DVD tests shows.
    runGrowisofs(tool("growisofs-dummy"), options, &second, bin + "/mkisofs-dummy", medium, appended);
    EXPECT_TRUE(contains(appended.hints, "percentDone"));
}

// Formats a DVD+RW and then blanks it the quick way, which writes an empty directory to the disc.
TEST_F(SimulatedDrive, DvdRewritableFormatAndBlank) {
    kilnsim({"insert", "1", "DVD+RW"});
    RecordingSink sink;
    runDvdFormat(tool("dvd+rw-format-dummy"), "/dev/scd1", true, sink);
    EXPECT_TRUE(sink.hasHint("dvd-format started"));
    EXPECT_TRUE(contains(sink.hints, "percentDone "));
    MediumInfo medium;
    RecordingSink blank;
    // The directory does not exist yet. Blanking has to create it, as the emptiness check below
    // would throw on a missing path.
    std::string emptyDir = root + "/blank";
    runDvdBlank(tool("growisofs-dummy"), "/dev/scd1", "fast", emptyDir, false, 0, medium, blank);
    EXPECT_TRUE(fs::is_empty(emptyDir));
    // A blanking directory with something in it is refused.
    std::ofstream(emptyDir + "/planted") << "x";
    // Whatever lies in the directory would be written to the disc, so a directory that is not
    // empty must raise an error.
    EXPECT_THROW(runDvdBlank(tool("growisofs-dummy"), "/dev/scd1", "fast", emptyDir, false, 0, medium, blank),
                 Exception);
}

}  // namespace

namespace {

// Keeps what the stream delivers, so that numbers, contents and markers can be compared after the
// run. Of the message lines just the tags are kept.
class StreamSink : public ImageStreamSink {
public:
    void sector(long number, const char* bytes) override {
        numbers.push_back(number);
        // The bytes have no terminator and may contain zeros, so the length is given. They are
        // copied, because the pointer need not stay valid after the call.
        data.append(bytes, imageSectorSize);
    }
    void fileMarker(long long size, const std::string& name) override { markers.emplace_back(size, name); }
    void toolLine(std::string_view tag, const std::string&) override { tags.emplace_back(tag); }
    std::vector<long> numbers;
    std::string data;
    std::vector<std::pair<long long, std::string>> markers;
    std::vector<std::string> tags;
};

TEST_F(SimulatedDrive, CreateImageStreamsSectorsAndSkipsMarkedFiles) {
    std::string session = makeSession("s1", "a.txt", "hello\n");
    // A file the client has itself: the marker in its first sector, then
    // filler up to its size.
    std::string marker = "///... 5000 local/big.dat *";
    // Filled up to exactly 5000 bytes, the size that the marker names. That takes three sectors of
    // 2048 bytes.
    std::string placeholder = marker + std::string(5000 - marker.size(), '\0');
    std::ofstream(session + "/big.dat", std::ios::binary) << placeholder;

    ImageRequest request = imageOf(session);
    // Whatever the writer holds, the client gets a fresh image.
    request.lastSessionStart = 0;
    request.nextWritableAddress = 20000;
    StreamSink sink;
    long sectors = streamImage(tool("mkisofs-dummy"), request, 100, sink);

    std::string reference = root + "/reference.iso";
    runOk("genisoimage", {"-quiet", "-o", reference, session});
    // genisoimage builds the same session independently, and the total number of sectors has to
    // agree, including the skipped ones.
    long expected = static_cast<long>(fs::file_size(reference) / imageSectorSize);
    EXPECT_EQ(sectors, expected);
    ASSERT_EQ(sink.markers.size(), 1u);
    EXPECT_EQ(sink.markers[0], std::make_pair(5000LL, std::string("local/big.dat")));
    EXPECT_EQ(static_cast<long>(sink.numbers.size()), sectors - 3);  // marker and 2 skipped
    EXPECT_EQ(sink.numbers.front(), 1);
    // Numbers start at 1 and skipped sectors still use theirs up, so the last number equals the
    // total although three sectors were not delivered.
    EXPECT_EQ(sink.numbers.back(), sectors);
    EXPECT_NE(sink.data.find("hello\n"), std::string::npos);
    // The marker goes to fileMarker alone and must not leak into the data.
    EXPECT_EQ(sink.data.find("///... "), std::string::npos);
    ASSERT_FALSE(sink.tags.empty());
    EXPECT_EQ(sink.tags.front(), "MKISOFS");
}

// With a limit of 0 MB the error has to come before the first sector is handed over, so the sink
// stays empty.
TEST_F(SimulatedDrive, CreateImageHonoursTheTransferLimit) {
    std::string session = makeSession("s1", "a.txt", "hello\n");
    ImageRequest request = imageOf(session);
    StreamSink sink;
    try {
        streamImage(tool("mkisofs-dummy"), request, 0, sink);
        ADD_FAILURE() << "a limit of 0 MB let the image through";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(),
                  "The transfer of image files is currently limited by the owner of the server to 0 MB!");
    }
    EXPECT_TRUE(sink.numbers.empty());

    ImageRequest failing = imageOf(session);
    // The builder refuses the unknown option. Its failure must surface as an exception even though
    // the limit would allow the transfer.
    failing.extraArgs = {"-no-such-option"};
    EXPECT_THROW(streamImage(tool("mkisofs-dummy"), failing, 100, sink), Exception);
}

}  // namespace

#include "recording/drivers/Cdrdao.h"

namespace {

// Drive 1 holds the master for both tools, and drive 0 gets a fresh disc for each. The copies are
// judged by listing the files on the target disc.
TEST_F(SimulatedDrive, CopyACdWithEitherTool) {
    std::string master = makeSession("master", "song.txt", "la la\n");
    std::string image = root + "/master.iso";
    runOk("genisoimage", {"-quiet", "-o", image, master});
    kilnsim({"insert", "1", "CD-R", "--image", image, "--closed"});

    kilnsim({"insert", "0", "CD-R"});
    CdWriteOptions options;
    options.address = "0,0,0";
    options.closeCD = true;
    options.speed = 8;
    MediumInfo medium;
    RecordingSink sink;
    // This tool is given the source as a device name, whereas cdrdao below gets both drives as
    // addresses.
    runCdrecordCopy(tool("cdrecord-dummy"), options, "/dev/scd1", medium, sink);
    EXPECT_TRUE(contains(discListing(0, 0), "SONG.TXT"));
    EXPECT_EQ(sink.toolLines.front().first, "CDRECORD");

    // The disc from the first copy has to be taken out before a new one goes in, otherwise the
    // second tool would meet a written disc.
    kilnsim({"take", "0"});
    kilnsim({"insert", "0", "CD-R"});
    CdrdaoCopyOptions copy;
    copy.sourceAddress = "0,1,0";
    copy.address = "0,0,0";
    copy.speed = 8;
    MediumInfo copied;
    RecordingSink copySink;
    runCdrdaoCopy(tool("cdrdao-dummy"), copy, copied, copySink);
    EXPECT_TRUE(contains(discListing(0, 0), "SONG.TXT"));
    // The track type is learned during the copy and stored in the medium record, where 1 stands
    // for a data track.
    EXPECT_EQ(copied.firstTrackData, 1);
    EXPECT_TRUE(contains(copySink.hints, "Track 01: "));

    // A copy onto a written disc fails and says so.
    RecordingSink failed;
    // Drive 0 still holds the copy just made, so repeating the same call is enough to meet a
    // written disc.
    EXPECT_THROW(runCdrdaoCopy(tool("cdrdao-dummy"), copy, copied, failed), Exception);
}

}  // namespace
