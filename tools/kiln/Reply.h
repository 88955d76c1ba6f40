// The lines a server sends, as the client sees them: the final "OK "/"ERR "
// line of a command, information lines (a tag and a text) and numbered
// lines (a decimal code and a text, at level 5 with "W<writer> " in front of
// the text while the order holds a writer). Plus readers for the texts of
// the lines that carry values (rank, percent, state report, image sectors).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiln {

struct ReplyLine {
    enum class Kind { Ok, Err, Info, Numbered, Empty };
    Kind kind = Kind::Empty;
    std::string tag;   // Info: "HINT", "INFO", "MKISOFS", "CDRECORD", "Kilnverify", ...
    int code = 0;      // Numbered
    int writer = -1;   // Numbered at level 5 and above: the writer index, -1 when absent
    std::string text;

    bool final() const { return kind == Kind::Ok || kind == Kind::Err; }
};

// One line without its line end (a trailing carriage return is ignored).
ReplyLine parseReplyLine(std::string_view line, int protocolLevel);

// "percentDone 42.5" → 42.5
std::optional<double> parsePercentDone(std::string_view hint);
// "rank 3" → 3
std::optional<int> parseRank(std::string_view hint);
// "Track 01: 12 of 40" → {12, 40} (megabytes written and total)
std::optional<std::pair<long, long>> parseTrackProgress(std::string_view hint);

// A line of the writer state report (code 199): "2 KILNSIM CD-RW 52X writing 42%".
struct WriterState {
    int number = 0;           // 1-based
    std::string description;  // the writer's description
    std::string state;        // "free", "reserved ... 00:09:59", "writing 42%", ...
};
std::optional<WriterState> parseWriterState(std::string_view text);

// 701 "sector 17" → 17
std::optional<long> parseImageSector(std::string_view text);
// 702 "5000 name" → {5000, "name"}
std::optional<std::pair<long long, std::string>> parseFileMarker(std::string_view text);

// "d 4096 a%20b" / "f 3000 song.mp3 MP3 215" (the export directory listing)
struct ListEntry {
    bool directory = false;
    long long size = 0;
    std::string name;  // decoded
    std::string audioKind;  // "MP3", "OGG", "WAV" or empty
    long seconds = -1;      // playing time of an audio file
};
std::optional<ListEntry> parseListEntry(std::string_view text);

// "name 12 0 3400 1700000000" (a saved project: encoded name, files, tracks,
// kilobytes, time of saving); every number must fit.
struct ProjectEntry {
    std::string name;  // decoded
    long long files = 0, tracks = 0, kilobytes = 0;
    long long savedAt = 0;  // seconds since 1970
};
std::optional<ProjectEntry> parseProjectEntry(std::string_view text);

}  // namespace kiln
