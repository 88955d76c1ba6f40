// HTTPServer: serves the one request of a connection whose peer spoke first.
// A request whose method word is the command keyword "KilnP" (any letter
// case) is handed back to the caller, which runs the command protocol on the
// same socket. GET and HEAD fetch files and filled page templates below the
// web directory; a POST under "/config/" is a configuration form, a POST
// under "/cgi-bin/" runs a program of the web directory; anything else is
// answered with 404 or 501.
//
// One object per connection, used by the connection's thread only. The
// process-wide state (the configuration form lock, the status page counter,
// the pending Web Start arguments) is guarded inside HTTPServer.cpp.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

class HTTPRequest;
class HTTPResponse;
struct RefusedForm;
class Socket;
class StreamByteSource;

struct HTTPOutcome {
    enum class Kind {
        Served,             // a response was sent (or the request was unusable)
        CommandConnection,  // the peer speaks the command protocol
    };

    Kind kind = Kind::Served;
    // For a command connection: the bytes behind the keyword line that the
    // socket's markable input had already taken from the descriptor, in the
    // order they arrived. The command handler must read them before anything
    // from the socket's data input.
    std::string pendingCommandBytes;
};

class HTTPServer {
public:
    static constexpr std::string_view commandKeyword = "KilnP";
    // The largest form or program input taken from a request.
    static constexpr int maxBodyLength = 1 << 20;
    // How long a program below "/cgi-bin/" may stay silent.
    static constexpr int programSilenceMs = 60000;
    // How long the close after a refused request waits for the peer.
    static constexpr int refusedLingerMs = 2000;

    explicit HTTPServer(Socket& socket) : socket_(socket) {}

    // Parses the request from the socket's markable input and answers it.
    // A malformed request throws Exception with the parser's message; no
    // answer is sent then.
    HTTPOutcome run();

    // Replaces every occurrence of `marker` in `buffer` by `value`, in one
    // pass from the start: text inside inserted values is never replaced again.
    static void replace(std::string& buffer, std::string_view marker, std::string_view value);

    // A posted form as "name=value" lines: "&" a line end, "+" a blank,
    // "%XX" its byte (bytes of 128 or more become "_"), CR LF and a lone CR
    // a line end.
    static std::string decodeForm(std::string_view body);
    // The client pages of the graphical client: the page to serve instead
    // when its download files are missing below httpDir.
    static std::string clientPage(const std::string& path, const std::string& httpDir);
    // Web Start arguments: "a&b" as "<argument>a</argument>\n\t\t..." (the
    // parts escaped for XML).
    static std::string jnlpArguments(std::string_view query);
    // Inserts the arguments `client` left less than 20 seconds before `now`
    // in front of the first "<argument>" of a descriptor.
    static void insertJnlpArguments(std::string& page, const std::string& client, time_t now);
    // Records the arguments of a descriptor request (waits while the
    // previous ones are at most 10 seconds old).
    static void offerJnlpArguments(std::string_view query, const std::string& client);

private:
    // A request body as read: status 0 when complete, else the status to
    // refuse the request with (408 a piece came too late, 400 the peer
    // ended early, 413 too long to be read at all).
    struct Body {
        std::string text;
        int status = 0;

        const char* refusal() const {
            return status == 413 ? "body too long" : status == 408 ? "body too slow" : "body cut short";
        }
    };

    HTTPResponse serve(HTTPRequest& request, std::string uri, bool formApplied, bool supportFormFailed,
                       bool postAnswer, const RefusedForm* refused = nullptr);
    // Set when a configuration form came with a wrong editor password; the
    // failure's delay is served after the form's guard is released.
    bool editorPasswordRefused_ = false;
    // 404 with the shipped "notFound.html" in the site's frame (the plain
    // error page when there is none).
    HTTPResponse notFoundPage(HTTPRequest& request);
    HTTPResponse configurationPost(HTTPRequest& request, StreamByteSource& source);
    HTTPResponse programPost(HTTPRequest& request, StreamByteSource& source);
    // Reads Content-Length bytes; each piece must come within httpBodyTimeout.
    Body readBody(StreamByteSource& source, int length);
    // The error answer to a request refused before it was served, with its
    // log line.
    HTTPResponse refuse(int status, std::string_view reason);

    Socket& socket_;
};
