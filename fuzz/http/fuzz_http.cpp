// Feeds arbitrary bytes to the HTTP request parser and checks what a parsed
// request may contain; also feeds the URI to the path decoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/Exception.h"
#include "base/Log.h"
#include "web/AcceptLanguage.h"
#include "web/DocumentPath.h"
#include "web/HTTPRequest.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

// A word of the request: bytes 33..127 only, never too long.
void checkWord(const std::string& word, size_t maxLength) {
    check(word.size() <= maxLength);
    for (char c : word) check(c > 32);  // signed: no byte 0x80..0xFF either
}

void checkRequest(HTTPRequest& request) {
    checkWord(request.getMethod(), HTTPRequest::maxTokenLength);
    check(!request.getMethod().empty());
    if (!request.isHTTPMethod()) {
        check(request.getURI().empty() && request.getProtocol().empty());
        return;
    }
    check(!request.getURI().empty() && !request.getProtocol().empty());
    // A URI is joined from colon-separated words, so only its parts are limited.
    checkWord(request.getURI(), std::string::npos);
    checkWord(request.getProtocol(), HTTPRequest::maxTokenLength);
    if (!request.getHost().empty()) checkWord(request.getHost(), HTTPRequest::maxTokenLength);
    check(request.getContentLength() >= 0);
    check(request.getIfModifiedSince() >= 0);

    const AcceptLanguage& languages = request.getAcceptLanguage();
    check(languages.count() <= AcceptLanguage::maxEntries);
    int previous = 100;
    for (const AcceptLanguage::Entry& e : languages.entries()) {
        check(e.quality >= 0 && e.quality <= previous);
        previous = e.quality;
        for (char c : e.language) check(c >= 'a' && c <= 'z');
        check((e.country[0] == ' ' && e.country[1] == ' ') ||
              (e.country[0] >= 'A' && e.country[0] <= 'Z' && e.country[1] >= 'A' && e.country[1] <= 'Z'));
    }

    std::string path;
    if (decodeRequestPath(request.getURI(), path)) {
        check(!path.empty() && path[0] == '/');
        check(path.find("..") == std::string::npos);
        check(path.find('\0') == std::string::npos);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    LogSettings settings;
    settings.debug = "HTTPRequest AcceptLanguage";
    Log::configure(settings);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        HTTPRequest request(bytes);
        checkRequest(request);
    } catch (const Exception& e) {
        const std::string& m = e.message();
        check(m == "method expected" || m == "URI expected" || m == "protocol expected" || m == "EOL expected" ||
              m == ": expected");
    }
    return 0;
}
