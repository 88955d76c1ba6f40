/*
 * Recognises audio formats from the first bytes of a file and checks whether a whole MP3 or Ogg
 * stream has been cut short. detectAudioFormat works on a prefix and may answer that it needs more
 * bytes, until the caller says the prefix is complete. AudioStreamCheck is fed the file in pieces
 * of whatever size: it collects one header at a time, works out from it how many bytes to skip,
 * and finish() judges the state left at the end. Both parts rely on parseMpegFrame for MPEG
 * headers, and a stream that cannot be followed yields no verdict.
 */
#include "store/AudioFormat.h"

#include <algorithm>
#include <cstring>

namespace {

// kbit/s by [MPEG-1: 0, MPEG-2 and 2.5: 1][layer I..III][index]
constexpr int bitrates[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}},
};

// Unsigned bytes are needed because a plain char may be signed, and a comparison with 0xFF would
// then fail.
const unsigned char* bytesOf(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// The size is tested first, because compare throws when `at` lies beyond the end. A text that is
// too short simply does not match.
bool startsWith(std::string_view text, size_t at, std::string_view what) {
    return text.size() >= at + what.size() && text.compare(at, what.size(), what) == 0;
}

// Each byte is widened to uint32_t before the shift, so a high first byte does not run into the
// sign bit of an int.
uint32_t be32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// One MPEG audio frame header.
struct MpegFrame {
    int version = 0;  // 1, 2, or 25 for 2.5
    int layer = 0;
    int sampleRate = 0;
    bool mono = false;
    int length = 0;  // bytes of the whole frame; 0 for free format
};

// Needs four readable bytes at p. Reserved codes for version, layer, bitrate and sample rate are
// refused, which also keeps the table lookups below in range.
bool parseMpegFrame(const unsigned char* p, MpegFrame& frame) {
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
    const int versionCode = (p[1] >> 3) & 3, layerCode = (p[1] >> 1) & 3;
    const int bitrateIndex = p[2] >> 4, rateIndex = (p[2] >> 2) & 3;
    if (versionCode == 1 || layerCode == 0 || bitrateIndex == 15 || rateIndex == 3) return false;
    static constexpr int rates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
    frame.version = versionCode == 3 ? 1 : versionCode == 2 ? 2 : 25;
    frame.layer = 4 - layerCode;
    frame.sampleRate = rates[versionCode == 3 ? 0 : versionCode == 2 ? 1 : 2][rateIndex];
    frame.mono = ((p[3] >> 6) & 3) == 3;
    const int64_t bitrate = int64_t(mpegBitrate(frame.version == 1 ? 1 : 2, frame.layer, bitrateIndex)) * 1000;
    const int padding = (p[2] >> 1) & 1;
    if (bitrate == 0) frame.length = 0;
    else if (frame.layer == 1) frame.length = static_cast<int>((12 * bitrate / frame.sampleRate + padding) * 4);
    else if (frame.layer == 3 && frame.version != 1) frame.length = static_cast<int>(72 * bitrate / frame.sampleRate + padding);
    else frame.length = static_cast<int>(144 * bitrate / frame.sampleRate + padding);
    return true;
}

// While more bytes can still come the answer is "need more"; once the prefix is the complete file,
// `otherwise` is final.
AudioDetection needMoreOr(bool complete, AudioFormat otherwise = AudioFormat::Unknown) {
    return complete ? AudioDetection{false, otherwise} : AudioDetection{true, AudioFormat::Unknown};
}

// The codec of an Ogg stream from its first page.
AudioDetection detectOgg(std::string_view prefix, bool complete) {
    if (prefix.size() < 27) return needMoreOr(complete);
    // Byte 26 holds the number of entries in the segment table, and the first packet starts behind
    // that table. With one entry the packet starts at 28, and 36 bytes are needed for the longest
    // names compared, which have eight characters.
    const size_t segments = bytesOf(prefix)[26];
    const size_t body = 27 + segments;
    if (prefix.size() < body + 8) return needMoreOr(complete);
    std::string_view packet = prefix.substr(body);
    if (startsWith(packet, 0, "\x01vorbis")) return {false, AudioFormat::OggVorbis};
    if (startsWith(packet, 0, "OpusHead")) return {false, AudioFormat::Opus};
    // The literal is split because the F of "FLAC" would otherwise be read as part of the hex
    // escape.
    if (startsWith(packet, 0, "\x7f" "FLAC") || startsWith(packet, 0, "fLaC")) return {false, AudioFormat::FLAC};
    if (startsWith(packet, 0, "Speex   ")) return {false, AudioFormat::Speex};
    return {false, AudioFormat::Unknown};
}

// An MPEG audio frame at `at`, and where its length is known a second one
// behind it with the same version, layer and rate: random bytes pass the
// first test now and then, hardly ever both.
AudioDetection detectMpeg(std::string_view prefix, size_t at, bool complete) {
    if (prefix.size() < at + 4) return needMoreOr(complete);
    MpegFrame first, second;
    if (!parseMpegFrame(bytesOf(prefix) + at, first)) return {false, AudioFormat::Unknown};
    // Free format does not tell the frame's length, so there is no second header to look for and
    // the first one has to do.
    if (first.length == 0) return {false, AudioFormat::MP3};
    const size_t next = at + static_cast<size_t>(first.length);
    // A complete file that ends with or inside its first frame is accepted. With a frame of 417
    // bytes at 0, a file of 417 bytes is MP3, while one of 419 has a tail too short for a header
    // and stays unknown.
    if (prefix.size() < next + 4) return needMoreOr(complete, complete && prefix.size() <= next ? AudioFormat::MP3 : AudioFormat::Unknown);
    if (!parseMpegFrame(bytesOf(prefix) + next, second) || second.version != first.version ||
        second.layer != first.layer || second.sampleRate != first.sampleRate) {
        return {false, AudioFormat::Unknown};
    }
    return {false, AudioFormat::MP3};
}

}  // namespace

