// HTTPRequest: one parsed HTTP/1.0 request line with the headers the server
// uses (Host, Accept-Language, If-Modified-Since, Content-Length). The parser
// reads the input one byte at a time and stops right after the empty line
// that ends the headers, so whatever follows (a POST body) is still unread.
// A method other than GET, HEAD and POST ends parsing after the method word:
// such a request holds only its method, and the rest of its line is unread.
// Header bytes from 128 up are bytes like others (a UTF-8 cookie is no
// fault); nothing is read beyond the bounds below.
//
// Malformed requests throw BadRequest (an Exception) with the status to
// answer: 400 with "method expected", "URI expected", "protocol expected",
// "EOL expected", ": expected" or "header too long", 414 with "URI too long".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exception.h"
#include "web/AcceptLanguage.h"
#include "web/ByteSource.h"

// A request that is answered with an error status instead of being served.
class BadRequest : public Exception {
public:
    BadRequest(int status, std::string message) : Exception(std::move(message)), status_(status) {}
    int status() const noexcept { return status_; }

private:
    int status_;
};

class HTTPRequest {
public:
    static constexpr size_t maxTokenLength = 1024;
    static constexpr size_t maxTokensPerHeader = 1000;
    // The longest request-URI taken (an absolute one with its colons).
    static constexpr size_t maxURILength = 1024;
    // Request line and headers together, line ends included.
    static constexpr size_t maxHeaderBytes = 32 * 1024;

    explicit HTTPRequest(ByteSource& in);
    explicit HTTPRequest(std::string_view bytes);

    const std::string& getMethod() const { return method_; }
    const std::string& getURI() const { return uri_; }
    const std::string& getProtocol() const { return protocol_; }
    const std::string& getHost() const { return host_; }
    AcceptLanguage& getAcceptLanguage() { return acceptLanguage_; }
    const AcceptLanguage& getAcceptLanguage() const { return acceptLanguage_; }
    int32_t getContentLength() const { return contentLength_; }
    int32_t getIfModifiedSince() const { return ifModifiedSince_; }

    // Case-insensitive comparison of the method word.
    bool isMethod(std::string_view name) const;
    // GET, HEAD or POST: the whole request was parsed.
    bool isHTTPMethod() const;

    // Seconds since 1970-01-01 00:00 UTC of a date in the form
    // "Sun, 06 Nov 1994 08:49:37 GMT" given as its tokens; -1 when the tokens
    // do not hold a readable date from 1970 to 2038.
    static int64_t parseDate(const std::vector<std::string>& tokens);

private:
    void parse(ByteSource& in);
    void header(const std::string& name, const std::vector<std::string>& values);

    std::string method_;
    std::string uri_;
    std::string protocol_;
    std::string host_;
    AcceptLanguage acceptLanguage_;
    int32_t contentLength_ = 0;
    int32_t ifModifiedSince_ = 0;
};
