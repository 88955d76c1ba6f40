// One TCP connection to the server's command port, with the buffered line
// and byte reads the protocol needs (upload data and image sectors share the
// stream with the reply lines). Reads wait in select so that a signal
// (Ctrl-C) interrupts them and the caller can react.
#pragma once

#include "base/Exception.h"
#include "base/Fd.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace kiln {

// The connection could not be made or broke off (as opposed to a command
// that the server answered with ERR).
class ConnectionError : public Exception {
public:
    explicit ConnectionError(std::string message) : Exception(std::move(message)) {}
};

class Connection {
public:
    enum class Read { Line, Timeout, Interrupted };

    // Connects to host (name or dotted address) and port; throws Exception.
    Connection(const std::string& host, int port);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // True when the server was reached over the loopback interface, that is
    // when it runs on this machine and sees this client as 127.0.0.1.
    bool loopback() const { return loopback_; }

    void sendLine(std::string_view line);
    void sendBytes(const void* bytes, size_t length);

    // Reads one line without its line end. timeoutMs < 0 waits for ever.
    // Throws Exception when the server closed the connection.
    Read readLine(std::string& line, int timeoutMs);
    // Reads exactly `length` bytes (waits for ever, resumes after signals).
    void readBytes(void* bytes, size_t length);

    // Everything until the server closes the connection (HTTP answers).
    std::string readToEnd();

private:
    // Fills the buffer; returns false on time-out or interruption.
    bool fill(int timeoutMs, bool& interrupted);

    UniqueFd fd_;
    bool loopback_ = false;
    std::string buffer_;
    size_t start_ = 0;  // first unread byte of buffer_
};

}  // namespace kiln