// In kbit/s; version 2 also stands for 2.5. The result is 0 for arguments out of range as well as
// for the free and invalid indexes, while (1, 3, 9) gives 128.
int mpegBitrate(int version, int layer, int index) {
    if (version < 1 || version > 2 || layer < 1 || layer > 3 || index < 0 || index > 15) return 0;
    return bitrates[version - 1][layer - 1][index];
}

AudioDetection detectAudioFormat(std::string_view prefix, bool complete) {
    // Twelve bytes cover the type names at offset 8 of RIFF and FORM files. A complete file may be
    // shorter, and the tests below cope with that.
    if (prefix.size() < 12 && !complete) return {true, AudioFormat::Unknown};
    if (startsWith(prefix, 0, "RIFF")) return {false, startsWith(prefix, 8, "WAVE") ? AudioFormat::WAV : AudioFormat::Unknown};
    if (startsWith(prefix, 0, "OggS")) return detectOgg(prefix, complete);
    if (startsWith(prefix, 0, "fLaC")) return {false, AudioFormat::FLAC};
    if (startsWith(prefix, 0, "FORM") && (startsWith(prefix, 8, "AIFF") || startsWith(prefix, 8, "AIFC")))
        return {false, AudioFormat::AIFF};
    if (startsWith(prefix, 4, "ftyp")) return {false, AudioFormat::MPEG4};
    if (startsWith(prefix, 0, "\x30\x26\xb2\x75\x8e\x66\xcf\x11")) return {false, AudioFormat::WMA};
    if (startsWith(prefix, 0, "ID3")) {
        const unsigned char* p = bytesOf(prefix);
        // An ID3 size has seven bits per byte, so a set top bit in bytes 6 to 9 rules the tag out.
        // A valid tag is taken as MP3 without looking at what follows it.
        bool tag = prefix.size() >= 10 && p[3] < 0xFF && p[4] < 0xFF && (p[6] | p[7] | p[8] | p[9]) < 0x80;
        return {false, tag ? AudioFormat::MP3 : AudioFormat::Unknown};
    }
    // Some encoders put zero bytes before the first frame.
    size_t at = 0;
    while (at < prefix.size() && prefix[at] == '\0') ++at;
    // Nothing but zeros so far, or an empty file: there is no frame to judge yet.
    if (at == prefix.size()) return needMoreOr(complete);
    return detectMpeg(prefix, at, complete);
}

