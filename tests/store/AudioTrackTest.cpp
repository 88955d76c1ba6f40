// Audio tracks from real MP3, Ogg Vorbis and WAV files, made here with lame,
// oggenc and sox and converted by mpg123, ogg123 and sox: every track must
// end as 16-bit stereo at 44100 Hz with a header that states its length.
#include <sys/stat.h>

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "base/Exception.h"
#include "base/InputStream.h"
#include "store/AudioHeaders.h"
#include "store/Session.h"
#include "store/Store.h"
#include "StoreTestSupport.h"

namespace {

// One second of a tone in the given form.
std::string makeWav(const std::string& path, int rate, int channels, int bits) {
    // The options stand before the path because sox applies them to the file named next, here the
    // output. The -n stands for an empty input, which the synth effect fills with the tone.
    std::vector<std::string> args = {"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels),
                                     "-b", std::to_string(bits)};
    // WAV stores 8-bit samples unsigned, unlike the wider ones.
    if (bits == 8) args.insert(args.end(), {"-e", "unsigned-integer"});
    args.insert(args.end(), {path, "synth", "1", "sine", "440"});
    runTool(args);
    return path;
}

// Gives -1 when sox prints nothing, a value that no expected rate, channel count or length equals.
double soxInfo(const std::string& option, const std::string& path) {
    std::string text = runTool({"sox", "--i", option, path});
    return text.empty() ? -1 : std::atof(text.c_str());
}

// The encoded fixtures are made once and shared, while each test gets its own spool directory,
// store and session. Tests can therefore count tracks from 1 and look at fixed names below
// spool/anna-audio.
class AudioTrackTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixtures = new TempDir;
        const TempDir& f = *fixtures;
        // mpg123 and ogg123 are not used to make the fixtures, but the conversion needs them, so
        // without them the tests are skipped too.
        if (!haveTool("sox") || !haveTool("lame") || !haveTool("oggenc") || !haveTool("mpg123") || !haveTool("ogg123")) {
            return;
        }
        makeWav(f / "cd.wav", 44100, 2, 16);
        makeWav(f / "mono22050.wav", 22050, 1, 16);
        makeWav(f / "eight.wav", 44100, 1, 8);
        makeWav(f / "s48000.wav", 48000, 2, 16);
        runTool({"lame", "--quiet", f / "mono22050.wav", f / "mono22050.mp3"});
        runTool({"lame", "--quiet", f / "s48000.wav", f / "s48000.mp3"});
        runTool({"oggenc", "-Q", f / "mono22050.wav", "-o", f / "mono22050.ogg"});
        runTool({"oggenc", "-Q", f / "cd.wav", "-o", f / "cd.ogg"});
        runTool({"oggenc", "-Q", f / "s48000.wav", "-o", f / "s48000.ogg"});
        writeFile(f / "text.txt", std::string(300000, 't'));
        ready = true;
    }
    static void TearDownTestSuite() {
        delete fixtures;
        fixtures = nullptr;
    }
    void SetUp() override {
        // Skipping returns from SetUp at once, so store and session stay null; the test body does
        // not run then.
        if (!ready) GTEST_SKIP() << "sox, lame, oggenc, mpg123 or ogg123 missing";
        ::mkdir((dir / "spool").c_str(), 0700);
        store = std::make_unique<Store>(testSettings(dir / "spool"));
        session = store->createSession(waiter, "anna", "audio", false);
    }
    std::string fixture(const std::string& name) const { return *fixtures / name; }

    // Uploads a file as a new track in `batches` pieces and closes the track.
    std::string upload(const std::string& path, const std::string& kind, int batches) {
        int number = session->newTrack(kind);
        std::string data = readFile(path);
        PipeFeed feed(data);
        InputStream input(feed.fd(), 8192);
        size_t done = 0;
        for (int i = 0; i < batches; ++i) {
            // The last batch takes what the division left over: 10 bytes in 3 batches go as 3, 3
            // and 4.
            size_t part = i == batches - 1 ? data.size() - done : data.size() / batches;
            session->storeTrack(input, static_cast<int64_t>(part));
            done += part;
        }
        session->finishTrack();
        char name[32];
        std::snprintf(name, sizeof name, "track%03d.wav", number);
        return dir / ("spool/anna-audio/" + std::string(name));
    }

    // Checks the track twice, with the project's own header reader and with sox. A failed ASSERT
    // leaves this helper only, so the calling test goes on.
    static void expectCDAudio(const std::string& track, double seconds, double tolerance) {
        struct stat info;
        // lstat does not follow links, so a track that is merely linked fails the regular file
        // check: a converted one must be a file of its own.
        ASSERT_EQ(::lstat(track.c_str(), &info), 0) << track;
        ASSERT_TRUE(S_ISREG(info.st_mode));
        WAVHeader h = readWAVHeader(track);
        EXPECT_TRUE(h.isCDAudio()) << track;
        // The stated length must cover everything after the 44 header bytes. A header written
        // before the length was known and not corrected later would fail here.
        EXPECT_EQ(h.dataSize, info.st_size - 44);
        auto expected = wavHeader(static_cast<uint32_t>(h.dataSize));
        EXPECT_EQ(readFile(track).substr(0, 44), std::string(expected.begin(), expected.end()));
        EXPECT_EQ(soxInfo("-r", track), 44100);
        EXPECT_EQ(soxInfo("-c", track), 2);
        EXPECT_EQ(soxInfo("-b", track), 16);
        EXPECT_NEAR(soxInfo("-D", track), seconds, tolerance) << track;
    }

    static TempDir* fixtures;
    static bool ready;
    // Order matters: members are destroyed from last to first, so the session goes before the
    // store and waiter it was created with, and the spool's directory goes last.
    TempDir dir;
    FakeWaiter waiter{3};
    std::unique_ptr<Store> store;
    std::unique_ptr<Session> session;
};

