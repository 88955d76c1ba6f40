// PrintWriter: unbuffered output to its own duplicate of a descriptor, with a
// write time-out (60 s unless the constructor is given another) after which
// it throws "timeout". Used by one thread at a time.
#pragma once

#include <string_view>

#include "base/Fd.h"

class String;
class StringBuffer;

class PrintWriter {
public:
    static constexpr int defaultTimeoutMs = 60000;

    // Duplicates fd; failure throws "PrintWriter::PrintWriter: dup <errno> <text>".
    explicit PrintWriter(int fd, int timeoutMs = defaultTimeoutMs);
    PrintWriter(const PrintWriter&) = delete;
    PrintWriter& operator=(const PrintWriter&) = delete;

    // Writes all bytes; throws "timeout" when the descriptor takes nothing
    // for the time-out. Other write errors end the write silently (traced).
    void write(const char* bytes, int offset, int length);
    void print(std::string_view text) { write(text.data(), 0, static_cast<int>(text.size())); }
    void print(const String& text);
    void print(const StringBuffer& text);
    void flush() {}
    void close() { fd_.reset(); }
    // Hands the open duplicate to the caller, who must close it.
    int release() { return fd_.release(); }
    int getFd() const noexcept { return fd_.get(); }

private:
    UniqueFd fd_;
    int timeoutMs_;
    bool isSocket_ = false;  // sockets are written without blocking, pipes in PIPE_BUF steps
};