const char* audioFormatName(AudioFormat format) {
    switch (format) {
    case AudioFormat::WAV: return "WAV";
    case AudioFormat::MP3: return "MP3";
    case AudioFormat::OggVorbis: return "Ogg Vorbis";
    case AudioFormat::Opus: return "Opus";
    case AudioFormat::FLAC: return "FLAC";
    case AudioFormat::Speex: return "Speex";
    case AudioFormat::AIFF: return "AIFF";
    case AudioFormat::MPEG4: return "MPEG-4";
    case AudioFormat::WMA: return "Windows Media";
    case AudioFormat::Unknown: break;
    }
    // Reached for Unknown and for a value outside the enumeration.
    return "unknown";
}

// Narrower than detection: the other formats are recognised and named, but not decodable.
bool isDecodable(AudioFormat format) {
    return format == AudioFormat::WAV || format == AudioFormat::MP3 || format == AudioFormat::OggVorbis;
}

// ---------------------------------------------------------------- stream check

namespace {

constexpr size_t oggPageHeader = 27;
constexpr size_t id3Header = 10;
// The first frame is read far enough to find a Xing or Info header.
constexpr size_t firstFrameLook = 4 + 32 + 12;
// More zeros than this before the first frame end the check without a verdict.
constexpr int64_t leadingZeroLimit = 65536;

}  // namespace

// For formats other than MP3 and Ogg Vorbis the check is lost from the start, so feed() ignores
// the bytes and finish() reports nothing.
AudioStreamCheck::AudioStreamCheck(AudioFormat format) : format_(format) {
    if (format_ == AudioFormat::MP3) headerWanted_ = id3Header;
    else if (format_ == AudioFormat::OggVorbis) headerWanted_ = oggPageHeader;
    else lost_ = true;
}

// The state lives in the members, so a header or a body may be split across calls at any point.
// Only header bytes are stored; bodies are counted down in skip_.
void AudioStreamCheck::feed(const char* bytes, size_t length) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    while (length > 0 && !lost_) {
        if (skip_ > 0) {
            size_t take = static_cast<size_t>(std::min<int64_t>(skip_, static_cast<int64_t>(length)));
            skip_ -= static_cast<int64_t>(take);
            p += take;
            length -= take;
            continue;
        }
        // The inner min keeps the unsigned subtraction from wrapping when header_ already holds
        // more than is wanted.
        size_t take = std::min(length, headerWanted_ - std::min(headerWanted_, header_.size()));
        header_.append(reinterpret_cast<const char*>(p), take);
        p += take;
        length -= take;
        if (header_.size() >= headerWanted_) headerComplete();
    }
}

