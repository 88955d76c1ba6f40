// AudioToWAV: turns an uploaded MP3, Ogg Vorbis or WAV file into the samples
// of a CD audio track (16-bit stereo, 44100 Hz) while it arrives, by piping
// the uploaded bytes through an outside decoder and handing its output back
// in blocks of up to 4096 bytes. The first block starts with 44 zero bytes
// where the session later writes the WAV header.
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
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "recording/Process.h"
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

    // A converter of `kind` with its decoder started (an Ogg decoder starts
    // once the stream's identification header tells its rate and channels).
    static std::unique_ptr<AudioToWAV> create(Kind kind, const StoreSettings& settings);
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

    // The next block of decoded output, or count 0 when there is nothing more
    // for now. Throws "unexpected end of converter" when the decoder stopped
    // before every uploaded byte was passed on (the rest is skipped), and
    // "unexpected end of inStream" when the upload ends early.
    Block read();

    // After the output ended: true when every decoder exited with 0.
    bool decodersSucceeded();

    // The command lines of the decoders, program first, for the given kind;
    // an Ogg stream at another rate or channel count is resampled by sox.
    static std::vector<std::string> mp3Command(const StoreSettings& settings);
    static std::vector<std::string> oggCommand(const StoreSettings& settings);
    static std::vector<std::string> wavCommand(const StoreSettings& settings);
    static std::vector<std::string> resampleCommand(const StoreSettings& settings, int64_t rate, int channels);

protected:
    explicit AudioToWAV(const StoreSettings& settings);
    // Starts the decoder pipeline; `prefix` is what has arrived so far.
    virtual void startDecoders(std::string_view prefix) = 0;
    // True when enough of the stream has arrived to start the decoders.
    virtual bool readyToStart(std::string_view) const { return true; }
    void startPipeline(const std::vector<std::vector<std::string>>& commands);

    StoreSettings settings_;

private:
    enum State { receiving = 0, inputComplete = 1, decoderInputClosed = 2, outputEnded = 3 };
    static constexpr size_t prefixLimit = 65536;

    Block takeOutput();
    bool fillFeed();
    void pollOnce();
    void drainErrors(size_t index);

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

class MP3ToWAV : public AudioToWAV {
public:
    explicit MP3ToWAV(const StoreSettings& settings);

protected:
    void startDecoders(std::string_view prefix) override;
};

class OggToWAV : public AudioToWAV {
public:
    explicit OggToWAV(const StoreSettings& settings);

protected:
    void startDecoders(std::string_view prefix) override;
    bool readyToStart(std::string_view prefix) const override;
};

class WAVToWAV : public AudioToWAV {
public:
    explicit WAVToWAV(const StoreSettings& settings);

protected:
    void startDecoders(std::string_view prefix) override;
};
