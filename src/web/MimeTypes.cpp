/*
 * Finds a content type by scanning the table text for the extension as a whole word and then
 * stepping back to the first word of that line; no index is built or kept between calls.
 */
#include "web/MimeTypes.h"

std::string mimeTypeOf(std::string_view mimeTypes, std::string_view fileName) {
    size_t dot = fileName.rfind('.');
    std::string_view extension = dot == std::string_view::npos ? fileName : fileName.substr(dot + 1);
    if (extension.empty()) return "application/octet-stream";
    // Starting at 1 keeps pos - 1 inside the table.
    for (size_t pos = mimeTypes.find(extension, 1); pos != std::string_view::npos;
         pos = mimeTypes.find(extension, pos + 1)) {
        char before = mimeTypes[pos - 1];
        size_t after = pos + extension.size();
        char next = after < mimeTypes.size() ? mimeTypes[after] : '\n';
        // For "gz" the end of "tgz" is passed over here.
        if ((before != ' ' && before != '\t') ||
            (next != ' ' && next != '\t' && next != '\n' && next != '\r'))
            continue;
        size_t lineStart = mimeTypes.rfind('\n', pos);
        lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
        size_t typeEnd = mimeTypes.find_first_of(" \t", lineStart);
        return std::string(mimeTypes.substr(lineStart, typeEnd - lineStart));
    }
    return "application/octet-stream";
}
