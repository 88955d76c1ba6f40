/*
 * Feeds raw request bytes to the HTTPRequest constructor and checks the parsed fields, the thrown
 * message or the bytes left over. Three parameterised suites each pair a table with one test body:
 * requests that parse, requests refused with BadRequest, and If-Modified-Since dates. Tests that
 * care where reading stops create the byte source themselves, so it outlives the request and can
 * be inspected afterwards. The last test replaces the string by a pipe to show how a parse ends
 * when the peer falls silent.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <string>
#include <vector>

#include "base/BufferedInputStream.h"
#include "base/Exception.h"
#include "web/HTTPRequest.h"

namespace {

// A request that parses without an exception, with the fields it must give. A parse may end early
// without an error; the fields it did not reach are then expected empty, and the length 0.
struct ParsedCase {
    const char* name;
    std::string raw;
    std::string method;
    std::string uri;
    std::string protocol;
    std::string host;
    // 0 covers a missing, non-numeric and negative length alike; 99999999999 does not fit the type
    // and is expected as INT32_MAX.
    int32_t contentLength;
};

class RequestParsing : public testing::TestWithParam<ParsedCase> {};

TEST_P(RequestParsing, GivesFields) {
    const ParsedCase& c = GetParam();
    // The string constructor is enough here, because these rows check fields and not the position
    // where reading stopped.
    HTTPRequest request(c.raw);
    EXPECT_EQ(request.getMethod(), c.method);
    EXPECT_EQ(request.getURI(), c.uri);
    EXPECT_EQ(request.getProtocol(), c.protocol);
    EXPECT_EQ(request.getHost(), c.host);
    EXPECT_EQ(request.getContentLength(), c.contentLength);
}

// 1501 bytes with the slash, far enough past the limit of 1024 that a large part must still be
// unread after the refusal.
const std::string longPath = "/" + std::string(1500, 'a');

// CR LF, a lone LF and a lone CR all end a line. A method the parser does not know ends the parse
// at once, which is why the PUT and KilnP rows have no URI or protocol. The longest accepted URI
// is 1024 bytes, a slash and 1023 letters. The row that starts with NUL bytes passes its length,
// 8, since a plain literal would end at the first NUL. The lambda turns each name into part of the
// test name, so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestParsing,
    testing::Values(
        ParsedCase{"plain", "GET /status.html HTTP/1.0\r\n\r\n", "GET", "/status.html", "HTTP/1.0", "", 0},
        ParsedCase{"lowerCaseMethod", "get /a HTTP/1.1\n\n", "get", "/a", "HTTP/1.1", "", 0},
        ParsedCase{"headOverLoneCarriageReturns", "HEAD / HTTP/1.0\rHost: h\r\r", "HEAD", "/", "HTTP/1.0", "h", 0},
        ParsedCase{"leadingBlanksAndTabs", " \t GET\t/x \tHTTP/1.0 \r\n\r\n", "GET", "/x", "HTTP/1.0", "", 0},
        // Control bytes separate words, DEL (0x7f) belongs to them.
        ParsedCase{"controlBytesAndDelete", std::string("\0\0\x7f\x01\0`@\xd7", 8), "\x7f", "", "", "", 0},
        ParsedCase{"deleteInURI", "GET /a\x7f\x01 HTTP/1.0\r\n\r\n", "GET", "/a\x7f", "HTTP/1.0", "", 0},
        ParsedCase{"unknownMethodKeepsOnlyIt", "PUT /a HTTP/1.0\r\n\r\n", "PUT", "", "", "", 0},
        ParsedCase{"commandKeywordStopsAfterIt", "KilnP 2.0\r\nlogin x\r\n", "KilnP", "", "", "", 0},
        ParsedCase{"absoluteURIKeepsColons", "GET http://example.org:8080/a/b HTTP/1.0\r\n\r\n", "GET",
                   "http://example.org:8080/a/b", "HTTP/1.0", "", 0},
        ParsedCase{"hostWithoutPort", "GET / HTTP/1.0\r\nHost: example.org:8080\r\n\r\n", "GET", "/", "HTTP/1.0",
                   "example.org", 0},
        ParsedCase{"headerNamesIgnoreCase", "GET / HTTP/1.0\r\nhOST: a.b\r\ncontent-length: 42\r\n\r\n", "GET",
                   "/", "HTTP/1.0", "a.b", 42},
        ParsedCase{"unknownHeadersIgnored", "GET / HTTP/1.0\r\nUser-Agent: x/1.0 (y; z)\r\nCookie: a=b, c\r\n\r\n",
                   "GET", "/", "HTTP/1.0", "", 0},
        ParsedCase{"emptyHeaderValue", "GET / HTTP/1.0\r\nHost:\r\n\r\n", "GET", "/", "HTTP/1.0", "", 0},
        ParsedCase{"lengthNotANumber", "POST /config/x HTTP/1.0\r\nContent-Length: abc\r\n\r\n", "POST",
                   "/config/x", "HTTP/1.0", "", 0},
        ParsedCase{"negativeLengthIsNoBody", "POST /x HTTP/1.0\r\nContent-Length: -5\r\n\r\n", "POST", "/x",
                   "HTTP/1.0", "", 0},
        ParsedCase{"hugeLengthSaturates", "POST /x HTTP/1.0\r\nContent-Length: 99999999999\r\n\r\n", "POST", "/x",
                   "HTTP/1.0", "", INT32_MAX},
        // Bytes from 128 up are bytes of a word like any other.
        ParsedCase{"nonAsciiMethodIsUnknown", "G\xc3\xa9T / HTTP/1.0\r\n\r\n", "G\xc3\xa9T", "", "", "", 0},
        ParsedCase{"nonAsciiURI", "GET /\xe4 HTTP/1.0\r\n\r\n", "GET", "/\xe4", "HTTP/1.0", "", 0},
        ParsedCase{"nonAsciiHost", "GET / HTTP/1.0\r\nHost: \xff\r\n\r\n", "GET", "/", "HTTP/1.0", "\xff", 0},
        ParsedCase{"utf8Cookie", "GET / HTTP/1.1\r\nCookie: name=J\xc3\xbcrgen\r\nHost: h\r\n\r\n", "GET", "/",
                   "HTTP/1.1", "h", 0},
        ParsedCase{"uriOfTheLongestLength", "GET /" + std::string(1023, 'u') + " HTTP/1.0\r\n\r\n", "GET",
                   "/" + std::string(1023, 'u'), "HTTP/1.0", "", 0},
                ParsedCase{"longHeaderTokensAreCut", "GET / HTTP/1.0\r\nX-Long: " + std::string(3000, 'z') + "\r\n\r\n",
                   "GET", "/", "HTTP/1.0", "", 0}),
    [](const testing::TestParamInfo<ParsedCase>& info) { return std::string(info.param.name); });

// A request that must be refused with BadRequest. Rows name a status or an unread count only where
// the defaults do not fit.
struct ErrorCase {
    const char* name;
    std::string raw;
    std::string message;
    int status = 400;
    size_t unread = std::string::npos;  // bytes the parser must leave untouched
};

class RequestErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(RequestErrors, ThrowMessage) {
    const ErrorCase& c = GetParam();
    // Declared outside the try block so that the bytes left in it can still be counted after the
    // constructor has thrown.
    StringByteSource in(c.raw);
    try {
        HTTPRequest request(in);
        // Reached only when the parse succeeded. The failure is not fatal, so the check of the
        // unread bytes below still runs.
        ADD_FAILURE() << "no exception, method <" << request.getMethod() << ">";
    } catch (const BadRequest& e) {
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(e.status(), c.status);
    }
    // npos switches this check off, as an expected count of 0 would be a real expectation.
    if (c.unread != std::string::npos) {
        EXPECT_EQ(in.rest().size(), c.unread);
    }
}

// 1025 bytes with the slash: one more than the longest URI accepted in the table above.
const std::string tooLongPath = "/" + std::string(1024, 'a');

// A word counts only once a byte after it has been seen: input ending in "HTTP/1.0" lacks a
// protocol, while one more blank moves the error on to the line end. For uriTooLong the parser
// takes 1025 of 1501 path bytes, so 476 remain, plus 13 for " HTTP/1.0" and two line ends: 489. In
// headersTooLong the input is 16 + 400 * 102 + 2 = 40818 bytes, of which maxHeaderBytes + 1 are
// read; the request line counts towards that limit.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestErrors,
    testing::Values(ErrorCase{"empty", "", "method expected"},
                    ErrorCase{"onlyLineEnd", "\r\n", "method expected"},
                    ErrorCase{"noURI", "GET\r\n\r\n", "URI expected"},
                    ErrorCase{"noProtocol", "GET /x\r\n\r\n", "protocol expected"},
                    ErrorCase{"colonWithoutPart", "GET /x: \r\n\r\n", "protocol expected"},
                    ErrorCase{"extraWord", "GET /x HTTP/1.0 more\r\n\r\n", "EOL expected"},
                    ErrorCase{"lineCutOff", "GET /x HTTP/1.0", "protocol expected"},
                    ErrorCase{"lineCutOffAfterBlank", "GET /x HTTP/1.0 ", "EOL expected"},
                    ErrorCase{"nonAsciiAfterProtocol", "GET /x HTTP/1.0 \xe4\r\n\r\n", "EOL expected"},
                    ErrorCase{"protocolCutOff", "GET /x HTTP/1", "protocol expected"},
                    // Read up to the bound and the one byte that shows it was passed.
                    ErrorCase{"uriTooLong", "GET " + longPath + " HTTP/1.0\r\n\r\n", "URI too long", 414,
                              longPath.size() - 1025 + 13},
                    ErrorCase{"uriOneTooLong", "GET " + tooLongPath + " HTTP/1.0\r\n\r\n", "URI too long", 414},
                    ErrorCase{"absoluteURITooLong",
                              "GET http://h:80/" + std::string(1020, 'p') + " HTTP/1.0\r\n\r\n", "URI too long", 414},
                    ErrorCase{"headersTooLong",
                              "GET / HTTP/1.0\r\n" + [] {
                                  std::string lines;
                                  // Each line is 102 bytes: 10 for the name, colon and blank, 90
                                  // of filler and 2 for the line end. The expected unread count
                                  // above relies on this size.
                                  for (int i = 0; i < 400; ++i) lines += "X-Filler: " + std::string(90, 'f') + "\r\n";
                                  return lines;
                              }() + "\r\n",
                              "header too long", 400, 16 + 400 * 102 + 2 - HTTPRequest::maxHeaderBytes - 1},
                    ErrorCase{"noEmptyLineAfterHeaders", "GET / HTTP/1.0\r\nHost: a\r\n", ": expected"},
                    ErrorCase{"noHeadersNoEmptyLine", "GET / HTTP/1.0\r\n", ": expected"},
                    ErrorCase{"headerWithoutColon", "GET / HTTP/1.0\r\nHost a\r\n\r\n", ": expected"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST(RequestParsing, StopsRightAfterTheHeaders) {
    StringByteSource in("POST /config/a HTTP/1.0\r\nContent-Length: 7\r\n\r\nx=1&y=2");
    HTTPRequest request(in);
    EXPECT_EQ(request.getContentLength(), 7);
    // A pending byte would mean that the parser had looked past the empty line into the body,
    // which the caller has yet to read.
    EXPECT_FALSE(in.hasPending());
    EXPECT_EQ(in.rest(), "x=1&y=2");
}

TEST(RequestParsing, UnknownMethodLeavesTheLineUnread) {
    StringByteSource in("kilnp hello\nnext");
    HTTPRequest request(in);
    // The input is lower case, so this also shows that isMethod ignores case.
    EXPECT_TRUE(request.isMethod("KilnP"));
    EXPECT_FALSE(request.isHTTPMethod());
    // The delimiter after the keyword was looked at and pushed back.
    ASSERT_TRUE(in.hasPending());
    EXPECT_EQ(in.read(), ' ');
    EXPECT_EQ(in.rest(), "hello\nnext");
}

// Builds the expected timestamps without the date parser under test. struct tm counts years from
// 1900 and months from 0, so March 2004 becomes 104 and 2. timegm reads the fields as UTC; mktime
// would make the results depend on the time zone of the machine.
time_t utc(int year, int month, int day, int hour, int minute, int second) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

struct DateCase {
    const char* header;
    int64_t expected;  // 0: the field stays unset
};

class IfModifiedSince : public testing::TestWithParam<DateCase> {};

TEST_P(IfModifiedSince, GivesSecondsSinceTheEpoch) {
    const DateCase& c = GetParam();
    HTTPRequest request("GET / HTTP/1.0\r\nIf-Modified-Since: " + std::string(c.header) + "\r\n\r\n");
    EXPECT_EQ(request.getIfModifiedSince(), c.expected) << c.header;
}

// The weekday is not checked: 6 November 1994 gives the same time as Sunday, as Thursday and with
// no weekday. Month names are case-sensitive and the seconds are required. The range ends at
// INT32_MAX, 03:14:07 on 19 January 2038; one second later gives 0, as does a date before 1970.
// The rows have no names, so GoogleTest numbers them, and the header text in the failure message
// tells them apart.
INSTANTIATE_TEST_SUITE_P(
    Dates, IfModifiedSince,
    testing::Values(DateCase{"Mon, 01 Mar 2004 00:00:00 GMT", utc(2004, 3, 1, 0, 0, 0)},
                    DateCase{"Fri, 01 Mar 2002 00:00:00 GMT", utc(2002, 3, 1, 0, 0, 0)},
                    DateCase{"Sun, 06 Nov 1994 08:49:37 GMT", utc(1994, 11, 6, 8, 49, 37)},
                    DateCase{"Thu, 06 Nov 1994 08:49:37 GMT", utc(1994, 11, 6, 8, 49, 37)},
                    DateCase{"06 Nov 1994 08:49:37 GMT", utc(1994, 11, 6, 8, 49, 37)},
                    DateCase{"Sun, 29 Feb 2004 23:59:59 GMT", utc(2004, 2, 29, 23, 59, 59)},
                    DateCase{"Wed, 31 Dec 2003 12:00:00 GMT", utc(2003, 12, 31, 12, 0, 0)},
                    DateCase{"Thu, 01 Jan 1970 00:00:01 GMT", 1},
                    DateCase{"Tue, 19 Jan 2038 03:14:07 GMT", INT32_MAX},
                    DateCase{"Tue, 19 Jan 2038 03:14:08 GMT", 0},
                    DateCase{"Sat, 01 Jan 2000 10:20 GMT", 0},
                    DateCase{"Sat, 01 Jan 2000 10:20", 0},
                    DateCase{"Wed, 31 Dec 1969 23:59:59 GMT", 0},
                    DateCase{"Sat, 01 jan 2000 00:00:00 GMT", 0},
                    DateCase{"Sat, 01 Jan 999999999 00:00:00 GMT", 0},
                    DateCase{"garbage", 0}));

}  // namespace

namespace {

TEST(RequestParsing, ReadsAConnectionAndGivesUpOnASilentPeer) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Stops inside a header line. The write end stays open, so the parser meets no end of input
    // and only the time limit can end the wait.
    std::string part = "GET /a HTTP/1.0\r\nHost: x";
    ASSERT_EQ(write(fds[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
    BufferedInputStream in(fds[0], 4096);
    // Each parse gets its own source with its own limit, while both share the one buffered stream,
    // which is where any bytes read ahead would be kept.
    StreamByteSource source(in, 50);
    try {
        HTTPRequest request(source);
        ADD_FAILURE() << "parsed a request that never ended";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), ": expected");
    }
    // The message alone would also fit input that was cut off, so this check tells silence from an
    // end of input.
    EXPECT_TRUE(source.timedOut());
    // The rest arrives: a new parse on the same descriptor sees only it.
    std::string rest = "GET /b HTTP/1.0\r\n\r\n";
    ASSERT_EQ(write(fds[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    StreamByteSource again(in, 50);
    EXPECT_EQ(HTTPRequest(again).getURI(), "/b");
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
