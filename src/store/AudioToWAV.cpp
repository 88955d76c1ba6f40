#include "store/AudioToWAV.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/Exception.h"
#include "base/Fd.h"
#include "base/InputStream.h"
#include "base/Log.h"
#include "store/AudioHeaders.h"

namespace {

// Raw samples as a CD wants them. Today's sox no longer knows "-w" for
// 16-bit words; the width, the encoding and the byte order are spelled out.
const std::vector<std::string> cdAudioRaw = {"-t", ".raw", "-r", "44100", "-b", "16", "-e", "signed-integer",
                                             "-L", "-c", "2", "-"};

std::vector<std::string> splitWords(std::string_view text) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

}  // namespace

std::vector<std::string> AudioToWAV::mp3Command(const StoreSettings& settings) {
    std::vector<std::string> command = {settings.mpg123Path};
    for (std::string& word : splitWords(settings.mpg123Args)) command.push_back(std::move(word));
    return command;
}

std::vector<std::string> AudioToWAV::oggCommand(const StoreSettings& settings) {
    return {settings.ogg123Path, "-d", "raw", "-f", "-", "-q", "-"};
}

std::vector<std::string> AudioToWAV::wavCommand(const StoreSettings& settings) {
    std::vector<std::string> command = {settings.soxPath, "-t", ".wav", "-"};
    command.insert(command.end(), cdAudioRaw.begin(), cdAudioRaw.end());
    return command;
}

std::vector<std::string> AudioToWAV::resampleCommand(const StoreSettings& settings, int64_t rate, int channels) {
    std::vector<std::string> command = {settings.soxPath, "-t", ".raw", "-r", std::to_string(rate), "-b", "16",
                                        "-e", "signed-integer", "-L", "-c", std::to_string(channels), "-"};
    command.insert(command.end(), cdAudioRaw.begin(), cdAudioRaw.end());
    return command;
}

std::unique_ptr<AudioToWAV> AudioToWAV::create(Kind kind, const StoreSettings& settings) {
    std::unique_ptr<AudioToWAV> converter;
    switch (kind) {
    case Kind::MP3:
        converter = std::make_unique<MP3ToWAV>(settings);
        break;
    case Kind::Ogg:
        converter = std::make_unique<OggToWAV>(settings);
        break;
    case Kind::WAV:
        converter = std::make_unique<WAVToWAV>(settings);
        break;
    }
    if (converter->readyToStart({})) {
        converter->startDecoders({});
        converter->started_ = true;
    }
    return converter;
}

AudioToWAV::AudioToWAV(const StoreSettings& settings) : settings_(settings) {}

AudioToWAV::~AudioToWAV() {
    // The decoders get SIGTERM first; a decoder that ignores it is killed
    // with its process group when the Process goes.
    for (auto& decoder : decoders_) {
        try {
            decoder->closeInput();
            decoder->terminate();
        } catch (...) {
        }
    }
}

