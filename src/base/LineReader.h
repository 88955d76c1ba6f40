// LineReader: splits the output of a child process into lines. Newline,
// carriage return and backspace end a returned text, so progress displays that
// rewrite themselves with CR or backspaces give one text per update.
// Used by one thread at a time.
#pragma once

#include <optional>
#include <string>

class LineReader {
public:
    static constexpr int bufferSize = 4096;

    explicit LineReader(int fd);
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next text, or none at end of input. With a time-out above 0
    // seconds, waiting longer than that for data throws "timeout"; 0 waits
    // for ever. The returned pointer is valid until the next call.
    const char* readLine(int timeoutSeconds);
    // The same as a std::string.
    std::optional<std::string> readLineString(int timeoutSeconds);
    // Time-out in milliseconds (for callers and tests that need finer steps).
    const char* readLineMs(int timeoutMs);

    int getFd() const noexcept { return fd_; }

private:
    int lineLength_ = 0;
    int count_ = 0;
    bool endOfInput_ = false;
    int scan_ = 0;
    int fd_;
    // A line ended with CR or LF as the last buffered byte: a LF that comes
    // with the next read belongs to that line end.
    bool skipNewline_ = false;
    char input_[bufferSize];
    char line_[bufferSize + 1];
};
