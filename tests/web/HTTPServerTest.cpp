/*
 * Runs HTTPServer on one end of a socket pair and compares the bytes that reach the other end. The
 * fixture builds a small web directory and points the process-wide setting httpDir at it for the
 * length of a test. Most tests go through exchange, which sends a whole request, runs the server
 * on the same thread and collects the reply and the outcome. The timeout test needs a client that
 * is still sending while the server runs, so it uses a second thread.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/Exception.h"
#include "base/Socket.h"
#include "config/Config.h"
#include "web/HTTPRequest.h"
#include "web/HTTPServer.h"

namespace {

const std::string serverLines = "Server: Kilnserver/2.6.91b\r\nConnection: close\r\n";

// The complete answer expected for a failed request, with Content-Length taken from the page built
// here.
std::string errorResponse(int code, const std::string& reason) {
    std::string c = std::to_string(code);
    std::string body = "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>" + reason +
                       "</title></head>\n<body><h1>Error " + c + ": " + reason + "</h1></body>\n</html>\n";
    return "HTTP/1.0 " + c + " " + reason + "\r\n" + serverLines + "Content-Length: " +
           std::to_string(body.size()) + "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + body;
}

std::string moved(const std::string& location) {
    std::string r = errorResponse(301, "Moved Permanently");
    // Location belongs directly after the status line. For 301 that line has 30 characters, so the
    // text goes in at 32, past its line end. The body is untouched and Content-Length stays right.
    return r.insert(r.find("\r\n") + 2, "Location: " + location + "\r\n");
}

class Server : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kiln-web-server-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base_ = pattern;
        // The web root lies one level below the temporary directory, which leaves room for a file
        // that exists but is outside the root.
        root_ = base_ + "/http";
        std::filesystem::create_directories(root_ + "/sub");
        file(root_ + "/README", "read me\n");
        file(root_ + "/page.html", "<html>page</html>\n");
        file(root_ + "/sub/index.html", "<html>sub</html>\n");
        // Reachable from the root by ".." or through the link below. Since the file does exist, a
        // 404 for it shows that the path was refused and not just missing.
        file(base_ + "/secret", "secret\n");
        std::filesystem::create_symlink(base_ + "/secret", root_ + "/leak");
        // Must be read before the update replaces it, because TearDown puts this value back.
        savedHttpDir_ = Config::current()->getActiveValue("httpDir");
        Config::update([&](Config& config) { config.item("httpDir").setActiveValue(root_); });
    }
    void TearDown() override {
        // Restored before the directory is removed, so the setting never names a directory that is
        // gone.
        Config::update([&](Config& config) { config.item("httpDir").setActiveValue(savedHttpDir_); });
        std::filesystem::remove_all(base_);
    }

    static void file(const std::string& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
        // The fixed time, 6 November 1994 08:49:37 UTC, makes Last-Modified predictable.
        struct timeval times[2] = {{784111777, 0}, {784111777, 0}};
        utimes(path.c_str(), times);
    }

    // Sends the request over a socket pair, runs the server on the other end
    // and returns what the client received.
    std::string exchange(const std::string& request, HTTPOutcome* outcome = nullptr) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // Nothing reads from the other end yet, so the whole request has to fit into the socket's
        // buffer. The longest one here is a little over 40000 bytes.
        EXPECT_EQ(write(fds[0], request.data(), request.size()), static_cast<ssize_t>(request.size()));
        // Closes the sending direction only. The server then sees the end of input after a request
        // that was cut short, instead of waiting for more, and the reply can still come back.
        shutdown(fds[0], SHUT_WR);
        {
            // Nothing else here closes fds[1], so the read loop below relies on the Socket having
            // closed it by the end of this block.
            Socket socket(fds[1]);
            HTTPOutcome result = HTTPServer(socket).run();
            if (outcome) *outcome = result;
        }
        std::string received;
        char block[4096];
        ssize_t n;
        while ((n = read(fds[0], block, sizeof block)) > 0) received.append(block, static_cast<size_t>(n));
        close(fds[0]);
        return received;
    }

    std::string base_;
    std::string root_;
    std::string savedHttpDir_;
};

TEST_F(Server, AnswersRequests) {
    const std::string lastModified = "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
    // Pages are templates filled for each request: no date, never "not
    // modified"; their language is named, and "<html>" carries it.
    const std::string pageLines = "Content-Type: text/html; charset=utf-8\r\nContent-Language: en\r\n"
                                  "Vary: Accept-Language\r\n\r\n";
    // The length is that of the filled page: page.html has 18 bytes, and ' lang="en"' adds 10. In
    // the same way sub/index.html grows from 17 to 27. HEAD gets this header with the full length
    // but no body.
    const std::string pageHeader = "HTTP/1.0 200 OK\r\n" + serverLines + "Content-Length: 28\r\n" + pageLines;
    // README is sent as it is, so it keeps its date and can be answered with 304; one second
    // earlier in If-Modified-Since brings the whole file. Redirects for stray slashes keep the
    // query, as in /page.html?a=b. An overlong URI gives 414, while overlong headers give 400 like
    // a malformed line. A form announced as 2000000 bytes is refused by its length alone, and one
    // that ends before its 100 bytes gives 400.
    struct Case {
        const char* name;
        std::string request;
        std::string response;
    } cases[] = {
        {"file", "GET /README HTTP/1.0\r\n\r\n",
         "HTTP/1.0 200 OK\r\n" + serverLines + "Content-Length: 8\r\nContent-Type: text/plain\r\n" + lastModified +
             "\r\nread me\n"},
        {"head", "HEAD /page.html HTTP/1.0\r\nHost: localhost:12411\r\n\r\n", pageHeader},
        {"headLowerCase", "head /page.html HTTP/1.0\r\n\r\n", pageHeader},
        {"indexOfDirectory", "GET /sub/ HTTP/1.1\r\n\r\n",
         "HTTP/1.0 200 OK\r\n" + serverLines + "Content-Length: 27\r\n" + pageLines + "<html lang=\"en\">sub</html>\n"},
        {"notModified", "GET /README HTTP/1.0\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n",
         "HTTP/1.0 304 Not Modified\r\n" + serverLines + "\r\n"},
        {"modifiedSince", "GET /README HTTP/1.0\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:36 GMT\r\n\r\n",
         "HTTP/1.0 200 OK\r\n" + serverLines + "Content-Length: 8\r\nContent-Type: text/plain\r\n" + lastModified +
             "\r\nread me\n"},
        {"directoryWithoutSlash", "GET /sub HTTP/1.0\r\n\r\n", moved("/sub/")},
        {"missing", "GET /nothing.html HTTP/1.0\r\n\r\n", errorResponse(404, "Not Found")},
        // A page asked for with stray slashes is sent to its one address.
        {"slashAfterPage", "GET /page.html/ HTTP/1.0\r\n\r\n", moved("/page.html")},
        {"slashesAfterPage", "GET /page.html// HTTP/1.0\r\n\r\n", moved("/page.html")},
        {"doubledAtStart", "GET //page.html?a=b HTTP/1.0\r\n\r\n", moved("/page.html?a=b")},
        {"doubledInside", "GET /sub//index.html HTTP/1.0\r\n\r\n", moved("/sub/index.html")},
        {"doubledDirectory", "GET /sub// HTTP/1.0\r\n\r\n", moved("/sub/")},
        {"dotDot", "GET /sub/../page.html HTTP/1.0\r\n\r\n", errorResponse(404, "Not Found")},
        {"encodedDotDot", "GET /%2e%2e/secret HTTP/1.0\r\n\r\n", errorResponse(404, "Not Found")},
        {"linkOutOfTheRoot", "GET /leak HTTP/1.0\r\n\r\n", errorResponse(404, "Not Found")},
        {"notAbsolute", "GET page.html HTTP/1.0\r\n\r\n", errorResponse(404, "Not Found")},
        {"otherMethod", "PUT /page.html HTTP/1.0\r\n\r\n", errorResponse(501, "Not Implemented")},
        {"post", "POST /cgi-bin/x HTTP/1.0\r\nContent-Length: 0\r\n\r\n", errorResponse(501, "Not Implemented")},
        // Bytes from 128 up in a header are no fault: the page is served.
        {"utf8Cookie", "GET /README HTTP/1.1\r\nHost: localhost\r\nCookie: name=J\xc3\xbcrgen\r\n\r\n",
         "HTTP/1.0 200 OK\r\n" + serverLines + "Content-Length: 8\r\nContent-Type: text/plain\r\n" + lastModified +
             "\r\nread me\n"},
        {"uriTooLong", "GET /" + std::string(1024, 'a') + " HTTP/1.0\r\n\r\n",
         errorResponse(414, "Request-URI Too Long")},
        {"headerWithoutColon", "GET /README HTTP/1.0\r\nHost localhost\r\n\r\n", errorResponse(400, "Bad Request")},
        {"http09Line", "GET /README\r\n", errorResponse(400, "Bad Request")},
        {"noURI", "GET\r\n\r\n", errorResponse(400, "Bad Request")},
        {"headerCutOff", "GET /README HTTP/1.0\r\nHost: x", errorResponse(400, "Bad Request")},
        {"headerTooLong", "GET /README HTTP/1.0\r\n" + std::string(40000, 'X') + "\r\n\r\n",
         errorResponse(400, "Bad Request")},
        // A form too long to be read is refused before its body is read.
        {"formTooLong", "POST /config/server.html HTTP/1.0\r\nContent-Length: 2000000\r\n\r\npassword=x",
         errorResponse(413, "Request Entity Too Large")},
        {"formCutShort", "POST /config/server.html HTTP/1.0\r\nContent-Length: 100\r\n\r\npassword=x",
         errorResponse(400, "Bad Request")},
    };
    for (const Case& c : cases) {
        HTTPOutcome outcome;
        EXPECT_EQ(exchange(c.request, &outcome), c.response) << c.name;
        // An error answer is also a served request; only a command connection has another outcome.
        EXPECT_EQ(outcome.kind, HTTPOutcome::Kind::Served) << c.name;
    }
}

// When the first word is the command keyword, in any case, the server writes nothing and hands the
// connection back. The rest of the keyword's line is dropped, and the bytes already read after it
// are returned so that the next reader does not lose them. The line may end in CR LF, LF or a lone
// CR; after the lone CR the "n" of "next" must survive.
TEST_F(Server, HandsCommandConnectionsBack) {
    struct Case {
        std::string request;
        // The row with a NUL passes its lengths: 6 + 11 + 2 = 19 bytes for the request, and 13
        // once the keyword line is gone.
        std::string pending;
    } cases[] = {
        {"KilnP\r\n", ""},
        {"kilnp hello there\r\nlogin a b\r\nputFile x\n\xff\x00\x80 data", "login a b\r\nputFile x\n\xff\x00\x80 data"},
        {std::string("KILNP\nnewSession\n\0\x01", 19), std::string("newSession\n\0\x01", 13)},
        {"KilnP\rnext\n", "next\n"},
        {"KilnP 1.0 \r\n", ""},
    };
    for (const Case& c : cases) {
        HTTPOutcome outcome;
        EXPECT_EQ(exchange(c.request, &outcome), "");
        EXPECT_EQ(outcome.kind, HTTPOutcome::Kind::CommandConnection);
        EXPECT_EQ(outcome.pendingCommandBytes, c.pending);
    }
}

TEST_F(Server, LanguageIsLookedUpInTheWebDirectory) {
    std::filesystem::create_directories(root_ + "/Flintdesk/i18n");
    // The only language file present. French comes first in the request but has no file, so the
    // choice falls to German despite its lower weight. The file has to exist before the language
    // is asked for.
    file(root_ + "/Flintdesk/i18n/Messages_de.properties", "x=y\n");
    HTTPRequest request("GET / HTTP/1.0\r\nAccept-Language: fr-FR, de;q=0.5\r\n\r\n");
    EXPECT_EQ(request.getAcceptLanguage().getLanguage(), "de");
}

// A header that never ends is answered with 408 once its time is up,
// though every byte came well within the time of the one before.
TEST_F(Server, HeaderMustArriveWithinItsTime) {
    Config::update([&](Config& config) { config.item("httpHeaderTimeout").setActiveValue("1"); });
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::atomic<bool> stop{false};
    // Sends one byte about every 20 ms, up to 300 of them, which takes at least 6 seconds. If each
    // byte restarted the time limit, the server would run past the upper bound of 4 seconds
    // checked below.
    std::thread trickle([&] {
        std::string request = "GET /README HTTP/1.0\r\nX-Slow: ";
        ASSERT_EQ(write(fds[0], request.data(), request.size()), static_cast<ssize_t>(request.size()));
        for (int i = 0; i < 300 && !stop; ++i) {
            if (write(fds[0], "a", 1) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // The span covers the end of the Socket too, so time spent on closing counts.
    auto start = std::chrono::steady_clock::now();
    {
        Socket socket(fds[1]);
        socket.setLingerMs(10);
        HTTPServer(socket).run();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Set before the join, which would otherwise wait until the thread had sent all its bytes. The
    // join in turn comes before fds[0] is closed, because the thread writes to it.
    stop = true;
    trickle.join();
    // The fixture restores only httpDir, so this setting has to be reset here or later tests would
    // run with the limit of one second.
    Config::update([&](Config& config) { config.item("httpHeaderTimeout").setActiveValue("20"); });
    std::string received;
    char block[4096];
    ssize_t n;
    while ((n = read(fds[0], block, sizeof block)) > 0) received.append(block, static_cast<size_t>(n));
    close(fds[0]);
    EXPECT_EQ(received, errorResponse(408, "Request Timeout"));
    // Slightly under the limit of one second to allow for timer differences; an answer much
    // earlier would mean that the server had not waited.
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 4.0);
}

}  // namespace
