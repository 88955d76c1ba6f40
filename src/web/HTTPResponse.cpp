/*
 * Builds an answer as finished header lines plus a body text or an open file, then sends it. The
 * setters only store their part, and nothing reaches the client before write() or writeHeader()
 * joins the parts. The status has to be set before an error page is made, because the page text is
 * taken from it. write() also leaves the count of bytes sent, which the access-log line reads, so
 * logging comes last.
 */
#include "web/HTTPResponse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/PrintWriter.h"
#include "base/Socket.h"
#include "web/HTTPRequest.h"

namespace {

// Large enough that the files of the web directory go out in one write.
constexpr long long fileBlockSize = 64 * 1024;

}  // namespace

void HTTPResponse::setStatus(int code) {
    status_ = code;
    switch (code) {
    case 200: reason_ = "OK"; break;
    case 301: reason_ = "Moved Permanently"; break;
    case 304: reason_ = "Not Modified"; break;
    case 400: reason_ = "Bad Request"; break;
    case 404: reason_ = "Not Found"; break;
    case 408: reason_ = "Request Timeout"; break;
    case 413: reason_ = "Request Entity Too Large"; break;
    case 414: reason_ = "Request-URI Too Long"; break;
    case 501: reason_ = "Not Implemented"; break;
    default: break;
    }
}

void HTTPResponse::setLocation(std::string_view target) {
    locationLine_ = "Location: " + std::string(target) + "\r\n";
}

void HTTPResponse::setContent(std::string body, std::string_view contentType) {
    // The size is taken before the move below empties `body`. It counts bytes, not characters, as
    // the header line requires.
    contentLengthLine_ = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    contentTypeLine_ = "Content-Type: " + std::string(contentType) + "\r\n";
    body_ = std::move(body);
}

void HTTPResponse::setLanguage(std::string_view language) {
    // Starting from empty lets a second call replace the first. The Vary line is added even when
    // no language is named.
    languageLines_.clear();
    if (!language.empty()) languageLines_ = "Content-Language: " + std::string(language) + "\r\n";
    languageLines_ += "Vary: Accept-Language\r\n";
}

