// The MP3, Ogg Vorbis and WAV header readers on small crafted files.
#include <cstring>

#include <gtest/gtest.h>

#include "base/Exception.h"
#include "store/AudioHeaders.h"
#include "StoreTestSupport.h"

namespace {

// Lowest byte first, as RIFF and Ogg store numbers: 1000 is 0x3E8 and becomes E8 03 00 00. The
// brace list fixes the length at four, so zero bytes stay.
std::string le32(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string le16(uint16_t v) { return {char(v), char(v >> 8)}; }

// Builds the 44 header bytes alone; no samples follow, whatever length is stated. The RIFF size
// leaves out its own first 8 bytes, hence data + 36. For 16-bit stereo at 44100 Hz the block is 2
// * 16 / 8 = 4 bytes and the byte rate 176400.
std::string wav(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, uint32_t data) {
    uint16_t align = static_cast<uint16_t>(channels * bits / 8);
    return "RIFF" + le32(data + 36) + "WAVEfmt " + le32(16) + le16(format) + le16(channels) + le32(rate) +
           le32(rate * align) + le16(align) + le16(bits) + "data" + le32(data);
}

// An empty result means that nothing was thrown. Exceptions of other types are not caught here and
// fail the test.
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& e) {
        return e.message();
    }
    return "";
}

class AudioHeaders : public ::testing::Test {
protected:
    // The counter gives each content its own path, f1, f2 and so on, so several files can exist in
    // one test.
    std::string file(const std::string& content) {
        std::string path = dir / ("f" + std::to_string(++count));
        writeFile(path, content);
        return path;
    }
    TempDir dir;
    int count = 0;
};

TEST_F(AudioHeaders, WAV) {
    struct Case {
        std::string content;
        int channels, bits;
        int64_t rate, dataSize;
        int blockAlign;
        const char* error;
    };
    // The refused files are one with format code 3, a header one byte short of 44, one with a
    // wrong first tag, and one with no tags at all.
    const Case cases[] = {
        {wav(1, 2, 44100, 16, 176400), 2, 16, 44100, 176400, 4, ""},
        {wav(1, 1, 22050, 8, 22050), 1, 8, 22050, 22050, 1, ""},
        {wav(1, 2, 48000, 24, 6), 2, 24, 48000, 6, 6, ""},
        {wav(3, 2, 44100, 32, 8), 0, 0, 0, 0, 0, "has an invalid format"},
        {wav(1, 2, 44100, 16, 0).substr(0, 43), 0, 0, 0, 0, 0, "is not a WAV"},
        {"RIFX" + wav(1, 2, 44100, 16, 0).substr(4), 0, 0, 0, 0, 0, "is not a WAV"},
        {std::string(44, 'x'), 0, 0, 0, 0, 0, "is not a WAV"},
    };
    for (const Case& c : cases) {
        std::string path = file(c.content);
        // An empty error text marks a file that must be read; for the others the number columns
        // are not looked at.
        if (*c.error) {
            EXPECT_EQ(errorOf([&] { readWAVHeader(path); }), c.error);
            continue;
        }
        WAVHeader h = readWAVHeader(path);
        EXPECT_EQ(h.channels, c.channels);
        EXPECT_EQ(h.bitsPerSample(), c.bits);
        EXPECT_EQ(h.sampleRate, c.rate);
        EXPECT_EQ(h.dataSize, c.dataSize);
        EXPECT_EQ(h.blockAlign, c.blockAlign);
        EXPECT_EQ(h.isCDAudio(), c.channels == 2 && c.bits == 16 && c.rate == 44100);
    }
    EXPECT_EQ(errorOf([&] { readWAVHeader(dir / "none"); }), "Cannot open " + dir / "none");
    // The file holds no samples, so the 3 seconds come from the stated length: 529200 / 176400.
    EXPECT_EQ(playingSeconds("WAV", file(wav(1, 2, 44100, 16, 176400 * 3))), 3);
}

