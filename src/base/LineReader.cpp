#include "base/LineReader.h"

#include <cstring>

#include "base/Exception.h"
#include "base/Fd.h"

LineReader::LineReader(int fd) : fd_(fd) {}

namespace {
bool isLineEnd(char c) { return c == '\n' || c == '\r' || c == '\b'; }
bool isNewlineOrReturn(char c) { return c == '\n' || c == '\r'; }
}  // namespace

const char* LineReader::readLine(int timeoutSeconds) {
    return readLineMs(timeoutSeconds > 0 ? timeoutSeconds * 1000 : 0);
}

std::optional<std::string> LineReader::readLineString(int timeoutSeconds) {
    const char* text = readLine(timeoutSeconds);
    if (!text) return std::nullopt;
    return std::string(text);
}

const char* LineReader::readLineMs(int timeoutMs) {
    int end = -1;  // index of the line end in input_, or count_ when there is none
    for (;;) {
        if (skipNewline_ && count_ > 0) {
            int skip = 0;
            while (skip < count_ && isNewlineOrReturn(input_[skip])) ++skip;
            skipNewline_ = skip == count_ && !endOfInput_;
            if (skip > 0) {
                count_ -= skip;
                std::memmove(input_, input_ + skip, static_cast<size_t>(count_));
                scan_ = 0;
            }
        }
        while (scan_ < count_ && !isLineEnd(input_[scan_])) ++scan_;
        if (scan_ < count_) {
            end = scan_;
            break;
        }
        if (count_ == bufferSize || endOfInput_) {
            end = count_;
            break;
        }
        if (timeoutMs > 0 && waitReadable(fd_, timeoutMs) == 0) throw Exception("timeout");
        ssize_t n = readRetry(fd_, input_ + count_, static_cast<size_t>(bufferSize - count_));
        if (n <= 0) endOfInput_ = true;  // a read error ends the input as well
        else count_ += static_cast<int>(n);
    }
    if (count_ == 0) return nullptr;

    // The line buffer never grows beyond its size; further characters are dropped.
    int room = bufferSize - lineLength_;
    int take = end < room ? end : room;
    std::memcpy(line_ + lineLength_, input_, static_cast<size_t>(take));
    lineLength_ += take;
    line_[lineLength_] = '\0';

    int consumed = end;
    if (end < count_ && input_[end] == '\b') {
        // Backspaces rewrite the line being built; the text before them is returned.
        while (consumed < count_ && input_[consumed] == '\b') {
            if (lineLength_ > 0) --lineLength_;
            ++consumed;
        }
    } else {
        lineLength_ = 0;
        if (end < count_) {
            // A run of line ends is one: CR LF, LF LF and the LF CR that
            // precedes a progress line rewritten with CR.
            ++consumed;
            while (consumed < count_ && isNewlineOrReturn(input_[consumed])) ++consumed;
            if (consumed == count_) skipNewline_ = !endOfInput_;
        }
    }
    count_ -= consumed;
    std::memmove(input_, input_ + consumed, static_cast<size_t>(count_));
    scan_ = 0;
    return line_;
}
