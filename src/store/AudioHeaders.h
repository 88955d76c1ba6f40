// Readers of the headers of MP3, Ogg Vorbis and WAV files on the server (for
// the export listing and to decide whether a WAV file needs converting), and
// the 44-byte WAV header the session writes in front of converted tracks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct MP3Header {
    int channels = 0;      // 1 or 2
    int sampleRate = 0;    // Hz, -1 for the reserved code
    int bytesPerSecond = 0;
    int64_t fileSize = 0;
    int64_t offset = 0;    // of the first frame
    int version = 0;       // MPEG 1 or 2
    int layer = 0;         // 1, 2, 3; 0 for the reserved code
    int bitrate = 0;       // kbit/s
};

struct OggHeader {
    int channels = 0;
    int64_t sampleRate = 0;
    int64_t fileSize = 0;
    int64_t totalSamples = 0;  // 0 when not found
    int32_t vorbisVersion = 0;
};

struct WAVHeader {
    int formatTag = 0;
    int channels = 0;
    int64_t sampleRate = 0;
    int64_t bytesPerSecond = 0;
    int blockAlign = 0;
    int64_t dataSize = 0;
    int bitsPerSample() const { return channels > 0 ? blockAlign * 8 / channels : 0; }
    // What an audio CD takes as it stands.
    bool isCDAudio() const { return channels == 2 && bitsPerSample() == 16 && sampleRate == 44100; }
};

// Each throws "Cannot open " + path when the file cannot be opened, and the
// texts of their formats otherwise ("is not a MP3", "no Vorbis identification
// header", "unknown vorbis_version " + n, "is not a WAV", "has an invalid format").
MP3Header readMP3Header(const std::string& path);
OggHeader readOggHeader(const std::string& path);
WAVHeader readWAVHeader(const std::string& path);

// The Vorbis identification header in the first bytes of a stream, for a
// converter that must know the rate before the whole file is there.
struct VorbisIdentification {
    int channels = 0;
    int64_t sampleRate = 0;
};
enum class ScanResult { Found, NeedMore, Invalid };
ScanResult scanVorbisIdentification(std::string_view prefix, VorbisIdentification& result);

// Playing time in whole seconds from the header readers for "mp3", "ogg"
// or "wav" (letter case ignored); 0 when the header gives no time or the
// file cannot be read.
int playingSeconds(std::string_view kind, const std::string& path);

// The canonical PCM header of a CD audio track with `dataBytes` samples bytes.
std::array<unsigned char, 44> wavHeader(uint32_t dataBytes);
