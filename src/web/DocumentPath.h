// Mapping of a request path to a file below the web directory. Nothing a
// request says may reach outside the document root: the path is decoded,
// any ".." refused, and a symbolic link that resolves to a place outside the
// root counts as missing.
#pragma once

#include <string>
#include <string_view>

struct DocumentPath {
    enum class Kind {
        File,      // `file` is the resolved file to send
        Redirect,  // a directory asked for without "/": `location` is the path with "/"
        NotFound,
    };

    Kind kind = Kind::NotFound;
    // The resolved file; for NotFound, where the file would be when its
    // directory exists below the root (a template may still have a
    // translated variant there), else empty.
    std::string file;
    std::string root;  // the resolved document root
    std::string location;
    std::string path;  // the decoded request path after index files were added
};

// The request path without query and fragment, with %XX sequences decoded.
// Returns false when the path must be refused: it does not begin with "/",
// contains "..", or decodes to a NUL byte.
bool decodeRequestPath(std::string_view uri, std::string& path);

// The document root for a request: httpDir, or the directory named like the
// request's host below it when there is one (a host with "/" or only dots is
// never used).
std::string documentRoot(const std::string& httpDir, std::string_view host);

// Resolves the request's URI below the document root: index files of
// directories ("index.html", then "toc.html"), a missing "/index.html"
// falls back to "/status.html".
DocumentPath resolveDocument(const std::string& httpDir, std::string_view host, std::string_view uri);
