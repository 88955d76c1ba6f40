/*
 * Picks channel counts, rates and sizes out of the leading bytes of MP3, Ogg Vorbis and WAV files,
 * and builds a WAV header in memory. Each file reader opens the path itself, fills a plain struct
 * and throws Exception when the bytes do not fit its format, while the prefix scanner reports the
 * same by its return value. playingSeconds sits on top of the three readers, divides a length by a
 * rate and turns their exceptions into 0. Nothing is kept between calls.
 */
#include "store/AudioHeaders.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "base/Exception.h"
#include "store/AudioFormat.h"

namespace {

// unique_ptr does not call its deleter on null, so openFile can wrap the result of a failed fopen
// before testing it.
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File openFile(const std::string& path) {
    // The "e" asks for close-on-exec: a program started while the file is open does not inherit
    // the descriptor.
    File file(std::fopen(path.c_str(), "rbe"));
    if (!file) throw Exception("Cannot open " + path);
    return file;
}

int64_t fileSize(FILE* file) {
    struct stat info;
    return ::fstat(fileno(file), &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
}

// The casts come before the shifts because a byte of 128 or more shifted by 24 would overflow int.
// Bytes 44 AC 00 00 give 44100.
uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

MP3Header readMP3Header(const std::string& path) {
    File file = openFile(path);
    MP3Header header;
    header.fileSize = fileSize(file.get());
    FILE* in = file.get();
    // offset stays the file position of the byte in c: each rejected candidate adds as many bytes
    // as were read for it.
    int64_t offset = 0;
    int c = std::getc(in);
    while (c != EOF) {
        if (c != 0xFF) {
            ++offset;
            c = std::getc(in);
            continue;
        }
        int second = std::getc(in);
        if (second == EOF) break;
        // The four bits after FF must be set too. MPEG 2.5 frames, which have only eleven sync
        // bits set, are passed over.
        if (second < 0xF0) {
            offset += 2;
            c = std::getc(in);
            continue;
        }
        int third = std::getc(in);
        if (third == EOF) break;
        if ((third >> 4) == 15) {
            offset += 3;
            c = std::getc(in);
            continue;
        }
        int fourth = std::getc(in);
        if (fourth == EOF) break;
        header.offset = offset;
        // Example FF FB 90 00: bit 3 of FB is set, so version 1; its layer code is 1, so layer 3;
        // index 9 means 128 kbit/s and rate code 0 means 44100 Hz.
        header.version = (second & 0x08) ? 1 : 2;
        int layerCode = (second >> 1) & 3;
        header.layer = layerCode == 0 ? 0 : 4 - layerCode;
        int index = third >> 4;
        if (header.layer > 0) header.bitrate = mpegBitrate(header.version, header.layer, index);
        if (index == 0) header.bitrate = 1;  // free format
        static constexpr int rates[2][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}};
        int rateCode = (third >> 2) & 3;
        // Code 3 is tested first because it would index past the three columns.
        header.sampleRate = rateCode == 3 ? -1 : rates[header.version - 1][rateCode];
        header.channels = ((fourth >> 6) & 3) == 3 ? 1 : 2;
        // 1000 bits are 125 bytes, so 128 kbit/s gives 16000.
        header.bytesPerSecond = header.bitrate * 125;
        return header;
    }
    throw Exception("is not a MP3");
}

// result is written only for Found. After NeedMore the caller can try again with a longer prefix
// that starts at the same byte.
ScanResult scanVorbisIdentification(std::string_view prefix, VorbisIdentification& result) {
    static constexpr char marker[] = "\x01vorbis";
    size_t at = prefix.find(std::string_view(marker, 7));
    if (at == std::string_view::npos) return ScanResult::NeedMore;
    // Nine bytes are needed after the marker: four of version, one of channels and four of sample
    // rate.
    if (prefix.size() < at + 7 + 9) return ScanResult::NeedMore;
    const auto* p = reinterpret_cast<const unsigned char*>(prefix.data()) + at + 7;
    if (static_cast<int32_t>(le32(p)) > 0) return ScanResult::Invalid;
    result.channels = p[4];
    result.sampleRate = le32(p + 5);
    return ScanResult::Found;
}

OggHeader readOggHeader(const std::string& path) {
    File file = openFile(path);
    OggHeader header;
    header.fileSize = fileSize(file.get());
    FILE* in = file.get();

    // Find the byte 1 followed by "vorbis".
    static constexpr char marker[] = "\x01vorbis";
    // The value 1 occurs only at the start of the marker, so after a mismatch the match can resume
    // at length 1 or 0 and no byte has to be read again.
    int matched = 0;
    while (matched < 7) {
        int c = std::getc(in);
        if (c == EOF) throw Exception("no Vorbis identification header");
        if (c == static_cast<unsigned char>(marker[matched])) ++matched;
        else matched = (c == 1) ? 1 : 0;
    }
    unsigned char fields[9];
    if (std::fread(fields, 1, sizeof fields, in) != sizeof fields) throw Exception("no Vorbis identification header");
    header.vorbisVersion = static_cast<int32_t>(le32(fields));
    if (header.vorbisVersion > 0) throw Exception("unknown vorbis_version %d", header.vorbisVersion);
    header.channels = fields[4];
    header.sampleRate = le32(fields + 5);

    // The granule position of the last flagged page near the end is the
    // stream's length in samples.
    if (header.fileSize > 16384 && std::ftell(in) < header.fileSize - 16384) std::fseek(in, header.fileSize - 16384, SEEK_SET);
    std::string tail;
    char buffer[16384];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) tail.append(buffer, n);
    size_t at = 0;
    // The length 5 is given because the zero after "OggS", the page's version byte, would
    // otherwise end the string. Later matches overwrite earlier ones, so the last flagged page
    // wins.
    while ((at = tail.find(std::string_view("OggS\0", 5), at)) != std::string::npos) {
        if (at + 14 > tail.size()) break;
        const auto* page = reinterpret_cast<const unsigned char*>(tail.data()) + at;
        // Flag 2 marks a stream's first page and 4 its last. The position is eight bytes, low half
        // first, ending at offset 14; the high half is widened before its shift.
        if (page[5] & 0x06) header.totalSamples = static_cast<int64_t>(le32(page + 6) | uint64_t(le32(page + 10)) << 32);
        at += 5;
    }
    return header;
}

