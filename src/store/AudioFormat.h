// AudioFormat: what an uploaded audio file really is, told from its first
// bytes whatever kind the client named, and a watch over the whole stream on
// its way to the decoder that notices a file cut short (the decoders
// themselves decode such a file quietly, only shorter).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class AudioFormat { Unknown, WAV, MP3, OggVorbis, Opus, FLAC, Speex, AIFF, MPEG4, WMA };

struct AudioDetection {
    bool needMore = false;  // the bytes so far do not tell yet
    AudioFormat format = AudioFormat::Unknown;
};

// "RIFF....WAVE", "OggS" with its first packet, an MPEG audio frame (after
// zero bytes at most; a second frame must follow where the first ends) or an
// ID3 tag, and the signatures of formats that are not decoded here.
// `complete`: no more bytes will follow.
AudioDetection detectAudioFormat(std::string_view prefix, bool complete);
// "WAV", "MP3", "Ogg Vorbis", "Opus", "FLAC", ...
const char* audioFormatName(AudioFormat format);
// The formats with a decoder: WAV, MP3 and Ogg Vorbis.
bool isDecodable(AudioFormat format);

// kbit/s of an MPEG audio frame: version 1 or 2 (2.5 shares 2's table),
// layer 1 to 3, bitrate index 0 to 15 (0 free format, 15 invalid: 0).
int mpegBitrate(int version, int layer, int index);

// Follows the frames of an MP3 stream or the pages of an Ogg stream through
// every byte of an upload. Knows nothing (and says nothing) of other
// formats, or once the stream holds something it cannot follow.
class AudioStreamCheck {
public:
    explicit AudioStreamCheck(AudioFormat format);
    void feed(const char* bytes, size_t length);
    // After the last byte: a note when the stream is cut short.
    std::optional<std::string> finish();

private:
    void feedMP3(const unsigned char* p, size_t n);
    void feedOgg(const unsigned char* p, size_t n);
    void headerComplete();

    AudioFormat format_;
    bool lost_ = false;          // something it cannot follow: no conclusion
    bool started_ = false;       // past an ID3 tag / at the first page
    int64_t skip_ = 0;           // bytes of the current frame, page or tag still to come
    std::string header_;         // the header being gathered
    size_t headerWanted_ = 0;
    int64_t zeros_ = 0;          // MP3: zero bytes before the first frame
    int64_t frames_ = 0;         // MP3 frames seen
    int64_t statedFrames_ = -1;  // from a Xing/Info header
    bool lastPageEnds_ = false;  // Ogg: the last complete page ends its stream
    bool anyUnit_ = false;
};
