// What an upload really is, from its first bytes, and whether its stream
// arrived whole: checked on files of the real encoders, made here.
#include <gtest/gtest.h>

#include "store/AudioFormat.h"
#include "StoreTestSupport.h"

namespace {

using namespace std::string_literals;

// Values are ints so that bytes above 0x7F can be listed without a narrowing error. Appending one
// char at a time keeps zero bytes, which a plain literal would end at.
std::string bytes(std::initializer_list<int> values) {
    std::string text;
    for (int v : values) text += static_cast<char>(v);
    return text;
}

// A Layer III frame header of MPEG-1, 128 kbit/s, 44100 Hz, stereo: 417 bytes.
const std::string mpegHeader = bytes({0xFF, 0xFB, 0x90, 0x00});

TEST(AudioFormat, FirstBytesTellTheFormat) {
    // 4 header bytes and 413 filler bytes make the 417 bytes the header states: 144 * 128000 /
    // 44100 = 417.96, cut to 417. The filler has no 0xFF, so no false frame start can appear
    // inside.
    const std::string frame = mpegHeader + std::string(413, '\x55');
    struct Case {
        std::string prefix;
        bool complete;
        bool needMore;
        AudioFormat format;
    };
    // The s suffix keeps the zero bytes inside a literal; without it the string would end at the
    // first one. The MPEG4 literal is split because the f of ftyp is a hex digit and would be read
    // as part of \x20.
    const Case cases[] = {
        {"RIFF\x24\0\0\0WAVEfmt "s, true, false, AudioFormat::WAV},
        {"RIFF\x24\0\0\0AVI LIST"s, true, false, AudioFormat::Unknown},
        {"RIFF", false, true, AudioFormat::Unknown},
        {"ID3\x04\0\0\0\0\x10\x20"s, true, false, AudioFormat::MP3},
        {"ID3\xff\0\0\0\0\x10\x20"s, true, false, AudioFormat::Unknown},
        {frame + frame, true, false, AudioFormat::MP3},
        {std::string(100, '\0') + frame + frame, true, false, AudioFormat::MP3},
        {frame, false, true, AudioFormat::Unknown},           // the second frame decides
        {frame + "junk", true, false, AudioFormat::Unknown},  // no second frame where the first ends
        {frame, true, false, AudioFormat::MP3},               // a file of one frame
        {"fLaC\0\0\0\x22\x10\0\x10\0"s, true, false, AudioFormat::FLAC},
        {"FORM\0\0\0\0AIFFCOMM"s, true, false, AudioFormat::AIFF},
        {"\0\0\0\x20" "ftypM4A \0\0\0\0"s, true, false, AudioFormat::MPEG4},
        {"this is no audio at all\n", true, false, AudioFormat::Unknown},
        {"", true, false, AudioFormat::Unknown},
        {"OggS", false, true, AudioFormat::Unknown},
    };
    for (const Case& c : cases) {
        // The second argument says whether the prefix is the whole file. The same single frame
        // therefore asks for more when false, but counts as MP3 when true.
        AudioDetection d = detectAudioFormat(c.prefix, c.complete);
        EXPECT_EQ(d.needMore, c.needMore) << c.prefix.substr(0, 12);
        EXPECT_EQ(d.format, c.format) << c.prefix.substr(0, 12);
    }
}

// The encoders run once for the whole suite, and the tests share the files through the static
// directory. The ready flag stays false when a required tool is missing, and then each test is
// skipped instead of failing.
class EncodedFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        if (!haveTool("sox") || !haveTool("lame") || !haveTool("oggenc")) return;
        runTool({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", *dir / "tone.wav", "synth", "5", "sine", "440"});
        runTool({"lame", "--quiet", *dir / "tone.wav", *dir / "tone.mp3"});
        // Variable bit rate gives frames of differing length, and the ID3v2 tag puts something
        // other than a frame at the start of the file.
        runTool({"lame", "--quiet", "-V", "3", "--add-id3v2", "--tt", "Tone", *dir / "tone.wav", *dir / "vbr.mp3"});
        runTool({"oggenc", "-Q", *dir / "tone.wav", "-o", *dir / "tone.ogg"});
        // The last two encoders are optional: without them ready is still set, and the tests pass
        // over a file whose content is empty.
        if (haveTool("opusenc")) runTool({"opusenc", "--quiet", *dir / "tone.wav", *dir / "tone.opus"});
        // FLAC inside an Ogg container: the file starts like Ogg Vorbis, so the detection has to
        // look past the page header.
        if (haveTool("flac")) runTool({"flac", "--silent", "--ogg", "-o", *dir / "flac.oga", *dir / "tone.wav"});
        ready = true;
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override {
        if (!ready) GTEST_SKIP() << "sox, lame or oggenc missing";
    }
    static std::string file(const std::string& name) { return readFile(*dir / name); }

    // The note of the stream check after `data` went through in pieces.
    static std::optional<std::string> check(AudioFormat format, const std::string& data) {
        AudioStreamCheck check(format);
        // Pieces of 1000 bytes do not line up with frames of 417 or 418 bytes, so the check has to
        // carry a frame over from one call to the next. The last piece is the remainder: 2500
        // bytes go in as 1000, 1000 and 500.
        for (size_t at = 0; at < data.size(); at += 1000) check.feed(data.data() + at, std::min<size_t>(1000, data.size() - at));
        return check.finish();
    }

    static TempDir* dir;
    static bool ready;
};

TempDir* EncodedFiles::dir = nullptr;
bool EncodedFiles::ready = false;

TEST_F(EncodedFiles, AreToldByTheirFirstBytes) {
    EXPECT_EQ(detectAudioFormat(file("tone.wav").substr(0, 64), false).format, AudioFormat::WAV);
    EXPECT_EQ(detectAudioFormat(file("tone.mp3").substr(0, 4096), false).format, AudioFormat::MP3);
    EXPECT_EQ(detectAudioFormat(file("vbr.mp3").substr(0, 4096), false).format, AudioFormat::MP3);
    EXPECT_EQ(detectAudioFormat(file("tone.ogg").substr(0, 4096), false).format, AudioFormat::OggVorbis);
    if (!file("tone.opus").empty()) {
        EXPECT_EQ(detectAudioFormat(file("tone.opus").substr(0, 4096), false).format, AudioFormat::Opus);
    }
    if (!file("flac.oga").empty()) {
        EXPECT_EQ(detectAudioFormat(file("flac.oga").substr(0, 4096), false).format, AudioFormat::FLAC);
    }
}

TEST_F(EncodedFiles, AStreamCutShortIsNoticed) {
    for (const char* name : {"tone.mp3", "vbr.mp3"}) {
        SCOPED_TRACE(name);
        const std::string mp3 = file(name);
        EXPECT_EQ(check(AudioFormat::MP3, mp3), std::nullopt);
        // This cut has to fall inside a frame. At a frame border no frame would be incomplete, and
        // the message would be the one about the frame count tested below.
        EXPECT_EQ(check(AudioFormat::MP3, mp3.substr(0, mp3.size() / 2 + 7)),
                  "the MP3 file is cut short: its last frame is incomplete");
    }
    // Cut where a frame ends: the Info header of the first frame counts them.
    const std::string mp3 = file("tone.mp3");
    // Walks five frames from offset 0 to find a border. At 128 kbit/s and 44100 Hz a frame has 417
    // bytes, plus one if the padding bit, bit 1 of the third byte, is set. This holds for tone.mp3
    // with its constant bit rate, not for vbr.mp3.
    size_t end = 0;
    for (int frame = 0; frame < 5; ++frame) {
        const auto* p = reinterpret_cast<const unsigned char*>(mp3.data()) + end;
        end += 144 * 128000 / 44100 + ((p[2] >> 1) & 1);
    }
    // Five frames were kept, but the first is the Info frame and does not count as audio, which
    // leaves 4. The 220500 samples fill 191.4 frames of 1152, and the encoder's padding brings the
    // total to 193.
    EXPECT_EQ(check(AudioFormat::MP3, mp3.substr(0, end)), "the MP3 file is cut short: 4 of 193 frames");

    const std::string ogg = file("tone.ogg");
    EXPECT_EQ(check(AudioFormat::OggVorbis, ogg), std::nullopt);
    EXPECT_EQ(check(AudioFormat::OggVorbis, ogg.substr(0, ogg.size() - 100)),
              "the Ogg file is cut short: its last page is incomplete");
    // A stream that is not followed says nothing.
    EXPECT_EQ(check(AudioFormat::WAV, file("tone.wav").substr(0, 1000)), std::nullopt);
    EXPECT_EQ(check(AudioFormat::MP3, "junk that is no frame"), std::nullopt);
}

}  // namespace
