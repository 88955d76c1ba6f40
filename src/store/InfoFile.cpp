#include "store/InfoFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/Fd.h"
#include "base/WriteAll.h"
#include "config/ConfigLine.h"
#include "store/SafeNames.h"

namespace InfoFile {

std::string format(const SessionInfo& info) {
    char text[128];
    std::snprintf(text, sizeof text, "sizeInKBytes=%lld\nfiles=%d\ntracks=%d\n",
                  static_cast<long long>(info.sizeInKBytes), info.files, info.tracks);
    return text;
}

namespace {

long long decimal(const std::string& text) {
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    return value < 0 ? 0 : value;
}

}  // namespace

SessionInfo parse(std::string_view text) {
    SessionInfo info;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        // Lines are read in pieces of up to 1023 characters, as the reader always did.
        std::string_view line = text.substr(start, std::min<size_t>(end - start, 1023));
        ConfigLine item = splitConfigLine(line);
        if (item.name == "sizeInKBytes") info.sizeInKBytes = decimal(item.value);
        else if (item.name == "files") info.files = static_cast<int32_t>(std::min(decimal(item.value), 0x7fffffffLL));
        else if (item.name == "tracks") info.tracks = static_cast<int32_t>(std::min(decimal(item.value), 0x7fffffffLL));
        start = end + 1;
    }
    return info;
}

std::optional<SessionInfo> read(const std::string& directory) {
    UniqueFd fd(::open(joinPath(directory, fileName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = readRetry(fd.get(), buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > 65536) break;  // an info file is three short lines
    }
    if (n < 0) return std::nullopt;
    return parse(text);
}

bool write(const std::string& directory, const SessionInfo& info) {
    UniqueFd fd(::open(joinPath(directory, fileName).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                       0600));
    if (!fd) return false;
    std::string text = format(info);
    return writeAll(fd.get(), text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
}

}  // namespace InfoFile
