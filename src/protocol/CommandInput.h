// CommandInput: what the command loop reads from: first the bytes that were
// already taken from the connection before the handler started (those sitting
// behind the protocol keyword line of a hand-off), then the socket's data
// input. Used by the handler's own thread only.
#pragma once

#include <string>

class InputStream;

class CommandInput {
public:
    CommandInput(InputStream& in, std::string carryOver);

    // Like InputStream::readLine: bytes up to a newline (not stored), a byte
    // with the high bit set (consumed) or end of input, at most size - 1
    // bytes; nullptr when nothing was read before the end.
    const char* readLine(char* buffer, int size);
    // Discards the rest of the current line up to its line end (or a byte
    // with the high bit set, or the end of input); returns how many bytes
    // came before it.
    long long skipLine();
    // Up to `length` bytes; 0 at end of input, -1 on error.
    int read(char* buffer, int offset, int length);
    // True when unread bytes are buffered on this side of the descriptor.
    bool hasBuffered() const;
    // True when a read would find data: buffered bytes, or the descriptor
    // readable within `milliseconds` (0: no wait).
    bool waitReadable(int milliseconds) const;
    int getFd() const;
    InputStream& stream() { return in_; }

private:
    InputStream& in_;
    std::string carry_;
    size_t carryPosition_ = 0;
};
