/*
 * Turns an uploaded audio stream into samples by piping it through one or two external programs.
 * read() drives everything on one thread: it gathers the first bytes in feed_ until the format is
 * known, starts the decoders, then alternates between refilling feed_ from input_ and letting
 * pollOnce move bytes to and from the programs. state_ only moves forward, from receiving to
 * decoderInputClosed to outputEnded. Lines from the programs' error output become notes and the
 * text of a failure. failure() is to be asked after the output has ended, and takeNotes() after
 * that, since failure() can add a note.
 */
#include "store/AudioToWAV.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/Exception.h"
#include "base/Fd.h"
#include "base/InputStream.h"
#include "base/Log.h"
#include "base/Words.h"
#include "store/AudioHeaders.h"

namespace {

// Raw samples as a CD wants them. Today's sox no longer knows "-w" for
// 16-bit words; the width, the encoding and the byte order are spelled out.
const std::vector<std::string> cdAudioRaw = {"-t", ".raw", "-r", "44100", "-b", "16", "-e", "signed-integer",
                                             "-L", "-c", "2", "-"};

// Runs of blanks and tabs separate words, and empty text gives none. Quotes have no meaning here,
// so a single argument cannot contain a blank.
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

// The configured words are all the arguments given, so they must make the program read standard
// input and write its samples to standard output.
std::vector<std::string> AudioToWAV::mp3Command(const StoreSettings& settings) {
    std::vector<std::string> command = {settings.mpg123Path};
    for (std::string& word : splitWords(settings.mpg123Args)) command.push_back(std::move(word));
    return command;
}

std::vector<std::string> AudioToWAV::oggCommand(const StoreSettings& settings) {
    return {settings.ogg123Path, "-d", "raw", "-f", "-", "-q", "-"};
}

std::vector<std::string> AudioToWAV::wavCommand(const StoreSettings& settings) {
    // This "-" is sox's standard input; the one that ends cdAudioRaw is its standard output.
    std::vector<std::string> command = {settings.soxPath, "-t", ".wav", "-"};
    command.insert(command.end(), cdAudioRaw.begin(), cdAudioRaw.end());
    return command;
}

std::vector<std::string> AudioToWAV::resampleCommand(const StoreSettings& settings, int64_t rate, int channels) {
    // Raw samples carry no header, so their rate and channels must be stated. sox applies options
    // to the file named after them, so these describe the input and the appended ones the output.
    std::vector<std::string> command = {settings.soxPath, "-t", ".raw", "-r", std::to_string(rate), "-b", "16",
                                        "-e", "signed-integer", "-L", "-c", std::to_string(channels), "-"};
    command.insert(command.end(), cdAudioRaw.begin(), cdAudioRaw.end());
    return command;
}

std::unique_ptr<AudioToWAV> AudioToWAV::create(Kind kind, const StoreSettings& settings) {
    switch (kind) {
    case Kind::MP3:
        return std::make_unique<MP3ToWAV>(settings);
    case Kind::Ogg:
        return std::make_unique<OggToWAV>(settings);
    case Kind::WAV:
        break;
    }
    return std::make_unique<WAVToWAV>(settings);
}

// Any other name, an empty one included, counts as WAV. startDecoders chooses the program from the
// content and uses this kind only in its messages.
AudioToWAV::Kind AudioToWAV::kindOf(std::string_view kind) {
    if (equalsIgnoreCase(kind, "mp3")) return Kind::MP3;
    if (equalsIgnoreCase(kind, "ogg")) return Kind::Ogg;
    return Kind::WAV;
}

AudioToWAV::AudioToWAV(const StoreSettings& settings, Kind named) : settings_(settings), named_(named) {}

AudioToWAV::~AudioToWAV() {
    // The decoders get SIGTERM first; a decoder that ignores it is killed
    // with its process group when the Process goes.
    for (auto& decoder : decoders_) {
        // An exception leaving a destructor would end the program. With a try for each decoder,
        // trouble with one does not keep the next from being terminated.
        try {
            decoder->closeInput();
            decoder->terminate();
        } catch (...) {
        }
    }
}

// Starts the commands in order, each reading the output of the one before; the last one's output
// is left for pollOnce. decoders_, errorsOpen_ and partialLines_ grow together and share an index.
// The list must not be empty, and pollOnce watches the error output of the first four only.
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
        partialLines_.emplace_back();
        // Comparing addresses finds the last command even if two have the same words.
        previousOutput = &command == &commands.back() ? -1 : decoders_.back()->releaseOutput();
    }
}