TempDir* AudioTrackTest::fixtures = nullptr;
bool AudioTrackTest::ready = false;

TEST_F(AudioTrackTest, EveryFormatBecomesCDAudio) {
    // Counted after SetUp, so what the store and session already hold open is part of the base and
    // only descriptors left by the uploads show.
    const int descriptors = openDescriptorCount();
    struct Case {
        const char* file;
        const char* kind;
        int batches;
        double tolerance;  // MP3 encoders pad the start and the end
    };
    const Case cases[] = {
        {"mono22050.wav", "wav", 1, 0.001}, {"eight.wav", "WAV", 3, 0.001},   {"s48000.wav", "wav", 2, 0.001},
        {"mono22050.mp3", "mp3", 1, 0.1},   {"s48000.mp3", "MP3", 3, 0.1},    {"mono22050.ogg", "ogg", 2, 0.001},
        {"cd.ogg", "ogg", 1, 0.001},        {"s48000.ogg", "Ogg", 3, 0.001},
    };
    // All uploads go into the one session, so they become tracks 1 to 8, which the loop over the
    // file names below depends on.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        expectCDAudio(upload(fixture(c.file), c.kind, c.batches), 1.0, c.tolerance);
    }
    EXPECT_EQ(session->tracks(), 8);
    // Each track's bytes were counted once, the header included.
    int64_t total = 0;
    for (int i = 1; i <= 8; ++i) {
        struct stat info;
        char name[32];
        std::snprintf(name, sizeof name, "track%03d.wav", i);
        ::stat((dir / ("spool/anna-audio/" + std::string(name))).c_str(), &info);
        total += info.st_size;
    }
    // The size must be that of the converted files, not of the uploads: an MP3 is much smaller
    // than the track made from it.
    EXPECT_EQ(session->size(), total);
    // The bytes of the last track are kept until an order or another track
    // makes sure that it will not be continued.
    EXPECT_TRUE(exists(dir / "spool/anna-audio/Kilnserver.source"));
    session->firstTrack();
    EXPECT_FALSE(exists(dir / "spool/anna-audio/Kilnserver.source"));
    EXPECT_EQ(openDescriptorCount(), descriptors) << "every decoder pipe is closed";
}

TEST_F(AudioTrackTest, BatchesMakeTheSameTrackAsOneUpload) {
    std::string once = readFile(upload(fixture("mono22050.mp3"), "mp3", 1));
    std::string thrice = readFile(upload(fixture("mono22050.mp3"), "mp3", 3));
    // Two empty tracks would be equal as well. One second of CD audio has 176400 bytes, so at
    // least half of it must be there.
    EXPECT_GT(once.size(), 44u + 176400u / 2);
    EXPECT_EQ(once, thrice);
}

TEST_F(AudioTrackTest, AFileOfNoAudioFormatIsRefusedAndSkipped) {
    session->newTrack("wav");
    std::string text = readFile(fixture("text.txt"));
    // NEXT plays the part of whatever the client sends after the track. It can be read below only
    // if the refusal still consumes the announced 300000 bytes and not one more.
    PipeFeed feed(text + "NEXT");
    InputStream input(feed.fd(), 8192);
    try {
        session->storeTrack(input, static_cast<int64_t>(text.size()));
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), "not a WAV file");
    }
    // Five zeroed bytes for four characters leave the terminator that the string comparison needs.
    char rest[5] = {};
    EXPECT_EQ(input.read(rest, 0, 4), 4);
    EXPECT_STREQ(rest, "NEXT");
    EXPECT_EQ(session->tracks(), 0);
    EXPECT_EQ(session->size(), 0);

    // The session goes on with the next track, under the number given back.
    expectCDAudio(upload(fixture("cd.ogg"), "ogg", 1), 1.0, 0.001);
    EXPECT_EQ(session->tracks(), 1);
}

