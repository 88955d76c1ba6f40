// The info file "Kilnserver.info" of a session directory: its presence makes
// a directory a session directory, and its lines "sizeInKBytes=", "files="
// and "tracks=" carry the session's totals across connections and restarts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct SessionInfo {
    int32_t files = 0;
    int32_t tracks = 0;
    int64_t sizeInKBytes = 0;
    bool operator==(const SessionInfo&) const = default;
};

namespace InfoFile {

inline constexpr const char* fileName = "Kilnserver.info";

// What a session can hold at most. An info file beyond these is damaged or
// forged: its numbers would overflow track names and the space accounting.
inline constexpr int32_t maxFiles = 100000000;
inline constexpr int32_t maxTracks = 99999;
inline constexpr int64_t maxSizeInKBytes = int64_t(1) << 40;  // 1 PiB

// "sizeInKBytes=%d\nfiles=%d\ntracks=%d\n".
std::string format(const SessionInfo& info);
// name=value lines with the configuration file's syntax; unknown names and
// comment lines are ignored. A known value must be a decimal number within
// the bounds above; otherwise the result is none and `problem` (when given)
// says which line is wrong.
std::optional<SessionInfo> parse(std::string_view text, std::string* problem = nullptr);

// The info file of `directory`; none when it cannot be opened or read, or
// when it does not parse (`problem` then tells why).
std::optional<SessionInfo> read(const std::string& directory, std::string* problem = nullptr);
// Writes (truncating) the info file of `directory`; false when it cannot.
bool write(const std::string& directory, const SessionInfo& info);

}  // namespace InfoFile