// Passes over the unread rest of the batch, so that input_ stands at its end, and drops what the
// decoder has not taken. It also works before any decoder is started, which refuse() relies on.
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
    // getResult stands before "&& ok" so that it is called for each decoder even after one has
    // failed.
    for (auto& decoder : decoders_) ok = decoder->getResult() == 0 && ok;
    return ok;
}

AudioToWAV::Block AudioToWAV::takeOutput() {
    Block block{output_, outputCount_};
    // pollOnce fills output_ from the start again after this, so the block must be used before the
    // next read().
    outputCount_ = 0;
    return block;
}

// Reads the next piece of the upload into the feed; false when none remains.
bool AudioToWAV::fillFeed() {
    if (remaining_ <= 0 || inputBroken_) return false;
    if (input_ == nullptr) throw Exception("unexpected end of inStream");
    // The buffer is reset only once all of it has been written. While the prefix is being gathered
    // nothing has been written yet, so pieces add up.
    if (feedPosition_ == feed_.size()) {
        feed_.clear();
        feedPosition_ = 0;
    }
    char buffer[bufferSize];
    int want = static_cast<int>(std::min<int64_t>(remaining_, bufferSize));
    int n = input_->read(buffer, 0, want);
    if (n <= 0) {
        // Cleared before the throw so that a later abandonInput() does not try to skip bytes the
        // stream no longer has.
        remaining_ = 0;
        throw Exception("unexpected end of inStream");
    }
    feed_.append(buffer, static_cast<size_t>(n));
    remaining_ -= n;
    // There is no check yet while the prefix is gathered; startDecoders feeds it those bytes
    // itself, so each byte is seen once.
    if (streamCheck_) streamCheck_->feed(buffer, static_cast<size_t>(n));
    if (tee_) tee_(buffer, n);
    return true;
}

// Does one read and passes on the complete lines. After "ab\ncd", "ab" goes to errorLine and "cd"
// waits for its end.
void AudioToWAV::drainErrors(size_t index) {
    char buffer[1024];
    ssize_t n = ::read(decoders_[index]->errorFd(), buffer, sizeof buffer);
    if (n > 0) {
        std::string& partial = partialLines_[index];
        partial.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = partial.find('\n')) != std::string::npos;) {
            errorLine(index, partial.substr(0, end));
            partial.erase(0, end + 1);
        }
        // Output without line ends is passed on in pieces, which keeps the buffer bounded.
        if (partial.size() > 4096) errorLine(index, std::exchange(partial, {}));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // At the end of the error output, text without a final newline still counts as a line.
        // EAGAIN and EINTR leave the descriptor open for another try.
        errorsOpen_[index] = false;
        if (!partialLines_[index].empty()) errorLine(index, std::exchange(partialLines_[index], {}));
    }
}

void AudioToWAV::errorLine(size_t index, std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) return;
    // The log gets the line before it is cleaned and shortened for the client.
    Log::write(3, decoders_[index]->getProgramPath() + ": " + line);
    // Only printable text reaches the client, and not too much of it.
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
    if (line.size() > 200) line.resize(200);
    lastMessage_ = line;
    // Repeated lines are noted once and the number is limited, while lastMessage_ follows the
    // newest line regardless.
    if (notes_.size() < noteLimit && std::find(notes_.begin(), notes_.end(), line) == notes_.end()) notes_.push_back(line);
}

void AudioToWAV::collectErrors() {
    // The decoders have ended or are ending: their error output closes soon.
    for (size_t i = 0; i < decoders_.size(); ++i) {
        // Both limits matter: a program that keeps its error output open, silently or with endless
        // text, must not hold the caller for ever.
        for (int rounds = 0; errorsOpen_[i] && rounds < 1000; ++rounds) {
            if (waitReadable(decoders_[i]->errorFd(), 2000) <= 0) break;
            drainErrors(i);
        }
    }
}

