// One TCP connection to the server's command port, with the buffered line
// and byte reads the protocol needs (upload data and image sectors share the
// stream with the reply lines). Reads and writes wait in poll so that a
// signal (Ctrl-C) interrupts them and the caller can react.
//
// A Ctrl-C pressed since kiln started ends every wait here (an order that
// runs reads with readLine and decides itself what a Ctrl-C means).
//
// The server is not trusted to behave: a line has a length limit, and a read
// or write that makes no progress within the time-out (setTimeout) gives the
// connection up, so that a silent, dripping or stuck server cannot hold the
// client for ever or make it grow without bound.
#pragma once

#include "base/Exception.h"
#include "base/Fd.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kiln {

// The connection could not be made or broke off, or the server does not
// speak the protocol (as opposed to a command that the server answered with
// ERR).
class ConnectionError : public Exception {
public:
    explicit ConnectionError(std::string message) : Exception(std::move(message)) {}
};

class Connection {
public:
    enum class Read { Line, Timeout, Interrupted };

    // The longest line taken from a server (its own lines are at most 8191
    // characters).
    static constexpr size_t maxLine = 64u << 10;
    // Seconds a connect, a write or a waiting read may go without progress
    // before the connection is given up; 0 waits for ever. One setting for
    // every connection of the program.
    static void setTimeout(int seconds);
    static int timeout();

    // Connects to host (name or dotted address) and port; throws ConnectionError.
    Connection(const std::string& host, int port);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // True when the server was reached over the loopback interface, that is
    // when it runs on this machine and sees this client as 127.0.0.1.
    bool loopback() const { return loopback_; }

    // Throws ConnectionError when the connection broke, the server took
    // nothing for the time-out, or a signal came while the write waited.
    void sendLine(std::string_view line);
    void sendBytes(const void* bytes, size_t length);
    // One attempt that never waits (a goodbye); false when it did not go out.
    bool trySendLine(std::string_view line);

    // Reads one line without its line end, waiting at most timeoutMs for it
    // (< 0: for ever). A partial line stays buffered for the next call.
    // Throws ConnectionError when the server closed the connection or sent a
    // line longer than maxLine.
    Read readLine(std::string& line, int timeoutMs);
    // The next line, waiting at most the time-out for all of it; throws
    // ConnectionError on time-out and when a signal comes.
    std::string nextLine();
    // Reads exactly `length` bytes; throws as nextLine() when no byte comes
    // within the time-out.
    void readBytes(void* bytes, size_t length);

    // Everything until the server closes the connection (HTTP answers), at
    // most `limit` bytes and within the time-out as a whole.
    std::string readToEnd(size_t limit);

private:
    enum class Fill { Data, Nothing, Interrupted, Closed };
    // Reads what arrives within timeoutMs into the buffer; throws
    // ConnectionError when the read fails.
    Fill fill(int timeoutMs);
    // fill(), with the end of the connection thrown as ConnectionError.
    Fill fillOpen(int timeoutMs);
    // Throws the error of a wait that got nowhere since `since`.
    void checkWait(bool interrupted, std::chrono::steady_clock::time_point since, const char* what) const;

    UniqueFd fd_;
    bool loopback_ = false;
    std::string buffer_;
    size_t start_ = 0;    // first unread byte of buffer_
    size_t scanned_ = 0;  // buffer_ holds no line end from start_ up to here
};

}  // namespace kiln
