/*
 * Converts between manifest lines and pairs of digest and path, and checks the form of such paths.
 * A line made by manifestLine() gives back its path when parsed without its line end. Parsing
 * accepts any path text, so a caller that needs a file inside the tree must also ask isTreePath(),
 * with the unescaped path.
 */
#include "base/ManifestText.h"

std::string manifestLine(const std::string& digest, const std::string& path) {
    // One such character escapes the whole line: the path a\b is written as a\\b, with another
    // backslash before the digest.
    bool escaped = path.find_first_of("\\\n\r") != std::string::npos;
    std::string line;
    if (escaped) line += '\\';
    line += digest;
    line += "  ";
    for (char c : path) {
        if (c == '\\' && escaped)
            line += "\\\\";
        else if (c == '\n')
            line += "\\n";
        else if (c == '\r')
            line += "\\r";
        else
            line += c;
    }
    line += '\n';
    return line;
}

std::optional<ManifestEntry> parseManifestLine(std::string_view line) {
    // Drops the rest of a CR LF line end. A carriage return belonging to the path is written
    // escaped and is not lost.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool escaped = !line.empty() && line.front() == '\\';
    if (escaped) line.remove_prefix(1);
    constexpr size_t digits = 64;
    // 64 digits, two separators and at least one character of path make 67.
    if (line.size() < digits + 3 || line[digits] != ' ' || (line[digits + 1] != ' ' && line[digits + 1] != '*'))
        return std::nullopt;
    ManifestEntry entry;
    for (size_t i = 0; i < digits; ++i) {
        char c = line[i];
        // Digests come out in lower case and can be compared as plain text.
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
        entry.digest += c;
    }
    std::string_view name = line.substr(digits + 2);
    if (!escaped) {
        entry.path = name;
        return entry;
    }
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '\\') {
            entry.path += name[i];
            continue;
        }
        // A backslash at the very end, or before an unknown letter, refuses the line.
        if (++i == name.size()) return std::nullopt;
        switch (name[i]) {
            case '\\': entry.path += '\\'; break;
            case 'n': entry.path += '\n'; break;
            case 'r': entry.path += '\r'; break;
            default: return std::nullopt;
        }
    }
    return entry;
}

bool isTreePath(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    size_t start = 0;
    // Running up to and including the size makes the end of "a/" count as an empty step, which is
    // refused.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view step = path.substr(start, end - start);
        if (step.empty() || step == "." || step == "..") return false;
        start = end + 1;
    }
    // C file calls would end the path at a zero byte and so use another name than the one checked.
    return path.find('\0') == std::string_view::npos;
}