// Returns an empty text when all decoders succeeded. The errors are collected first so that
// lastMessage_ is the final line; it is preferred to the bare exit status.
std::string AudioToWAV::decoderFailure() {
    collectErrors();
    std::string reason;
    for (auto& decoder : decoders_) {
        int result = decoder->getResult();
        // The first failing decoder in pipeline order gives the reason, but the results of the
        // later ones are still fetched.
        if (result == 0 || !reason.empty()) continue;
        if (result == Process::cannotExecuteResult) reason = "cannot run " + decoder->getProgramPath();
        else if (result >= Process::signalResultBase) reason = "killed by signal " + std::to_string(result - Process::signalResultBase);
        else reason = "exit status " + std::to_string(result);
    }
    if (reason.empty()) return {};
    return "the decoder failed: " + (lastMessage_.empty() ? reason : lastMessage_);
}

// Returns nothing on success. A stream cut short is no failure, only a note.
std::optional<std::string> AudioToWAV::failure() {
    if (state_ != outputEnded) return "the decoder did not finish";
    if (std::string failed = decoderFailure(); !failed.empty()) return failed;
    // A decoder can exit with 0 and yet have produced no samples.
    if (total_ == 0) return "the decoder failed: " + (lastMessage_.empty() ? std::string("no audio in the file") : lastMessage_);
    if (!checked_ && streamCheck_) {
        checked_ = true;
        // The one extra place lets this note in even when decoder messages have used up the limit.
        if (std::optional<std::string> cut = streamCheck_->finish(); cut && notes_.size() < noteLimit + 1) notes_.push_back(*cut);
    }
    return std::nullopt;
}

std::vector<std::string> AudioToWAV::takeNotes() { return std::exchange(notes_, {}); }

void AudioToWAV::refuse(const std::string& message) {
    abandonInput();
    // With the input emptied and this state set, a further read() returns an empty block instead
    // of trying to start decoders again.
    state_ = outputEnded;
    throw Exception(message);
}

void AudioToWAV::startDecoders() {
    // Both tables are indexed by Kind, so they must follow its order. The names must also match
    // audioFormatName exactly, or a correctly named track would get the note below.
    static constexpr const char* named[] = {"MP3", "Ogg Vorbis", "WAV"};
    static constexpr const char* notA[] = {"not an MP3 file", "not an Ogg Vorbis file", "not a WAV file"};
    const size_t kind = static_cast<size_t>(named_);
    const bool complete = state_ != receiving && remaining_ == 0;
    // At prefixLimit detection is told that no more will come, which forces a decision.
    AudioDetection detected = detectAudioFormat(feed_, complete || feed_.size() >= prefixLimit);
    const AudioFormat format = detected.format;
    if (format == AudioFormat::Unknown) refuse(notA[kind]);
    if (!isDecodable(format)) refuse(std::string("unsupported audio format: ") + audioFormatName(format));
    if (format == AudioFormat::MP3 && !settings_.mp3Decoding) refuse("no MP3 decoding");
    if (format == AudioFormat::OggVorbis && !settings_.oggDecoding) refuse("no ogg decoding");
    const char* actual = audioFormatName(format);
    // A wrong name is noted, not refused: an MP3 sent as WAV gives "the track is an MP3 file, not
    // a WAV file: decoded as MP3".
    if (std::string_view(actual) != named[kind]) {
        auto article = [](std::string_view name) { return name == "WAV" ? "a " : "an "; };
        notes_.push_back(std::string("the track is ") + article(actual) + actual + " file, not " +
                         article(named[kind]) + named[kind] + " file: decoded as " + actual);
    }
    streamCheck_.emplace(format);
    streamCheck_->feed(feed_.data(), feed_.size());
    switch (format) {
    case AudioFormat::MP3:
        startPipeline({mp3Command(settings_)});
        break;
    case AudioFormat::OggVorbis: {
        // ogg123 writes the stream's own rate and channels; anything but CD
        // audio goes through sox to become 44100 Hz stereo.
        VorbisIdentification id;
        // 48000 Hz stereo needs both programs, 44100 Hz stereo only the first. A header that is
        // incomplete or states a zero also takes the single-program branch.
        if (scanVorbisIdentification(feed_, id) == ScanResult::Found && id.sampleRate > 0 && id.channels > 0 &&
            (id.sampleRate != 44100 || id.channels != 2)) {
            startPipeline({oggCommand(settings_), resampleCommand(settings_, id.sampleRate, id.channels)});
        } else {
            startPipeline({oggCommand(settings_)});
        }
        break;
    }
    default:
        startPipeline({wavCommand(settings_)});
        break;
    }
}

