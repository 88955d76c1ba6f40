/*
 * Serves reads from two sources in order: the carried-over bytes, then the stream. Line reads and
 * raw reads share carryPosition_, which only moves forward, so each continues where the other
 * stopped. Once it reaches the end of carry_, reads go straight to the stream.
 */
#include "protocol/CommandInput.h"

#include <algorithm>
#include <cstring>

#include "base/Fd.h"
#include "base/InputStream.h"

CommandInput::CommandInput(InputStream& in, std::string carryOver) : in_(in), carry_(std::move(carryOver)) {}

const char* CommandInput::readLine(char* buffer, int size) {
    if (size <= 0) return nullptr;
    int stored = 0;
    while (carryPosition_ < carry_.size()) {
        if (stored >= size - 1) {
            buffer[stored] = '\0';
            return buffer;
        }
        unsigned char c = static_cast<unsigned char>(carry_[carryPosition_++]);
        if (c == '\n') {
            buffer[stored] = '\0';
            return buffer;
        }
        // The byte is consumed either way: "ab" before it is returned as a line, while nothing
        // before it gives nullptr.
        if (c >= 0x80) {
            buffer[stored] = '\0';
            return stored > 0 ? buffer : nullptr;
        }
        buffer[stored++] = static_cast<char>(c);
    }
    if (stored >= size - 1) {
        buffer[stored] = '\0';
        return buffer;
    }
    // The carry-over is used up: the stream continues the line.
    if (!in_.readLine(buffer + stored, size - stored)) {
        if (stored == 0) return nullptr;
        buffer[stored] = '\0';
    }
    return buffer;
}

long long CommandInput::skipLine() {
    char scratch[4096];
    long long skipped = 0;
    for (;;) {
        if (!readLine(scratch, sizeof scratch)) return skipped;
        size_t length = std::strlen(scratch);
        skipped += static_cast<long long>(length);
        // A full scratch buffer (4095 characters) means that the line may go on. A line of exactly
        // 4095 takes one more round, which adds 0.
        if (length < sizeof scratch - 1) return skipped;
    }
}

int CommandInput::read(char* buffer, int offset, int length) {
    if (length <= 0) return length;
    if (carryPosition_ < carry_.size()) {
        size_t n = std::min(static_cast<size_t>(length), carry_.size() - carryPosition_);
        std::memcpy(buffer + offset, carry_.data() + carryPosition_, n);
        carryPosition_ += n;
        // This may be less than length although the stream has more: one call does not mix the two
        // sources.
        return static_cast<int>(n);
    }
    return in_.read(buffer, offset, length);
}

bool CommandInput::hasBuffered() const { return carryPosition_ < carry_.size() || in_.buffered() > 0; }

bool CommandInput::waitReadable(int milliseconds) const {
    // poll ignores an invalid descriptor and just waits: no busy loop.
    return hasBuffered() || ::waitReadable(getFd(), milliseconds) > 0;
}

int CommandInput::getFd() const { return in_.getFd(); }