void AudioStreamCheck::headerComplete() {
    const auto* h = reinterpret_cast<const unsigned char*>(header_.data());
    if (format_ == AudioFormat::OggVorbis) {
        // A page header comes in two steps: the fixed 27 bytes, then the segment table whose
        // length is in byte 26. With an empty table the page is finished at once with a body of 0.
        if (header_.size() == oggPageHeader) {
            if (header_.compare(0, 4, "OggS") != 0 || h[4] != 0) {
                lost_ = true;
                return;
            }
            headerWanted_ = oggPageHeader + h[26];
            if (h[26] > 0) return;
        }
        int64_t body = 0;
        // The body length is the sum of the table entries: 255, 255 and 40 give 550 bytes to skip.
        for (size_t i = oggPageHeader; i < header_.size(); ++i) body += h[i];
        // Overwritten by each page, so at the end it tells whether the last page carried the
        // end-of-stream flag.
        lastPageEnds_ = (h[5] & 4) != 0;
        anyUnit_ = true;
        skip_ = body;
        header_.clear();
        headerWanted_ = oggPageHeader;
        return;
    }

    if (!started_) {
        started_ = true;
        if (header_.compare(0, 3, "ID3") == 0) {
            // Four bytes of seven bits each: 00 00 02 01 means 2 * 128 + 1 = 257 bytes. The size
            // leaves out the ten header bytes, already consumed here, and a footer of ten more
            // when flag 0x10 is set.
            int64_t size = (int64_t(h[6] & 0x7f) << 21) | (int64_t(h[7] & 0x7f) << 14) | (int64_t(h[8] & 0x7f) << 7) |
                           int64_t(h[9] & 0x7f);
            skip_ = size + ((h[5] & 0x10) ? 10 : 0);
            header_.clear();
            headerWanted_ = 4;
            return;
        }
    }
    // Without an ID3 tag the ten bytes read so far go on from here as the possible start of a
    // frame.
    if (frames_ == 0 && h[0] == 0) {
        // Zero bytes before the first frame.
        size_t zeros = header_.find_first_not_of('\0');
        if (zeros == std::string::npos) zeros = header_.size();
        // Counted over all calls, so the limit holds however the zeros are spread over the pieces.
        zeros_ += static_cast<int64_t>(zeros);
        header_.erase(0, zeros);
        headerWanted_ = 4;
        if (zeros_ > leadingZeroLimit) lost_ = true;
        else if (header_.size() >= headerWanted_) headerComplete();
        return;
    }
    MpegFrame frame;
    if (!parseMpegFrame(h, frame) || frame.length == 0) {
        // Tags at the end, or a stream it cannot follow: no conclusion.
        lost_ = true;
        return;
    }
    // The same header is parsed again once enough bytes are there: 48 for a frame of 417 bytes, or
    // the whole frame if it is shorter.
    if (frames_ == 0 && header_.size() < std::min<size_t>(firstFrameLook, static_cast<size_t>(frame.length))) {
        headerWanted_ = std::min<size_t>(firstFrameLook, static_cast<size_t>(frame.length));
        return;
    }
    if (frames_ == 0) {
        // The Xing or Info mark follows the side information, whose size depends on version and
        // channels. For MPEG-1 stereo it is at 4 + 32 = 36; the flags come four bytes later, and
        // if their lowest bit is set the frame count four bytes after that.
        const size_t side = frame.version == 1 ? (frame.mono ? 17 : 32) : (frame.mono ? 9 : 17);
        const size_t at = 4 + side;
        if (header_.size() >= at + 12 && (header_.compare(at, 4, "Xing") == 0 || header_.compare(at, 4, "Info") == 0) &&
            (be32(h + at + 4) & 1) != 0) {
            statedFrames_ = be32(h + at + 8);
        }
    }
    ++frames_;
    anyUnit_ = true;
    const size_t length = static_cast<size_t>(frame.length);
    if (header_.size() > length) {
        header_.erase(0, length);
        headerWanted_ = 4;
        if (header_.size() >= headerWanted_) headerComplete();
        return;
    }
    // The bytes already in header_ belong to the frame: of 417 bytes, 369 remain after a first
    // look of 48, and 413 after a plain header of 4.
    skip_ = static_cast<int64_t>(length - header_.size());
    header_.clear();
    headerWanted_ = 4;
}

std::optional<std::string> AudioStreamCheck::finish() {
    // No value means no finding: the stream is whole as far as can be told, could not be followed,
    // or had no complete header of a page or frame.
    if (lost_ || !anyUnit_) return std::nullopt;
    if (format_ == AudioFormat::OggVorbis) {
        // Leftover skip_ means the body was cut; a non-empty header_ means the file ended inside a
        // page header.
        if (skip_ > 0 || !header_.empty()) return "the Ogg file is cut short: its last page is incomplete";
        if (!lastPageEnds_) return "the Ogg file is cut short: its stream has no end";
        return std::nullopt;
    }
    if (skip_ > 0 || !header_.empty()) return "the MP3 file is cut short: its last frame is incomplete";
    // The Xing or Info frame is not counted among the frames it states.
    if (statedFrames_ >= 0 && frames_ - 1 < statedFrames_) {
        return "the MP3 file is cut short: " + std::to_string(frames_ - 1) + " of " + std::to_string(statedFrames_) +
               " frames";
    }
    return std::nullopt;
}