void HTTPResponse::setFile(const std::string& path, time_t ifModifiedSince, const MimeLookup& mimeTypeOf) {
    struct stat info;
    // 0 means the request carried no usable date; it must not make a file
    // dated at the epoch look unchanged.
    if (ifModifiedSince > 0 && stat(path.c_str(), &info) == 0 && ifModifiedSince >= info.st_mtime) {
        // Times are compared in whole seconds: for a file dated 1000, a request date of 1000 ends
        // here and 999 gets the content. No file is opened, so write() finds no descriptor and
        // adds no file content.
        setStatus(304);
        contentLengthLine_.clear();
        contentTypeLine_.clear();
        return;
    }

    // Only regular files are served: a directory or a pipe below the web
    // directory would otherwise fail while sending or block the connection.
    UniqueFd file(retryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
    // The check looks at the open descriptor, not at the path again, so type, size and time belong
    // to the very file that is sent, even if the path is replaced meanwhile.
    if (!file.valid() || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        throw Exception("Cannot open " + path);
    file_ = std::move(file);
    fileSize_ = info.st_size;

    contentLengthLine_ = "Content-Length: " + std::to_string(static_cast<long long>(info.st_size)) + "\r\n";
    contentTypeLine_ = "Content-Type: " + contentTypeOf(path, mimeTypeOf) + "\r\n";
    lastModifiedLine_ = "Last-Modified: " + formatHTTPDate(info.st_mtime) + "\r\n";
}

// The fixed suffixes are tested first, so a lookup cannot change their types. The comparison is
// case-sensitive: "A.HTML" goes on to the lookup.
std::string HTTPResponse::contentTypeOf(std::string_view path, const MimeLookup& mimeTypeOf) {
    if (path.ends_with(".html")) return "text/html";
    if (path.ends_with(".css")) return "text/css";
    if (path.ends_with(".js")) return "text/javascript";
    if (path.ends_with(".jar")) return "application/x-jar";
    if (path.ends_with(".jnlp")) return "application/x-java-jnlp-file";
    if (path.ends_with(".properties")) return "text/plain";
    if (path.find('.') == std::string_view::npos) return "text/plain";
    if (mimeTypeOf) return mimeTypeOf(path);
    return defaultMimeTypeOf(path);
}

// The names come from fixed tables because the header needs English whatever the locale. For
// 784111777, gmtime_r gives weekday 0, month 10 and year 94, which become "Sun", "Nov" and 1994.
std::string HTTPResponse::formatHTTPDate(time_t when) {
    static const char* const weekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm t = {};
    gmtime_r(&when, &t);
    char text[64];
    snprintf(text, sizeof text, "%s, %02d %s %d %02d:%02d:%02d GMT", weekdays[t.tm_wday % 7], t.tm_mday,
             months[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

// The reason goes into the HTML unescaped; this works because it is only ever one of the literals
// of setStatus().
std::string HTTPResponse::errorPage() const {
    std::string code = std::to_string(status_);
    return "<!DOCTYPE html>\n<html lang=\"en\">\n"
           "<head><meta charset=\"utf-8\"><title>" + reason_ + "</title></head>\n"
           "<body><h1>Error " + code + ": " + reason_ + "</h1></body>\n"
           "</html>\n";
}

HTTPResponse HTTPResponse::errorResponse(int code) {
    HTTPResponse response;
    // Must precede errorPage(), which reads the code and reason. The code needs its own case in
    // setStatus() to get a matching title.
    response.setStatus(code);
    response.setContent(response.errorPage(), "text/html; charset=utf-8");
    return response;
}

HTTPResponse HTTPResponse::redirect(std::string_view target) {
    HTTPResponse response;
    response.setStatus(301);
    response.setLocation(target);
    response.setContent(response.errorPage(), "text/html; charset=utf-8");
    return response;
}

HTTPResponse HTTPResponse::notFound() { return errorResponse(404); }

HTTPResponse HTTPResponse::notImplemented() { return errorResponse(501); }

// Each optional line is either empty or carries its own line end, so unset ones vanish without a
// gap. The bare line end at the close separates the header from the body.
std::string HTTPResponse::headerBlock() const {
    std::string block = "HTTP/1.0 " + std::to_string(status_) + " " + reason_ + "\r\n";
    block += locationLine_;
    block += "Server: ";
    block += serverName;
    block += "/";
    block += serverVersion;
    block += "\r\n";
    block += "Connection: close\r\n";
    block += contentLengthLine_;
    block += contentTypeLine_;
    block += lastModifiedLine_;
    block += languageLines_;
    block += "\r\n";
    return block;
}

// The count of bytes sent stays 0, while Content-Length still announces the full size.
void HTTPResponse::writeHeader(PrintWriter& out) { out.print(headerBlock()); }

void HTTPResponse::setRaw(std::string bytes) {
    raw_ = true;
    body_ = std::move(bytes);
}

void HTTPResponse::write(PrintWriter& out) {
    if (raw_) {
        out.print(body_);
        // Here the count includes the program's own header lines; the other paths count body and
        // file bytes only.
        bytesSent_ = static_cast<int>(std::min<size_t>(body_.size(), INT_MAX));
        return;
    }
    // Header, body and the start of the file leave in one write: every
    // extra send costs a system call and, on a fresh connection, a segment
    // of its own.
    std::string block = headerBlock();
    block += body_;
    long long sent = static_cast<long long>(body_.size());
    if (!file_.valid()) {
        out.print(block);
        bytesSent_ = static_cast<int>(std::min<long long>(sent, INT_MAX));
        return;
    }
    // Never more than the length announced, even if the file grows meanwhile.
    long long remaining = fileSize_;
    // The first round appends to the header and body, later ones start empty. With full reads, a
    // file of 150000 bytes goes out as 65536, 65536 and 18928. An empty file reads nothing, but
    // its header is still printed.
    for (;;) {
        size_t start = block.size();
        size_t want = static_cast<size_t>(std::min<long long>(remaining, fileBlockSize));
        if (want > 0) {
            block.resize(start + want);
            ssize_t n = readRetry(file_.get(), block.data() + start, want);
            // Cuts the block back to what was really read, so the filler bytes of a short or
            // failed read are not sent.
            block.resize(start + static_cast<size_t>(std::max<ssize_t>(n, 0)));
            if (n > 0) {
                sent += n;
                remaining -= n;
            } else {
                // End of file or a read error stops the loop after this round; what the block
                // already holds is still printed.
                remaining = 0;
            }
        }
        if (!block.empty()) out.print(block);
        if (remaining <= 0) break;
        block.clear();
    }
    bytesSent_ = static_cast<int>(std::min<long long>(sent, INT_MAX));
}

std::string formatAccessEntry(std::string_view peer, time_t when, const HTTPRequest& request,
                              const HTTPResponse& response) {
    struct tm t = {};
    localtime_r(&when, &t);
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    return std::string(peer) + " - - [" + stamp + "] \"" + request.getMethod() + " " + request.getURI() + " " +
           request.getProtocol() + "\" " + std::to_string(response.getStatus()) + " " +
           std::to_string(response.getBytesSent());
}

// Call it after the response was written: before that, the byte count is still 0.
void logAccess(Socket& socket, const HTTPRequest& request, const HTTPResponse& response) {
    Log::write(1, formatAccessEntry(socket.getPeerAddress(), time(nullptr), request, response));
}
