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

// Turns a broken rule into an abort, which the fuzzer records as a finding. Each input is parsed
// as one request: if that succeeds, checkRequest examines its fields and then the decoded path; if
// it is refused, the status and message must be among the known ones. Either way the number of
// bytes consumed is checked last.
void check(bool condition) {
    if (!condition) abort();
}

// A word of the request: no byte up to 32 (bytes from 128 up are allowed),
// never too long.
void checkWord(const std::string& word, size_t maxLength) {
    check(word.size() <= maxLength);
    // The unsigned type matters: as signed char, bytes from 128 up would be negative and fail the
    // test.
    for (unsigned char c : word) check(c > 32);
}

void checkRequest(HTTPRequest& request) {
    checkWord(request.getMethod(), HTTPRequest::maxTokenLength);
    check(!request.getMethod().empty());
    // For any other first word, the URI and protocol must have stayed empty, and no further field
    // is examined.
    if (!request.isHTTPMethod()) {
        check(request.getURI().empty() && request.getProtocol().empty());
        return;
    }
    check(!request.getURI().empty() && !request.getProtocol().empty());
    checkWord(request.getURI(), HTTPRequest::maxURILength);
    checkWord(request.getProtocol(), HTTPRequest::maxTokenLength);
    if (!request.getHost().empty()) checkWord(request.getHost(), HTTPRequest::maxTokenLength);
    check(request.getContentLength() >= 0);
    check(request.getIfModifiedSince() >= 0);

    const AcceptLanguage& languages = request.getAcceptLanguage();
    check(languages.count() <= AcceptLanguage::maxEntries);
    // Starting at 100 bounds the first quality, and each later one may not exceed its predecessor:
    // 100, 80, 80 passes, 50, 80 aborts.
    int previous = 100;
    for (const AcceptLanguage::Entry& e : languages.entries()) {
        check(e.quality >= 0 && e.quality <= previous);
        previous = e.quality;
        for (char c : e.language) check(c >= 'a' && c <= 'z');
        check((e.country[0] == ' ' && e.country[1] == ' ') ||
              (e.country[0] >= 'A' && e.country[0] <= 'Z' && e.country[1] >= 'A' && e.country[1] <= 'Z'));
    }

    std::string path;
    // A URI that the decoding refuses is a valid outcome. An accepted path may not contain two
    // dots in a row anywhere, not even within a name.
    if (decodeRequestPath(request.getURI(), path)) {
        check(!path.empty() && path[0] == '/');
        check(path.find("..") == std::string::npos);
        check(path.find('\0') == std::string::npos);
    }
}

}  // namespace

// libFuzzer calls this once before the first input, so logging is configured before anything is
// parsed.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    LogSettings settings;
    settings.debug = "HTTPRequest AcceptLanguage";
    Log::configure(settings);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // Declared outside the try block so that the unread rest can still be measured after the
    // parser has thrown.
    StringByteSource in(bytes);
    try {
        HTTPRequest request(in);
        // Only BadRequest is an expected refusal; any other exception escapes and counts as a
        // crash.
        checkRequest(request);
    } catch (const BadRequest& e) {
        const std::string& m = e.message();
        if (e.status() == 414) {
            check(m == "URI too long");
        } else {
            check(e.status() == 400);
            check(m == "method expected" || m == "URI expected" || m == "protocol expected" || m == "EOL expected" ||
                  m == ": expected" || m == "header too long");
        }
    }
    // Nothing is read beyond the header's bound (the byte that passed it
    // included).
    check(bytes.size() - in.rest().size() <= HTTPRequest::maxHeaderBytes + 1);
    return 0;
}