// Fields are taken from the fixed offsets of the 44-byte layout that wavHeader writes; a shorter
// file is refused as not a WAV.
WAVHeader readWAVHeader(const std::string& path) {
    File file = openFile(path);
    unsigned char bytes[44];
    if (std::fread(bytes, 1, sizeof bytes, file.get()) != sizeof bytes || std::memcmp(bytes, "RIFF", 4) != 0 ||
        std::memcmp(bytes + 8, "WAVE", 4) != 0) {
        throw Exception("is not a WAV");
    }
    WAVHeader header;
    header.formatTag = le16(bytes + 20);
    if (header.formatTag != 1) throw Exception("has an invalid format");
    header.channels = le16(bytes + 22);
    header.sampleRate = le32(bytes + 24);
    header.bytesPerSecond = le32(bytes + 28);
    header.blockAlign = le16(bytes + 32);
    header.dataSize = le32(bytes + 40);
    return header;
}

// Divisions round down, and the checks on the rate keep a zero out of them. A WAV with 1764000
// data bytes at 176400 per second gives 10.
int playingSeconds(std::string_view kind, const std::string& path) {
    try {
        std::string k(kind);
        if (strcasecmp(k.c_str(), "mp3") == 0) {
            MP3Header h = readMP3Header(path);
            return h.bytesPerSecond > 0 ? static_cast<int>((h.fileSize - h.offset) / h.bytesPerSecond) : 0;
        }
        if (strcasecmp(k.c_str(), "ogg") == 0) {
            OggHeader h = readOggHeader(path);
            return h.sampleRate > 0 ? static_cast<int>(h.totalSamples / h.sampleRate) : 0;
        }
        if (strcasecmp(k.c_str(), "wav") == 0) {
            WAVHeader h = readWAVHeader(path);
            return h.bytesPerSecond > 0 ? static_cast<int>(h.dataSize / h.bytesPerSecond) : 0;
        }
    } catch (const Exception&) {
    }
    return 0;
}

std::array<unsigned char, 44> wavHeader(uint32_t dataBytes) {
    std::array<unsigned char, 44> h{};
    auto put32 = [&](int at, uint32_t v) {
        for (int i = 0; i < 4; ++i) h[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    auto put16 = [&](int at, uint16_t v) {
        h[at] = static_cast<unsigned char>(v);
        h[at + 1] = static_cast<unsigned char>(v >> 8);
    };
    std::memcpy(h.data(), "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes, hence 44 - 8 = 36 more than the data.
    // dataBytes must not exceed 4294967259 or the sum wraps.
    put32(4, dataBytes + 36);
    std::memcpy(h.data() + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, 2);
    put32(24, 44100);
    // 44100 frames of 4 bytes, each two channels of two bytes.
    put32(28, 176400);
    put16(32, 4);
    put16(34, 16);
    std::memcpy(h.data() + 36, "data", 4);
    put32(40, dataBytes);
    return h;
}
