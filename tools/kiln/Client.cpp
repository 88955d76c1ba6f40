/*
 * Opens a session with the server and turns its reply lines into results. The constructor
 * connects, sends the keyword and reads the greeting; introduce() then has to announce the
 * protocol level before other commands rely on it. Every reply passes through readReply(), and a
 * command is over only when its final line has been read, so one command must be finished before
 * the next is sent. Limits on lines and bytes end a reply that would go on without end.
 */
#include "Client.h"

#include "base/Exception.h"
#include "base/NameCodes.h"

#include <cstdio>
#include <cstdlib>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace kiln {

// Works on a copy, so a malformed text leaves the caller's address as it was, and a part that is
// not given keeps the caller's value: ":80" changes only the port, "box" only the host. "box:" is
// malformed, since a colon demands a port.
bool parseServerAddress(const std::string& text, ServerAddress& address) {
    ServerAddress result = address;
    std::string host = text;
    size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        std::string port = text.substr(colon + 1);
        host = text.substr(0, colon);
        // At most five digits keep atoi within the range of int; 99999 still gets through here and
        // is refused by the range check.
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
        result.port = std::atoi(port.c_str());
        if (result.port < 1 || result.port > 65535) return false;
    }
    if (!host.empty()) result.host = host;
    // A host name never starts with "-": that is an option taken for a value.
    if (result.host.find_first_of(" /") != std::string::npos || result.host[0] == '-') return false;
    address = result;
    return true;
}

Client::Client(const ServerAddress& address)
    : connection_(std::make_unique<Connection>(address.host, address.port)) {
    // The keyword line lets the server start the command protocol at once
    // instead of waiting ten seconds to tell us from a browser.
    connection_->sendLine("KilnP");
    for (size_t lines = 0;; ++lines) {
        if (lines > kMaxGreetingLines) throw ConnectionError("the server's greeting does not end");
        ReplyLine line = readReply();
        if (line.kind == ReplyLine::Kind::Ok) break;
        if (line.kind == ReplyLine::Kind::Err) throw ConnectionError("the server refused the connection: " + line.text);
        if (line.kind != ReplyLine::Kind::Info || line.tag != "INFO") continue;
        // The first INFO line with text becomes the banner. An empty one before it leaves banner_
        // empty, so the next line is tried.
        if (banner_.empty())
            banner_ = line.text;
        else
            greeting_.push_back(line.text);
    }
}

Client::~Client() {
    // A server that is gone, or takes nothing, gets no goodbye: leaving
    // must not wait for it.
    connection_->trySendLine("quit");
}

ReplyLine Client::readReply() {
    return parseReplyLine(connection_->nextLine(), kProtocolLevel);
}

// Exactly kMaxReplyLines lines may come before the final one; one more that is not final throws.
ReplyLine Client::finalReply(const std::string& what) {
    for (size_t lines = 0;; ++lines) {
        ReplyLine reply = readReply();
        if (reply.final()) return reply;
        if (lines >= kMaxReplyLines)
            throw ConnectionError("the server's answer to " + what + " holds more than " +
                                  std::to_string(kMaxReplyLines) + " lines");
    }
}

CommandResult Client::command(const std::string& line, const LineHandler& handler) {
    connection_->sendLine(line);
    CommandResult result;
    size_t bytes = 0;
    for (;;) {
        ReplyLine reply = readReply();
        if (reply.final()) {
            result.ok = reply.kind == ReplyLine::Kind::Ok;
            result.text = reply.text;
            return result;
        }
        if (reply.kind == ReplyLine::Kind::Empty) continue;
        // Lines given to a handler are not stored, so neither limit applies to them.
        if (handler) {
            handler(reply);
            continue;
        }
        // Checked before the line is stored, so the result never exceeds the limits. The message
        // names only the first word of the command, which keeps its arguments out of it.
        bytes += reply.tag.size() + reply.text.size();
        if (result.lines.size() >= kMaxReplyLines || bytes > kMaxReplyBytes)
            throw ConnectionError("the server's answer to " + line.substr(0, line.find(' ')) + " holds more than " +
                                  std::to_string(kMaxReplyLines) + " lines or " +
                                  std::to_string(kMaxReplyBytes >> 20) + " MiB");
        result.lines.push_back(std::move(reply));
    }
}

CommandResult Client::require(const std::string& line, const std::string& what) {
    CommandResult result = command(line);
    if (!result.ok) {
        std::string name = what.empty() ? line.substr(0, line.find(' ')) : what;
        // The final line has been read by now, so the session can still take further commands
        // after this exception.
        throw Exception(name + ": " + result.text);
    }
    return result;
}

void Client::introduce(const std::string& user, const std::string& password) {
    require("setProtocol " + std::to_string(kProtocolLevel));
    utsname system{};
    if (uname(&system) == 0)
        require("system " + encodeArgument(system.sysname) + " " + encodeArgument(system.release));
    std::string localUser = "unknown";
    if (const passwd* pw = getpwuid(getuid())) localUser = pw->pw_name;
    char host[256] = "";
    // The last byte is kept out of the call because gethostname need not terminate a name it had
    // to cut.
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::snprintf(host, sizeof host, "unknown");
    require("user " + encodeArgument(localUser) + " " + encodeArgument(host));
    if (!user.empty()) {
        // Uses command() rather than require() so that a refused login is reported as a
        // ConnectionError, not as a plain Exception.
        CommandResult login = command("login " + encodeArgument(user) + " " + encodeArgument(password));
        if (!login.ok) throw ConnectionError("login as " + user + " failed: " + login.text);
    }
}

}  // namespace kiln
