// The lines of a disc manifest in the form the checksum tool reads back
// ("sha256sum -c"): the digest, two blanks, the path. A path holding a
// backslash, a line feed or a carriage return is written escaped ("\\",
// "\n", "\r") with a backslash in front of the line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The file name of the manifest at the top of a disc.
inline constexpr const char* manifestFileName = "MANIFEST.sha256";

// One line with its line end.
std::string manifestLine(const std::string& digest, const std::string& path);

struct ManifestEntry {
    std::string digest;  // 64 lower-case hexadecimal digits
    std::string path;    // unescaped
};

// One line without its line end; nothing when it is not a SHA-256 line
// (binary-mode lines, "DIGEST *PATH", are read too).
std::optional<ManifestEntry> parseManifestLine(std::string_view line);

// A path from a manifest names a file inside the tree it describes: relative,
// without "." or ".." steps or empty steps.
bool isTreePath(std::string_view path);