TEST_F(AudioTrackTest, AClientLeavingMidTrackLeavesNoTrack) {
    const int descriptors = openDescriptorCount();
    session->newTrack("mp3");
    std::string data = readFile(fixture("s48000.mp3"));
    {
        // The whole length is announced, but the feed ends after half of it. The inner block
        // closes the feed and its stream before descriptors are counted, or their own would be
        // taken for leaks.
        PipeFeed feed(data, data.size() / 2);
        InputStream input(feed.fd(), 8192);
        try {
            session->storeTrack(input, static_cast<int64_t>(data.size()));
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_EQ(e.message(), "unexpected end of inStream");
        }
    }
    EXPECT_EQ(session->size(), 0);
    // Destroying the session does the cleaning up: neither a finished track nor a working file may
    // stay, and the info file must again show zero tracks.
    session.reset();  // the connection ends
    EXPECT_FALSE(exists(dir / "spool/anna-audio/track001.wav"));
    EXPECT_FALSE(exists(dir / "spool/anna-audio/Kilnserver.track"));
    EXPECT_FALSE(exists(dir / "spool/anna-audio/Kilnserver.source"));
    EXPECT_EQ(readFile(dir / "spool/anna-audio/Kilnserver.info"), "sizeInKBytes=0\nfiles=0\ntracks=0\n");
    EXPECT_EQ(openDescriptorCount(), descriptors) << "every decoder pipe is closed";
}

TEST_F(AudioTrackTest, TracksFromServerFilesAreLinkedOrConverted) {
    session->addTrackFromFile(fixture("cd.wav"), "wav");
    // cd.wav already has the wanted form, so a link is enough. The two tracks after it have other
    // rates and must become regular files, which expectCDAudio insists on.
    EXPECT_TRUE(isLink(dir / "spool/anna-audio/track001.wav"));
    session->addTrackFromFile(fixture("mono22050.wav"), "wav");
    session->addTrackFromFile(fixture("s48000.ogg"), "ogg");
    session->firstTrack();  // finishes the track being converted
    expectCDAudio(dir / "spool/anna-audio/track002.wav", 1.0, 0.001);
    expectCDAudio(dir / "spool/anna-audio/track003.wav", 1.0, 0.001);
    try {
        session->addTrackFromFile(fixture("missing.mp3"), "mp3");
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), "Cannot open track " + fixture("missing.mp3") + " on the server");
    }
    // A file of another format is decoded as what it is, with a note that
    // belongs to that track alone.
    session->addTrackFromFile(fixture("mono22050.mp3"), "ogg");
    // Starting another track drops the note left by the one before. In the second round the note
    // is taken before a new track starts, so it is still there.
    session->newTrack("iso");
    EXPECT_TRUE(session->takeTrackNotes().empty()) << "no note of one track is told with another";
    session->addTrackFromFile(fixture("mono22050.mp3"), "ogg");
    EXPECT_EQ(session->takeTrackNotes(),
              std::vector<std::string>{"the track is an MP3 file, not an Ogg Vorbis file: decoded as MP3"});
}

TEST_F(AudioTrackTest, HeaderReadersOnEncodedFiles) {
    // 22050 Hz belongs to MPEG-2, hence version 2 although the kind is mp3.
    MP3Header mp3 = readMP3Header(fixture("mono22050.mp3"));
    EXPECT_EQ(mp3.version, 2);
    EXPECT_EQ(mp3.layer, 3);
    EXPECT_EQ(mp3.sampleRate, 22050);
    EXPECT_EQ(mp3.channels, 1);
    OggHeader ogg = readOggHeader(fixture("s48000.ogg"));
    EXPECT_EQ(ogg.channels, 2);
    EXPECT_EQ(ogg.sampleRate, 48000);
    // Vorbis states the exact sample count, one second at 48000 Hz without padding. That is why
    // the Ogg tracks above are held to a tolerance of 0.001 and the MP3 ones to 0.1.
    EXPECT_EQ(ogg.totalSamples, 48000);
    EXPECT_EQ(playingSeconds("ogg", fixture("s48000.ogg")), 1);
    EXPECT_EQ(playingSeconds("wav", fixture("s48000.wav")), 1);
}

}  // namespace