void AudioToWAV::startPipeline(const std::vector<std::vector<std::string>>& commands) {
    int previousOutput = -1;
    for (const auto& command : commands) {
        auto decoder = std::make_unique<Process>(command.front(), settings_.process);
        for (size_t i = 1; i < command.size(); ++i) decoder->addArg(std::string_view(command[i]));
        if (previousOutput >= 0) decoder->setStdin(previousOutput);
        decoder->logArgs();
        decoders_.push_back(std::move(decoder));
        decoders_.back()->start(std::nullopt, true);
        if (int fd = decoders_.back()->errorFd(); fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        errorsOpen_.push_back(decoders_.back()->errorFd() >= 0);
        previousOutput = &command == &commands.back() ? -1 : decoders_.back()->releaseOutput();
    }
}

void AudioToWAV::abandonInput() {
    if (remaining_ > 0 && input_ != nullptr) input_->skip(remaining_);
    remaining_ = 0;
    feed_.clear();
    feedPosition_ = 0;
    inputBroken_ = true;
    if (!decoders_.empty()) decoders_.front()->closeInput();
    if (state_ < decoderInputClosed) state_ = decoderInputClosed;
}

bool AudioToWAV::decodersSucceeded() {
    bool ok = !decoders_.empty();
    for (auto& decoder : decoders_) ok = decoder->getResult() == 0 && ok;
    return ok;
}

AudioToWAV::Block AudioToWAV::takeOutput() {
    Block block{output_, outputCount_};
    outputCount_ = 0;
    return block;
}

// Reads the next piece of the upload into the feed; false when none remains.
bool AudioToWAV::fillFeed() {
    if (remaining_ <= 0 || inputBroken_) return false;
    if (input_ == nullptr) throw Exception("unexpected end of inStream");
    if (feedPosition_ == feed_.size()) {
        feed_.clear();
        feedPosition_ = 0;
    }
    char buffer[bufferSize];
    int want = static_cast<int>(std::min<int64_t>(remaining_, bufferSize));
    int n = input_->read(buffer, 0, want);
    if (n <= 0) {
        remaining_ = 0;
        throw Exception("unexpected end of inStream");
    }
    feed_.append(buffer, static_cast<size_t>(n));
    remaining_ -= n;
    return true;
}

void AudioToWAV::drainErrors(size_t index) {
    char buffer[1024];
    ssize_t n = ::read(decoders_[index]->errorFd(), buffer, sizeof buffer);
    if (n > 0) {
        std::string text(buffer, static_cast<size_t>(n));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (!text.empty()) Log::write(3, decoders_[index]->getProgramPath() + ": " + text);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        errorsOpen_[index] = false;
    }
}

void AudioToWAV::pollOnce() {
    Process& first = *decoders_.front();
    Process& last = *decoders_.back();
    struct pollfd fds[8];
    nfds_t count = 0;
    int outputAt = -1, inputAt = -1;
    if (state_ != outputEnded && outputCount_ < bufferSize && last.outputFd() >= 0) {
        outputAt = static_cast<int>(count);
        fds[count++] = {last.outputFd(), POLLIN, 0};
    }
    if (feedPosition_ < feed_.size() && !inputBroken_ && first.inputFd() >= 0) {
        inputAt = static_cast<int>(count);
        fds[count++] = {first.inputFd(), POLLOUT, 0};
    }
    int errorAt[4] = {-1, -1, -1, -1};
    for (size_t i = 0; i < decoders_.size() && i < 4; ++i) {
        if (errorsOpen_[i]) {
            errorAt[i] = static_cast<int>(count);
            fds[count++] = {decoders_[i]->errorFd(), POLLIN, 0};
        }
    }
    if (outputAt < 0 && inputAt < 0) {
        // Nothing can move: the output has no reader-side fd left.
        state_ = outputEnded;
        return;
    }
    int ready = retryEintr([&] { return ::poll(fds, count, -1); });
    if (ready < 0) throw Exception("unexpected end of converter");

    for (size_t i = 0; i < decoders_.size() && i < 4; ++i) {
        if (errorAt[i] >= 0 && fds[errorAt[i]].revents != 0) drainErrors(i);
    }
    if (outputAt >= 0 && fds[outputAt].revents != 0) {
        ssize_t n = last.readAvailable(output_ + outputCount_, static_cast<size_t>(bufferSize - outputCount_));
        if (n > 0) {
            outputCount_ += static_cast<int>(n);
        } else if (n == 0 || errno != EAGAIN) {
            state_ = outputEnded;
        }
    }
    if (inputAt >= 0 && fds[inputAt].revents != 0) {
        ssize_t n = first.writeInput(feed_.data() + feedPosition_, feed_.size() - feedPosition_);
        if (n > 0) {
            feedPosition_ += static_cast<size_t>(n);
        } else if (errno != EAGAIN) {
            // The decoder stopped reading; what it did not take is not passed on.
            inputBroken_ = true;
            first.closeInput();
        }
    }
}

AudioToWAV::Block AudioToWAV::read() {
    for (;;) {
        if (state_ == outputEnded) {
            if (remaining_ == 0 && feedPosition_ == feed_.size()) return takeOutput();
            abandonInput();
            state_ = outputEnded;
            throw Exception("unexpected end of converter");
        }
        if (outputCount_ == bufferSize) return takeOutput();

        if (!started_) {
            // Collect the start of the stream until the decoders can be chosen.
            if (!readyToStart(feed_) && feed_.size() < prefixLimit) {
                if (fillFeed()) continue;
                if (state_ == receiving) return Block{output_, 0};
            }
            startDecoders(feed_);
            started_ = true;
        }

        const bool fed = feedPosition_ == feed_.size();
        if (fed && !inputBroken_ && remaining_ > 0) {
            fillFeed();
        } else if (fed && !inputBroken_ && state_ == receiving) {
            // Everything of this batch is with the decoder; hand out what it
            // has produced so far and wait for the next batch.
            return outputCount_ > 0 ? takeOutput() : Block{output_, 0};
        }
        if (inputBroken_ || (feedPosition_ == feed_.size() && remaining_ == 0 && state_ != receiving)) {
            // Closing its input lets the decoder flush and end.
            if (decoders_.front()->inputFd() >= 0) decoders_.front()->closeInput();
            if (state_ < decoderInputClosed) state_ = decoderInputClosed;
        }
        pollOnce();
    }
}

MP3ToWAV::MP3ToWAV(const StoreSettings& settings) : AudioToWAV(settings) {}

void MP3ToWAV::startDecoders(std::string_view) { startPipeline({mp3Command(settings_)}); }

OggToWAV::OggToWAV(const StoreSettings& settings) : AudioToWAV(settings) {}

bool OggToWAV::readyToStart(std::string_view prefix) const {
    VorbisIdentification id;
    return scanVorbisIdentification(prefix, id) != ScanResult::NeedMore;
}

void OggToWAV::startDecoders(std::string_view prefix) {
    // ogg123 writes the stream's own rate and channels; anything but CD
    // audio goes through sox to become 44100 Hz stereo.
    VorbisIdentification id;
    if (scanVorbisIdentification(prefix, id) == ScanResult::Found && id.sampleRate > 0 && id.channels > 0 &&
        (id.sampleRate != 44100 || id.channels != 2)) {
        startPipeline({oggCommand(settings_), resampleCommand(settings_, id.sampleRate, id.channels)});
    } else {
        startPipeline({oggCommand(settings_)});
    }
}

WAVToWAV::WAVToWAV(const StoreSettings& settings) : AudioToWAV(settings) {}

void WAVToWAV::startDecoders(std::string_view) { startPipeline({wavCommand(settings_)}); }