TEST_F(AudioHeaders, MP3) {
    struct Case {
        std::string content;
        int64_t offset;
        int version, layer, bitrate, sampleRate, channels;
    };
    // Read as a tag length, the letters would point some 200 million bytes ahead, so finding the
    // frame at offset 100 shows that the reader scans for it.
    const std::string id3 = "ID3" + std::string(97, 'a');  // 100 bytes without 0xFF
    // Explicit lengths keep the zero bytes. In the third case the scan goes from 0 to 2, then to
    // 5, over two zeros to 7. There F3 means MPEG-2 Layer III, 48 means 32 kbit/s at 16000 Hz, and
    // C4 means mono.
    const Case cases[] = {
        {id3 + "\xFF\xFB\x90\x64", 100, 1, 3, 128, 44100, 2},
        {std::string("\xFF\xFD\x04\x00", 4), 0, 1, 2, 1, 48000, 2},  // free format counts as 1 kbit/s
        // 0xFF with a low second byte is skipped by 2, an invalid bitrate by 3.
        {std::string("\xFF\xE0\xFF\xF3\xF0\x00\x00\xFF\xF3\x48\xC4", 11), 7, 2, 3, 32, 16000, 1},
        {std::string("\xFF\xFF\x0C\x00", 4), 0, 1, 1, 1, -1, 2},  // reserved rate code
    };
    for (const Case& c : cases) {
        MP3Header h = readMP3Header(file(c.content));
        EXPECT_EQ(h.offset, c.offset);
        EXPECT_EQ(h.version, c.version);
        EXPECT_EQ(h.layer, c.layer);
        EXPECT_EQ(h.bitrate, c.bitrate);
        EXPECT_EQ(h.sampleRate, c.sampleRate);
        EXPECT_EQ(h.channels, c.channels);
        // 1 kbit/s is 125 bytes a second, so 128 kbit/s gives 16000.
        EXPECT_EQ(h.bytesPerSecond, c.bitrate * 125);
        EXPECT_EQ(h.fileSize, static_cast<int64_t>(c.content.size()));
    }
    EXPECT_EQ(errorOf([&] { readMP3Header(file("just some text\n")); }), "is not a MP3");
    EXPECT_EQ(errorOf([&] { readMP3Header(file("")); }), "is not a MP3");
    // 128 kbit/s = 16000 bytes a second: 48000 bytes after the header play 3 seconds.
    EXPECT_EQ(playingSeconds("mp3", file(id3 + "\xFF\xFB\x90\x64" + std::string(47996, '\0'))), 3);
}

// The first 5 bytes are the capture pattern and version 0, then come the flags and the 64-bit
// position, low half first. Twelve filler bytes take the place of serial number, page number and
// checksum. The body follows at offset 26 without a segment table.
std::string oggPage(uint8_t flags, uint64_t granule, const std::string& body) {
    return std::string("OggS\0", 5) + char(flags) + le32(uint32_t(granule)) + le32(uint32_t(granule >> 32)) +
           std::string(12, '\x01') + body;
}

// The 30 bytes of a Vorbis identification header. The 14 zeros at the end cover the bit rates,
// block sizes and framing, which the tests do not look at.
std::string vorbisId(int32_t version, uint8_t channels, uint32_t rate) {
    return "\x01vorbis" + le32(uint32_t(version)) + char(channels) + le32(rate) + std::string(14, '\0');
}

TEST_F(AudioHeaders, Ogg) {
    struct Case {
        std::string content;
        int channels;
        int64_t rate, totalSamples;
    };
    const std::string start = oggPage(0x02, 0, vorbisId(0, 2, 48000));
    // Flag 0x04 marks the last page, so position 1000 on the unflagged page is passed over in the
    // first case. The 5000000000 of the second needs more than 32 bits and fails if either half is
    // lost.
    const Case cases[] = {
        {start + oggPage(0, 1000, "audio") + oggPage(0x04, 96000, "end"), 2, 48000, 96000},
        // The last page in the final 16384 bytes counts.
        {start + std::string(40000, 'z') + oggPage(0x04, 5000000000ULL, "end"), 2, 48000, 5000000000LL},
        // Flagged pages only before that point: the length stays unknown.
        {start + oggPage(0x04, 77, "end") + std::string(40000, 'z'), 2, 48000, 0},
        {oggPage(0x02, 0, vorbisId(0, 1, 22050)), 1, 22050, 0},
    };
    for (const Case& c : cases) {
        OggHeader h = readOggHeader(file(c.content));
        EXPECT_EQ(h.channels, c.channels);
        EXPECT_EQ(h.sampleRate, c.rate);
        EXPECT_EQ(h.totalSamples, c.totalSamples);
        EXPECT_EQ(h.fileSize, static_cast<int64_t>(c.content.size()));
    }
    EXPECT_EQ(errorOf([&] { readOggHeader(file(oggPage(2, 0, vorbisId(1, 2, 44100)))); }), "unknown vorbis_version 1");
    EXPECT_EQ(errorOf([&] { readOggHeader(file(oggPage(2, 0, "no header here"))); }), "no Vorbis identification header");
    EXPECT_EQ(playingSeconds("OGG", file(start + oggPage(0x04, 96000, "end"))), 2);
    // A file without an identification header makes readOggHeader throw, while playingSeconds
    // answers 0.
    EXPECT_EQ(playingSeconds("ogg", file("garbage")), 0);

    VorbisIdentification id;
    std::string stream = start + oggPage(0, 1, "x");
    // The body starts at 26 and the sample rate at 38, so 40 bytes cut the rate in half: the
    // header is recognised but cannot be read yet.
    EXPECT_EQ(scanVorbisIdentification(std::string_view(stream).substr(0, 40), id), ScanResult::NeedMore);
    EXPECT_EQ(scanVorbisIdentification(stream, id), ScanResult::Found);
    EXPECT_EQ(id.sampleRate, 48000);
    EXPECT_EQ(id.channels, 2);
}

TEST(WavHeader, StatesTheDataLength) {
    auto h = wavHeader(1000);
    std::string bytes(h.begin(), h.end());
    // Compares with the header put together field by field above, so wavHeader is not checked
    // against itself.
    EXPECT_EQ(bytes, wav(1, 2, 44100, 16, 1000));
}

}  // namespace
