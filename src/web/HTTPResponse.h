// HTTPResponse: status line, the few header lines the server sends, a body
// text and optionally an open file whose content follows the body. Every
// response closes the connection (HTTP/1.0, "Connection: close").
//
// Owned by the request handling that builds it; used by one thread at a time.
#pragma once

#include "base/Version.h"

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "base/Fd.h"

class HTTPRequest;
class PrintWriter;
class Socket;

class HTTPResponse {
public:
    static constexpr std::string_view serverName = kiln::programName;
    static constexpr std::string_view serverVersion = kiln::programVersion;

    // Content type of a file name by the installed "mime.types".
    using MimeLookup = std::function<std::string(std::string_view path)>;

    HTTPResponse() = default;
    HTTPResponse(HTTPResponse&&) = default;
    HTTPResponse& operator=(HTTPResponse&&) = default;

    // Sets the code; the codes the server uses also get their reason text,
    // any other code keeps the previous one.
    void setStatus(int code);
    void setLocation(std::string_view target);
    void setContent(std::string body, std::string_view contentType);
    // A page chosen by the request's Accept-Language: "Content-Language"
    // names its language, "Vary: Accept-Language" tells caches why.
    void setLanguage(std::string_view language);
    // A response that a program wrote itself, status line and headers
    // included: write() sends `bytes` as they are.
    void setRaw(std::string bytes);
    // Serves the file at `path`: 304 when it is not newer than
    // ifModifiedSince, else the open file with its length, type and
    // modification time. Throws "Cannot open <path>". Without a lookup the
    // type of other suffixes comes from the current configuration.
    void setFile(const std::string& path, time_t ifModifiedSince, const MimeLookup& mimeTypeOf = {});

    std::string errorPage() const;
    static HTTPResponse redirect(std::string_view target);
    static HTTPResponse notFound();
    static HTTPResponse notImplemented();
    // A response with the code's error page ("text/html"); for a request
    // refused before it was served: 400, 408, 413, 414.
    static HTTPResponse errorResponse(int code);

    // Status line and header lines up to the empty line.
    std::string headerBlock() const;
    // The header block, the body text and the file content.
    void write(PrintWriter& out);
    // Only the header block (the answer to HEAD).
    void writeHeader(PrintWriter& out);

    int getStatus() const { return status_; }
    const std::string& getReason() const { return reason_; }
    const std::string& getBody() const { return body_; }
    const std::string& getContentLengthLine() const { return contentLengthLine_; }
    const std::string& getContentTypeLine() const { return contentTypeLine_; }
    const std::string& getLastModifiedLine() const { return lastModifiedLine_; }
    const std::string& getLocationLine() const { return locationLine_; }
    bool hasFile() const { return file_.valid(); }
    int getBytesSent() const { return bytesSent_; }

    // The content type for a path by its end (fixed types for the server's
    // own files, else the lookup for any path with a ".").
    static std::string contentTypeOf(std::string_view path, const MimeLookup& mimeTypeOf);
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    static std::string formatHTTPDate(time_t when);

private:
    // The type "mime.types" of the current configuration gives.
    static std::string defaultMimeTypeOf(std::string_view path);

    int status_ = 200;
    std::string reason_ = "OK";
    std::string locationLine_;
    std::string contentLengthLine_;
    std::string contentTypeLine_;
    std::string body_;
    UniqueFd file_;
    long long fileSize_ = 0;
    int bytesSent_ = 0;
    bool raw_ = false;
    std::string lastModifiedLine_;
    std::string languageLines_;
};

// The access-log line of one answered request, for example
// 192.168.1.20 - - [2002-12-31 23:59:01] "GET /status.html HTTP/1.0" 200 5120
// (local time).
std::string formatAccessEntry(std::string_view peer, time_t when, const HTTPRequest& request,
                              const HTTPResponse& response);
// Writes that line to the log at level 1.
void logAccess(Socket& socket, const HTTPRequest& request, const HTTPResponse& response);