// Waits until at least one pipe can move, then serves each that is ready. Input and output must be
// watched together: a decoder blocked on a full output pipe stops reading, and a plain write to it
// would then wait for ever.
void AudioToWAV::pollOnce() {
    Process& first = *decoders_.front();
    Process& last = *decoders_.back();
    // At most six entries are used: one output, one input and four error outputs.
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
    // Error output alone is not waited for; collectErrors reads what is left of it.
    if (outputAt < 0 && inputAt < 0) {
        // Nothing can move: the output has no reader-side fd left.
        state_ = outputEnded;
        return;
    }
    int ready = retryEintr([&] { return ::poll(fds, count, -1); });
    if (ready < 0) throw Exception("unexpected end of converter");

    // Any event counts, because poll also reports hang-ups and errors unasked; the read then shows
    // which it was.
    for (size_t i = 0; i < decoders_.size() && i < 4; ++i) {
        if (errorAt[i] >= 0 && fds[errorAt[i]].revents != 0) drainErrors(i);
    }
    if (outputAt >= 0 && fds[outputAt].revents != 0) {
        ssize_t n = last.readAvailable(output_ + outputCount_, static_cast<size_t>(bufferSize - outputCount_));
        if (n > 0) {
            outputCount_ += static_cast<int>(n);
            total_ += n;
        } else if (n == 0 || errno != EAGAIN) {
            state_ = outputEnded;
        }
    }
    if (inputAt >= 0 && fds[inputAt].revents != 0) {
        ssize_t n = first.writeInput(feed_.data() + feedPosition_, feed_.size() - feedPosition_);
        if (n > 0) {
            // A pipe may take only part of the data; the rest is offered in the next round.
            feedPosition_ += static_cast<size_t>(n);
        } else if (errno != EAGAIN) {
            // The decoder stopped reading; what it did not take is not passed on.
            inputBroken_ = true;
            first.closeInput();
        }
    }
}

// Returns a full block as soon as there is one. While receiving, a shorter or empty block means
// that the next batch is needed; after the output has ended, the remainder comes and then empty
// blocks.
AudioToWAV::Block AudioToWAV::read() {
    for (;;) {
        if (state_ == outputEnded) {
            // The end is regular only if the decoder took every byte. Had it stopped reading
            // early, feedPosition_ would be short of the end, and the rest of the upload is
            // skipped before the throw.
            if (remaining_ == 0 && feedPosition_ == feed_.size()) return takeOutput();
            abandonInput();
            state_ = outputEnded;
            std::string failed = decoderFailure();
            throw Exception(failed.empty() ? "unexpected end of converter" : failed);
        }
        if (outputCount_ == bufferSize) return takeOutput();

        if (!started_) {
            // Collect the start of the stream until its format is known.
            const bool complete = state_ != receiving && remaining_ == 0;
            // Each new piece is followed by another detection. When the batch runs out undecided,
            // an empty block asks for more; when the upload is over, startDecoders decides with
            // what there is.
            if (feed_.size() < prefixLimit && detectAudioFormat(feed_, complete).needMore) {
                if (fillFeed()) continue;
                if (state_ == receiving) return Block{output_, 0};
            }
            startDecoders();
            started_ = true;
        }

        // New input is read only once the old is written, so feed_ does not grow with the upload.
        // With nothing to write and more batches due, read() must return and not poll: pollOnce
        // has no timeout, and the decoder may be waiting for that next batch.
        const bool fed = feedPosition_ == feed_.size();
        if (fed && !inputBroken_ && remaining_ > 0) {
            fillFeed();
        } else if (fed && !inputBroken_ && state_ == receiving) {
            // Everything of this batch is with the decoder; hand out what it
            // has produced so far and wait for the next batch.
            return outputCount_ > 0 ? takeOutput() : Block{output_, 0};
        }
        // No input will follow, either because the decoder refused it or because the upload is
        // complete and written. From here the loop only polls until the output ends or a block is
        // full.
        if (inputBroken_ || (feedPosition_ == feed_.size() && remaining_ == 0 && state_ != receiving)) {
            // Closing its input lets the decoder flush and end.
            if (decoders_.front()->inputFd() >= 0) decoders_.front()->closeInput();
            if (state_ < decoderInputClosed) state_ = decoderInputClosed;
        }
        pollOnce();
    }
}
