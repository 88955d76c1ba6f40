// A command-protocol session: connection, greeting, protocol level, login,
// and commands that collect their information lines up to the final line.
#pragma once

#include "Connection.h"
#include "Reply.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kiln {

// The level this client speaks: names are encoded both ways, and numbered
// lines name the writer they come from.
constexpr int kProtocolLevel = 5;

// What one answer may hold: a listing of a large export directory fits, a
// server that answers without end does not.
constexpr size_t kMaxReplyLines = 250000;
constexpr size_t kMaxReplyBytes = 32u << 20;
// The banner and greeting are a few lines.
constexpr size_t kMaxGreetingLines = 1000;

struct ServerAddress {
    std::string host = "localhost";
    int port = 12411;
};

// Parses "HOST", "HOST:PORT" or ":PORT" into address; false when malformed.
bool parseServerAddress(const std::string& text, ServerAddress& address);

struct CommandResult {
    bool ok = false;
    std::string text;               // of the final line
    std::vector<ReplyLine> lines;   // information and numbered lines before it
};

class Client {
public:
    using LineHandler = std::function<void(const ReplyLine&)>;

    // Connects and reads the greeting; throws Exception when the server
    // refuses the client (the ERR text of the admission).
    explicit Client(const ServerAddress& address);
    // Says goodbye ("quit") when the connection is still there.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const std::string& banner() const { return banner_; }
    const std::vector<std::string>& greetingLines() const { return greeting_; }
    Connection& connection() { return *connection_; }

    // setProtocol, system and user lines; then login when a user is given.
    void introduce(const std::string& user, const std::string& password);

    // Sends one command line (already encoded) and reads up to its final
    // line. Information lines go to `handler` when given, else they are
    // collected in the result (an answer beyond kMaxReplyLines or
    // kMaxReplyBytes throws ConnectionError).
    CommandResult command(const std::string& line, const LineHandler& handler = {});
    // As command(), but an ERR answer throws Exception("<what>: <text>").
    CommandResult require(const std::string& line, const std::string& what = {});

    // Reads up to the final line of a command that was sent already,
    // skipping the information lines (at most kMaxReplyLines).
    ReplyLine finalReply(const std::string& what);

    // Reads the next line and parses it, waiting up to the connection's
    // time-out; throws ConnectionError when none comes or on Ctrl-C.
    ReplyLine readReply();

private:
    std::unique_ptr<Connection> connection_;
    std::string banner_;
    std::vector<std::string> greeting_;  // INFO lines after the banner
};

}  // namespace kiln
