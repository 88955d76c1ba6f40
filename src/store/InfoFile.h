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

// "sizeInKBytes=%d\nfiles=%d\ntracks=%d\n".
std::string format(const SessionInfo& info);
// name=value lines with the configuration file's syntax; unknown names and
// comment lines are ignored, values are read as decimal integers (negative
// ones count as 0).
SessionInfo parse(std::string_view text);

// The info file of `directory`, or none when it cannot be opened.
std::optional<SessionInfo> read(const std::string& directory);
// Writes (truncating) the info file of `directory`; false when it cannot.
bool write(const std::string& directory, const SessionInfo& info);

}  // namespace InfoFile
