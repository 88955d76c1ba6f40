// AudioToWAV: turns an uploaded MP3, Ogg Vorbis or WAV file into the samples
// of a CD audio track (16-bit stereo, 44100 Hz) while it arrives, by piping
// the uploaded bytes through an outside decoder and handing its output back
// in blocks of up to 4096 bytes. The first block starts with 44 zero bytes
// where the session later writes the WAV header.
//
// The decoder is chosen by the file's first bytes, not by the kind the
// client named: a file of another known format is decoded as what it is
// (with a note), one of a format without decoder ("unsupported audio format:
// Opus") or of none at all ("not an MP3 file") is refused before a decoder
// runs. What the decoders print on their error output is kept for the
// client; a stream cut short is noticed on the way.
//
// The loop never blocks on one side while the other could move: it polls the
// decoder's input, its output and its error output together and then reads
// and writes without blocking, so a decoder that fills its output pipe before
// it reads more input cannot deadlock with the server, and a chatty decoder
// cannot stall on a full error pipe.
//
// Thread safety: a converter belongs to one connection thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/Process.h"
#include "store/AudioFormat.h"
#include "store/StoreSettings.h"

class InputStream;

class AudioToWAV {
public:
    enum class Kind { MP3, Ogg, WAV };
    static constexpr int bufferSize = 4096;
    static constexpr int headerSize = 44;

    struct Block {
        const char* data = nullptr;
        int count = 0;
    };

    // A converter for a file sent as `kind`; its decoders start once the
    // first bytes tell the format (and for Ogg the rate and channels).
    static std::unique_ptr<AudioToWAV> create(Kind kind, const StoreSettings& settings);
    // "mp3" and "ogg" (letter case ignored); anything else is WAV.
    static Kind kindOf(std::string_view kind);
    virtual ~AudioToWAV();
    AudioToWAV(const AudioToWAV&) = delete;
    AudioToWAV& operator=(const AudioToWAV&) = delete;

    void setInput(InputStream* input) noexcept { input_ = input; }
    // `n` more uploaded bytes are to be read from the input.
    void addInput(int64_t n) noexcept { remaining_ += n; }
    // No more uploaded data will follow.
    void finishInput() noexcept {
        if (state_ == receiving) state_ = inputComplete;
    }
    // Skips the uploaded bytes not yet read (so that the protocol stays in
    // step after a failure) and passes nothing more to the decoder.
    void abandonInput();

    // Every uploaded byte read from now on is handed to `tee` too (none:
    // no longer). An exception of the tee ends the conversion.
    void setTee(std::function<void(const char*, int)> tee) { tee_ = std::move(tee); }

    // The next block of decoded output, or count 0 when there is nothing more
    // for now. Throws the refusal of the file's format, "the decoder failed:
    // ..." (or "unexpected end of converter") when the decoder stopped before
    // every uploaded byte was passed on (the rest is skipped), and
    // "unexpected end of inStream" when the upload ends early.
    Block read();

    // After the output ended: true when every decoder exited with 0.
    bool decodersSucceeded();
    // After the output ended: why the track is unusable (a decoder failed,
    // no samples came), or none.
    std::optional<std::string> failure();
    // The notes for the client gathered so far (decoder warnings, a stream
    // cut short, a file decoded as another format than the one named).
    std::vector<std::string> takeNotes();

    // The command lines of the decoders, program first, for the given kind;
    // an Ogg stream at another rate or channel count is resampled by sox.
    static std::vector<std::string> mp3Command(const StoreSettings& settings);
    static std::vector<std::string> oggCommand(const StoreSettings& settings);
    static std::vector<std::string> wavCommand(const StoreSettings& settings);
    static std::vector<std::string> resampleCommand(const StoreSettings& settings, int64_t rate, int channels);

protected:
    AudioToWAV(const StoreSettings& settings, Kind named);

private:
    enum State { receiving = 0, inputComplete = 1, decoderInputClosed = 2, outputEnded = 3 };
    static constexpr size_t prefixLimit = 65536;
    static constexpr size_t noteLimit = 10;

    // Chooses and starts the decoders for what the first bytes show, or
    // throws the refusal.
    void startDecoders();
    void startPipeline(const std::vector<std::vector<std::string>>& commands);
    void refuse(const std::string& message);
    Block takeOutput();
    bool fillFeed();
    void pollOnce();
    void drainErrors(size_t index);
    void errorLine(size_t index, std::string line);
    // Reads what the decoders still have on their error output.
    void collectErrors();
    std::string decoderFailure();

    StoreSettings settings_;
    const Kind named_;
    std::function<void(const char*, int)> tee_;
    std::optional<AudioStreamCheck> streamCheck_;
    std::vector<std::string> notes_;
    std::vector<std::string> partialLines_;  // per decoder, error output after its last line end
    std::string lastMessage_;                // the last line a decoder printed on its error output
    int64_t total_ = 0;                      // decoded bytes
    bool checked_ = false;                   // the end of the stream was looked at

    InputStream* input_ = nullptr;  // borrowed, set before each batch
    std::vector<std::unique_ptr<Process>> decoders_;  // first takes the upload, last gives the samples
    std::vector<bool> errorsOpen_;
    bool started_ = false;
    bool inputBroken_ = false;  // the decoder stopped reading its input
    int64_t remaining_ = 0;
    std::string feed_;  // uploaded bytes read, not yet passed on
    size_t feedPosition_ = 0;
    int outputCount_ = headerSize;
    char output_[bufferSize] = {};
    State state_ = receiving;
};

// The converters of the three kinds a client names.
class MP3ToWAV : public AudioToWAV {
public:
    explicit MP3ToWAV(const StoreSettings& settings) : AudioToWAV(settings, Kind::MP3) {}
};

class OggToWAV : public AudioToWAV {
public:
    explicit OggToWAV(const StoreSettings& settings) : AudioToWAV(settings, Kind::Ogg) {}
};

class WAVToWAV : public AudioToWAV {
public:
    explicit WAVToWAV(const StoreSettings& settings) : AudioToWAV(settings, Kind::WAV) {}
};
