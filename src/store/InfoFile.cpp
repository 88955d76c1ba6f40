/*
 * Turns a session's totals into three text lines and back, and reads and writes them in the
 * session directory. read loads a bounded amount of text and hands it to parse, which accepts a
 * value only after boundedDecimal has checked its digits and range; write stores what format
 * returns.
 */
#include "store/InfoFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/Fd.h"
#include "base/WriteAll.h"
#include "config/ConfigLine.h"
#include "store/SafeNames.h"

namespace InfoFile {

std::string format(const SessionInfo& info) {
    char text[128];
    // Three labels and numbers of at most 20 characters fit well into 128 bytes.
    std::snprintf(text, sizeof text, "sizeInKBytes=%lld\nfiles=%d\ntracks=%d\n",
                  static_cast<long long>(info.sizeInKBytes), info.files, info.tracks);
    return text;
}

namespace {

// A decimal number from 0 to `maximum`, nothing else.
bool boundedDecimal(const std::string& text, int64_t maximum, int64_t& value) {
    if (text.empty() || text.size() > 19) return false;
    int64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        // The bound is tested after each digit, and the largest maximum is 2^40, so result * 10 +
        // 9 stays far below the int64_t limit.
        result = result * 10 + (c - '0');
        if (result > maximum) return false;
    }
    value = result;
    return true;
}

}  // namespace

std::optional<SessionInfo> parse(std::string_view text, std::string* problem) {
    // Names that do not occur keep their 0; of a repeated name the last line wins.
    SessionInfo info;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        // Lines are read in pieces of up to 1023 characters, as the reader always did.
        std::string_view line = text.substr(start, std::min<size_t>(end - start, 1023));
        // Moves past the whole line: what lies beyond its 1023rd character is dropped, not parsed
        // as a further line.
        start = end + 1;
        ConfigLine item = splitConfigLine(line);
        int64_t maximum;
        if (item.name == "sizeInKBytes") maximum = maxSizeInKBytes;
        else if (item.name == "files") maximum = maxFiles;
        else if (item.name == "tracks") maximum = maxTracks;
        else continue;
        int64_t value;
        if (!boundedDecimal(item.value, maximum, value)) {
            if (problem) *problem = item.name + "=" + item.value.substr(0, 40) + " is not a number from 0 to " + std::to_string(maximum);
            return std::nullopt;
        }
        // The casts below lose nothing, as maxFiles and maxTracks fit into 32 bits.
        if (item.name == "sizeInKBytes") info.sizeInKBytes = value;
        else if (item.name == "files") info.files = static_cast<int32_t>(value);
        else info.tracks = static_cast<int32_t>(value);
    }
    return info;
}

std::optional<SessionInfo> read(const std::string& directory, std::string* problem) {
    // O_NOFOLLOW makes the open fail when the info file is a symbolic link.
    UniqueFd fd(::open(joinPath(directory, fileName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        if (problem) *problem = "cannot be opened";
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = readRetry(fd.get(), buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > 65536) break;  // an info file is three short lines
    }
    if (n < 0) {
        if (problem) *problem = "cannot be read";
        return std::nullopt;
    }
    return parse(text, problem);
}

bool write(const std::string& directory, const SessionInfo& info) {
    UniqueFd fd(::open(joinPath(directory, fileName).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                       0600));
    if (!fd) return false;
    std::string text = format(info);
    return writeAll(fd.get(), text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
}

}  // namespace InfoFile
