/*
 * Turns a request's URI and host into a file to send, a redirect or a miss. resolveDocument
 * decodes the path, picks the root for the host and settles slashes and index names on the
 * unresolved path. Only then does it resolve symbolic links and compare file and root, because the
 * index and fallback names change the path and may themselves be links.
 */
#include "web/DocumentPath.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "base/Paths.h"
#include "base/TextCodes.h"

namespace {

// The canonical path, or empty when it cannot be resolved.
std::string canonical(const std::string& path) {
    // Given no buffer, realpath allocates its result with malloc, hence the free as deleter.
    std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
    return resolved ? std::string(resolved.get()) : std::string();
}

// Expects canonical paths. The slash after the prefix matters: "/srv/web2/a" starts with
// "/srv/web" but is not below it. "/" is handled first because it already ends in that slash.
bool isBelow(const std::string& file, const std::string& root) {
    if (root == "/") return true;
    return file == root || (file.size() > root.size() && file.compare(0, root.size(), root) == 0 &&
                            file[root.size()] == '/');
}

}  // namespace

bool decodeRequestPath(std::string_view uri, std::string& path) {
    if (uri.empty() || uri[0] != '/' || uri.find("..") != std::string_view::npos) return false;
    std::string_view raw = uri.substr(0, uri.find_first_of("?#"));
    std::string decoded;
    for (size_t i = 0; i < raw.size(); ++i) {
        // An incomplete or non-hex sequence stays as written. Decoding runs once, so "%252e"
        // becomes "%2e" and not ".".
        if (raw[i] == '%' && i + 2 < raw.size() && kiln::hexDigitValue(raw[i + 1]) >= 0 && kiln::hexDigitValue(raw[i + 2]) >= 0) {
            decoded += static_cast<char>(kiln::hexDigitValue(raw[i + 1]) * 16 + kiln::hexDigitValue(raw[i + 2]));
            i += 2;
        } else {
            decoded += raw[i];
        }
    }
    // Tested again after decoding, since "%2e%2e" only now shows as "..". A NUL would end the name
    // early in C calls such as stat.
    if (decoded.find("..") != std::string::npos || decoded.find('\0') != std::string::npos) return false;
    path = std::move(decoded);
    return true;
}

std::string documentRoot(const std::string& httpDir, std::string_view host) {
    bool onlyDots = host.find_first_not_of('.') == std::string_view::npos;
    if (host.empty() || onlyDots || host.find('/') != std::string_view::npos) return httpDir;
    std::string hostDir = removeTrailingSlashes(httpDir + "/" + std::string(host));
    if (!isDirectory(hostDir)) return httpDir;
    // A host directory that is a link out of the web directory is not used.
    std::string realHost = canonical(hostDir);
    std::string realWeb = canonical(httpDir);
    // The host directory must lie strictly below the web directory, so a link back to the web
    // directory itself also yields httpDir.
    return !realWeb.empty() && isBelow(realHost, realWeb) && realHost != realWeb ? hostDir : httpDir;
}

DocumentPath resolveDocument(const std::string& httpDir, std::string_view host, std::string_view uri) {
    DocumentPath result;
    std::string path;
    if (!decodeRequestPath(uri, path)) return result;

    std::string root = documentRoot(httpDir, host);
    std::string file = removeTrailingSlashes(root + "/" + path);
    // "//status.html" and "/about.html/" name the page itself: the browser
    // is sent to its one address, so that relative links and the page's
    // own handling work (never a protocol-relative "//" location).
    std::string_view raw = uri.substr(0, uri.find_first_of("?#"));
    bool doubled = raw.find("//") != std::string_view::npos;
    bool slashAfterFile = path.size() > 1 && path.back() == '/' && pathExists(file) && !isDirectory(file);
    if (doubled || slashAfterFile) {
        std::string clean;
        for (char c : raw) {
            if (c == '/' && !clean.empty() && clean.back() == '/') continue;
            clean += c;
        }
        // A directory keeps its final slash, so "//docs/" becomes "/docs/", while "/about.html/"
        // loses it.
        if (slashAfterFile || (clean.size() > 1 && clean.back() == '/' && !isDirectory(file)))
            while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
        result.kind = DocumentPath::Kind::Redirect;
        // The location is built from the undecoded text, so escapes survive, and the query is put
        // back: "//a%20b.html?x=1" becomes "/a%20b.html?x=1".
        result.location = clean + std::string(uri.substr(raw.size()));
        result.path = path;
        return result;
    }
    if (isDirectory(file)) {
        if (path.back() != '/') {
            result.kind = DocumentPath::Kind::Redirect;
            result.location = std::string(uri.substr(0, uri.find_first_of("?#"))) + "/";
            return result;
        }
        path += pathExists(file + "/index.html") ? "index.html" : pathExists(file + "/toc.html") ? "toc.html" : "index.html";
        file = removeTrailingSlashes(root + "/" + path);
    }
    // Must follow the index step, so that "/" without an index or toc page also ends up at the
    // status page.
    if (!pathExists(file) && path == "/index.html") {
        path = "/status.html";
        file = removeTrailingSlashes(root + "/" + path);
    }
    result.path = path;

    std::string realRoot = canonical(root);
    std::string realFile = canonical(file);
    result.root = realRoot;
    if (realRoot.empty()) return result;
    if (realFile.empty()) {
        // A missing file cannot be resolved itself, so its directory is resolved and checked
        // instead. The kind stays NotFound even when a file name is filled in.
        size_t slash = file.rfind('/');
        std::string parent = canonical(slash == 0 ? "/" : file.substr(0, slash));
        if (!parent.empty() && isBelow(parent, realRoot)) result.file = parent + file.substr(slash);
        return result;
    }
    if (!isBelow(realFile, realRoot)) return result;
    result.kind = DocumentPath::Kind::File;
    result.file = realFile;
    return result;
}
