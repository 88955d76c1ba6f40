/*
 * Compares what HTTPResponse writes, byte for byte, with expected text assembled here. A response
 * is filled by a factory, setContent or setFile, then written through a PrintWriter into a pipe
 * and read back as a string. The file tests work in a temporary directory of their own, with
 * modification times set by hand so that dates and 304 answers are predictable. The end of the
 * file covers the access log line and the text replacement of HTTPServer, neither of which needs a
 * connection.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/Exception.h"
#include "base/PrintWriter.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/HTTPServer.h"

namespace {

// These two lines follow the status line in each expected header here, or the Location line in a
// redirect.
const std::string serverLines = "Server: Kilnserver/2.6.91b\r\nConnection: close\r\n";

// The page expected for an error or a redirect. The tests take Content-Length from its size, so a
// change in the wording has to be made only here.
std::string errorBody(const std::string& code, const std::string& reason) {
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>" + reason +
           "</title></head>\n<body><h1>Error " + code + ": " + reason + "</h1></body>\n</html>\n";
}

// Everything a response writes, read back through a pipe.
template <typename Writing>
std::string written(Writing writing) {
    // The pipe is read only after the writing has finished, on the same thread, so the output must
    // fit into the pipe's buffer or the write would block forever. The largest response here is a
    // little over 10000 bytes.
    int fds[2];
    // An exception, because the ASSERT macros return without a value and cannot be used in a
    // function that returns a string.
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    {
        // The writer's scope ends before the descriptor is closed, so whatever its destructor
        // still does finds the pipe open.
        PrintWriter out(fds[1]);
        writing(out);
    }
    // Without this the loop below would never see the end of the data, since a pipe reports it
    // only when no write end is open.
    close(fds[1]);
    std::string bytes;
    char block[4096];
    ssize_t n;
    while ((n = read(fds[0], block, sizeof block)) > 0) bytes.append(block, static_cast<size_t>(n));
    close(fds[0]);
    return bytes;
}

TEST(HTTPResponse, ErrorResponsesAreExact) {
    // Each response stays in the table as an object, so its byte count can be read after it has
    // been written.
    struct Case {
        HTTPResponse response;
        std::string expected;
    };
    std::string notFound = errorBody("404", "Not Found");
    std::string notImplemented = errorBody("501", "Not Implemented");
    std::string moved = errorBody("301", "Moved Permanently");
    Case cases[] = {
        {HTTPResponse::notFound(), "HTTP/1.0 404 Not Found\r\n" + serverLines + "Content-Length: " +
                                       std::to_string(notFound.size()) + "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
                                       notFound},
        {HTTPResponse::notImplemented(), "HTTP/1.0 501 Not Implemented\r\n" + serverLines + "Content-Length: " +
                                             std::to_string(notImplemented.size()) +
                                             "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + notImplemented},
        {HTTPResponse::redirect("/config/"), "HTTP/1.0 301 Moved Permanently\r\nLocation: /config/\r\n" +
                                                 serverLines + "Content-Length: " + std::to_string(moved.size()) +
                                                 "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + moved},
    };
    for (Case& c : cases) {
        EXPECT_EQ(written([&](PrintWriter& out) { c.response.write(out); }), c.expected);
        // Only the body counts as bytes sent, not the status line and headers.
        EXPECT_EQ(c.response.getBytesSent(), static_cast<int>(c.response.getBody().size()));
    }
}

TEST(HTTPResponse, NewResponseIsEmptyOK) {
    HTTPResponse response;
    // Without content there is no Content-Length or Content-Type, just the empty line after the
    // fixed headers.
    EXPECT_EQ(response.headerBlock(), "HTTP/1.0 200 OK\r\n" + serverLines + "\r\n");
    EXPECT_FALSE(response.hasFile());
}

TEST(HTTPResponse, StatusCodesOutsideTheTableKeepTheReason) {
    HTTPResponse response;
    response.setStatus(404);
    // 418 has no reason of its own here, so the number changes while the text set by 404 stays. A
    // caller that reads the reason after such a code gets the earlier one.
    response.setStatus(418);
    EXPECT_EQ(response.getStatus(), 418);
    EXPECT_EQ(response.getReason(), "Not Found");
    response.setStatus(304);
    EXPECT_EQ(response.getReason(), "Not Modified");
}

TEST(HTTPResponse, ContentComesWithLengthAndType) {
    HTTPResponse response;
    response.setContent("hello", "text/plain");
    EXPECT_EQ(written([&](PrintWriter& out) { response.write(out); }),
              "HTTP/1.0 200 OK\r\n" + serverLines + "Content-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello");
    // The same response is written a second time: writing does not use up the content, and the
    // header alone still announces 5 bytes, as an answer to HEAD needs.
    EXPECT_EQ(written([&](PrintWriter& out) { response.writeHeader(out); }),
              "HTTP/1.0 200 OK\r\n" + serverLines + "Content-Length: 5\r\nContent-Type: text/plain\r\n\r\n");
}

TEST(HTTPResponse, ContentTypeByTheEndOfThePath) {
    // Records the path handed to the lookup, so the test sees whether it was asked at all and with
    // which path.
    std::string looked;
    HTTPResponse::MimeLookup lookup = [&](std::string_view path) {
        looked = std::string(path);
        return std::string("image/png");
    };
    struct Case {
        const char* path;
        const char* type;
        // False where the ending, or the lack of one as in /README, settles the type without the
        // lookup. /x.html.png shows that only the end of the path counts, not an .html further in.
        bool asksLookup;
    } cases[] = {
        {"/a/index.html", "text/html", false},
        {"/style.css", "text/css", false},
        {"/Flintdesk/4pluginRSA/Flintdesk.jar", "application/x-jar", false},
        {"/x.jnlp", "application/x-java-jnlp-file", false},
        {"/Flintdesk/i18n/Messages_de.properties", "text/plain", false},
        {"/README", "text/plain", false},
        {"/logo.png", "image/png", true},
        {"/x.html.png", "image/png", true},
    };
    for (const Case& c : cases) {
        // Otherwise the path recorded for an earlier row would still be there when the lookup is
        // not asked.
        looked.clear();
        EXPECT_EQ(HTTPResponse::contentTypeOf(c.path, lookup), c.type) << c.path;
        EXPECT_EQ(looked, c.asksLookup ? c.path : "") << c.path;
    }
}

TEST(HTTPResponse, HTTPDateIsUTC) {
    EXPECT_EQ(HTTPResponse::formatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(HTTPResponse::formatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    // One second before 1 March 2004, so a leap day handled wrongly would show in the date.
    EXPECT_EQ(HTTPResponse::formatHTTPDate(1078099199), "Sun, 29 Feb 2004 23:59:59 GMT");
}

// Gives each test an empty directory of its own and removes it with its contents afterwards.
class FileResponse : public testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the six X characters in place.
        char pattern[] = "/tmp/kiln-web-file-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Creates a file with a known modification time and returns its full path. The stream is a
    // temporary that closes at the end of its statement; the time must be set after that, since a
    // later write would replace it.
    std::string make(const std::string& name, const std::string& content, time_t mtime) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
        EXPECT_EQ(utimes(path.c_str(), times), 0);
        return path;
    }

    // Its answer is a type that no test expects, so asking the lookup for a .css or .html file
    // would show up as a wrong Content-Type.
    static std::string noLookup(std::string_view) { return "application/octet-stream"; }

    std::string dir_;
};

TEST_F(FileResponse, SendsTheFileWithItsHeaders) {
    // Longer than one 4096-byte block, with a byte above 127 at the start and a NUL at the end, so
    // text handling or a stop at NUL would change the result.
    std::string content(10000, 'x');
    content[0] = '\xff';
    content[9999] = '\0';
    std::string path = make("big.css", content, 784111777);
    HTTPResponse response;
    response.setFile(path, 0, noLookup);
    ASSERT_EQ(response.getStatus(), 200);
    std::string header = "HTTP/1.0 200 OK\r\n" + serverLines +
                         "Content-Length: 10000\r\nContent-Type: text/css\r\n"
                         "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n";
    EXPECT_EQ(written([&](PrintWriter& out) { response.write(out); }), header + content);
    EXPECT_EQ(response.getBytesSent(), 10000);
}

TEST_F(FileResponse, HeadGetsTheHeaderOnly) {
    std::string path = make("a.html", "<html></html>", 1078099200);
    HTTPResponse response;
    response.setFile(path, 0, noLookup);
    EXPECT_EQ(written([&](PrintWriter& out) { response.writeHeader(out); }),
              "HTTP/1.0 200 OK\r\n" + serverLines +
                  "Content-Length: 13\r\nContent-Type: text/html\r\n"
                  "Last-Modified: Mon, 01 Mar 2004 00:00:00 GMT\r\n\r\n");
    // The header announces 13 bytes, yet none of them were sent, and the count must say so.
    EXPECT_EQ(response.getBytesSent(), 0);
}

TEST_F(FileResponse, NotModifiedSinceTheGivenDate) {
    std::string path = make("a.txt", "abc", 1014940800);
    struct Case {
        time_t ifModifiedSince;
        // The file counts as unmodified when its time is not later than the date given: the same
        // second and one second later give 304, one second earlier gives 200. 0 means that no date
        // was sent.
        int status;
    } cases[] = {{1014940800, 304}, {1014940801, 304}, {1014940799, 200}, {0, 200}};
    for (const Case& c : cases) {
        HTTPResponse response;
        response.setFile(path, c.ifModifiedSince, noLookup);
        EXPECT_EQ(response.getStatus(), c.status) << c.ifModifiedSince;
        if (c.status == 304) {
            EXPECT_FALSE(response.hasFile());
            EXPECT_EQ(written([&](PrintWriter& out) { response.write(out); }),
                      "HTTP/1.0 304 Not Modified\r\n" + serverLines + "\r\n");
        }
    }
}

TEST_F(FileResponse, FileDatedAtTheEpochIsSentWithoutADate) {
    // Both times are 0 here. Comparing them alone would give 304, so a missing date has to be
    // ruled out first.
    std::string path = make("old.txt", "abc", 0);
    HTTPResponse response;
    response.setFile(path, 0, noLookup);
    EXPECT_EQ(response.getStatus(), 200);
    EXPECT_TRUE(response.hasFile());
}

TEST_F(FileResponse, MissingOrSpecialFilesCannotBeOpened) {
    std::filesystem::create_directory(dir_ + "/sub");
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so setFile
    // has to refuse it without blocking.
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    for (std::string path : {dir_ + "/missing.html", dir_ + "/sub", dir_ + "/fifo"}) {
        HTTPResponse response;
        try {
            response.setFile(path, 0, noLookup);
            ADD_FAILURE() << path << " was opened";
        } catch (const Exception& e) {
            EXPECT_EQ(e.message(), "Cannot open " + path);
        }
        EXPECT_FALSE(response.hasFile());
    }
}

TEST(AccessLog, EntryFormat) {
    const char* saved = getenv("TZ");
    // Copied because the string returned by getenv may change with the setenv below; afterwards
    // the pointer serves only to tell whether TZ was set.
    std::string savedTZ = saved ? saved : "";
    setenv("TZ", "UTC", 1);
    tzset();
    HTTPRequest request("GET /status.html HTTP/1.0\r\n\r\n");
    HTTPResponse response;
    response.setContent(std::string(5120, 'x'), "text/html");
    // The text is not needed. Writing the response is what brings its count of sent bytes to the
    // 5120 expected in the entry.
    written([&](PrintWriter& out) { response.write(out); });
    time_t when = 1041379141;  // 2002-12-31 23:59:01 UTC
    EXPECT_EQ(formatAccessEntry("192.168.1.20", when, request, response),
              "192.168.1.20 - - [2002-12-31 23:59:01] \"GET /status.html HTTP/1.0\" 200 5120");
    // Puts the time zone back for later tests in the process. A variable that was not set is
    // removed again, as unset and empty are different settings.
    if (saved)
        setenv("TZ", savedTZ.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

struct ReplaceCase {
    const char* buffer;
    const char* marker;
    const char* value;
    const char* expected;
};

// Inserted text is not searched again, so a value that contains its own marker does not loop. In
// "aaa" with marker "aa" the match at 0 becomes "b" and the search goes on at the last "a", which
// gives "ba". An empty marker changes nothing.
TEST(Replace, OnePassFromTheStart) {
    ReplaceCase cases[] = {
        {"a @X@ b @X@", "@X@", "1", "a 1 b 1"},
        {"<!-- m --><!-- m -->", "<!-- m -->", "", ""},
        {"@X@", "@X@", "@X@@X@", "@X@@X@"},
        {"x@X@y", "@X@", "@X@ and @X@", "x@X@ and @X@y"},
        {"nothing here", "@X@", "1", "nothing here"},
        {"aaa", "aa", "b", "ba"},
        {"unchanged", "", "z", "unchanged"},
        {"", "@X@", "1", ""},
    };
    for (const ReplaceCase& c : cases) {
        std::string buffer = c.buffer;
        HTTPServer::replace(buffer, c.marker, c.value);
        EXPECT_EQ(buffer, c.expected) << c.buffer << " / " << c.marker;
    }
}

}  // namespace
