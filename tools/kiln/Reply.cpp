/*
 * Turns lines of server text into typed values. parseReplyLine sorts a line by its first word and
 * keeps the rest as text; the other readers take such texts apart, mostly by splitting them into
 * words and converting the numbers strictly. A reader that meets a wrong word count, keyword or
 * number returns nullopt instead of a half-filled value. Nothing is kept between calls, so lines
 * can be parsed in any order.
 */
#include "Reply.h"

#include "base/NameCodes.h"

#include <cctype>
#include <cstdlib>
#include <limits>
#include <vector>

namespace kiln {

namespace {

bool allDigits(std::string_view word) {
    if (word.empty()) return false;
    for (char c : word)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Reads a whole decimal number (optionally negative) that fits Number;
// nothing may follow.
template <typename Number>
std::optional<Number> wholeNumber(std::string_view word) {
    if (word.empty()) return std::nullopt;
    bool negative = word[0] == '-';
    std::string_view digits = negative ? word.substr(1) : word;
    // A lone "-" leaves no digits and is refused by allDigits. The length limit has to come before
    // the loop, which does not check for overflow itself.
    if (!allDigits(digits) || digits.size() > 18) return std::nullopt;
    long long value = 0;  // 18 digits always fit
    for (char c : digits) value = value * 10 + (c - '0');
    if (negative) value = -value;
    // The value is compared as long long before it is narrowed: 3000000000 passes the digit limit
    // but is refused for a 32-bit int instead of wrapping.
    if (value < std::numeric_limits<Number>::min() || value > std::numeric_limits<Number>::max()) return std::nullopt;
    return static_cast<Number>(value);
}

// Splits at blanks only; runs of blanks count as one and never give an empty word. The views point
// into the caller's text, which must outlive them.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        size_t start = i;
        while (i < text.size() && text[i] != ' ') ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

}  // namespace

ReplyLine parseReplyLine(std::string_view line, int protocolLevel) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ReplyLine reply;
    if (line.empty()) return reply;
    size_t blank = line.find(' ');
    std::string_view first = line.substr(0, blank);
    std::string_view rest = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    reply.text = std::string(rest);
    if (first == "OK") {
        reply.kind = ReplyLine::Kind::Ok;
    } else if (first == "ERR") {
        reply.kind = ReplyLine::Kind::Err;
    } else if (allDigits(first) && first.size() <= 9) {
        // At most nine digits reach this branch, so atoi cannot overflow an int. A longer number
        // becomes an Info line with the digits as its tag.
        reply.kind = ReplyLine::Kind::Numbered;
        reply.code = std::atoi(std::string(first).c_str());
        // The writer prefix exists only from level 5 on; below that a text
        // that happens to start with "W1 " is left alone.
        if (protocolLevel >= 5 && rest.size() > 1 && rest[0] == 'W') {
            // With "W1 writing", end is 2, so the number is "1" and the text becomes "writing". A
            // bare "W1" sets the writer and leaves the text empty. With three digits, or anything
            // but digits, after the W, the text stays whole and writer remains -1.
            size_t end = rest.find(' ');
            std::string_view number = rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
            if (allDigits(number) && number.size() <= 2) {
                reply.writer = std::atoi(std::string(number).c_str());
                reply.text = end == std::string_view::npos ? std::string() : std::string(rest.substr(end + 1));
            }
        }
    } else {
        reply.kind = ReplyLine::Kind::Info;
        reply.tag = std::string(first);
    }
    return reply;
}

std::optional<double> parsePercentDone(std::string_view hint) {
    auto w = words(hint);
    if (w.size() != 2 || w[0] != "percentDone") return std::nullopt;
    std::string number(w[1]);
    char* end = nullptr;
    double value = std::strtod(number.c_str(), &end);
    // Trailing characters after the number are refused. The test is written as !(value >= 0.0) so
    // that NaN, which strtod accepts, fails it too; a plain value < 0.0 would let it through.
    if (end == number.c_str() || *end != '\0' || !(value >= 0.0)) return std::nullopt;
    return value > 100.0 ? 100.0 : value;
}

std::optional<int> parseRank(std::string_view hint) {
    auto w = words(hint);
    if (w.size() != 2 || w[0] != "rank") return std::nullopt;
    auto rank = wholeNumber<int>(w[1]);
    if (!rank || *rank < 0) return std::nullopt;
    return rank;
}

std::optional<std::pair<long, long>> parseTrackProgress(std::string_view hint) {
    auto w = words(hint);
    // "Track 01: 12 of 40" gives five words; the second only has to end in a colon, and the
    // numbers are taken from the third and the fifth.
    if (w.size() != 5 || w[0] != "Track" || w[1].empty() || w[1].back() != ':' || w[3] != "of")
        return std::nullopt;
    auto written = wholeNumber<long>(w[2]);
    auto total = wholeNumber<long>(w[4]);
    if (!written || !total) return std::nullopt;
    return std::pair{*written, *total};
}

std::optional<WriterState> parseWriterState(std::string_view text) {
    // The first blank ends the writer number. In the rest, cut becomes the index where the state
    // text starts, and everything before it is the description.
    size_t blank = text.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    auto number = wholeNumber<int>(text.substr(0, blank));
    if (!number || *number < 1) return std::nullopt;
    std::string_view rest = text.substr(blank + 1);
    WriterState state;
    state.number = *number;
    // The description may hold blanks; the state text is recognised from
    // the end: "free", "reserved ...", or a step word and "N%".
    size_t cut = std::string_view::npos;
    // The blank in " free" keeps a description that merely ends in those letters from matching.
    // Stepping back four characters leaves the word itself in the state.
    if (rest == "free" || (rest.size() > 5 && rest.substr(rest.size() - 5) == " free")) {
        cut = rest.size() - 4;
    } else if (size_t r = rest.rfind(" reserved"); r != std::string_view::npos) {
        cut = r + 1;
    } else if (startsWith(rest, "reserved")) {
        cut = 0;
    } else {
        size_t last = rest.rfind(' ');
        std::string_view percent = last == std::string_view::npos ? rest : rest.substr(last + 1);
        if (percent.size() < 2 || percent.back() != '%') return std::nullopt;
        // The steps are searched as whole phrases because "creating image" holds a blank, so
        // splitting at the last blanks would tear it apart. In "KILNSIM CD-RW 52X writing 42%" the
        // needle is found at 17, cut becomes 18 and the state is "writing 42%".
        for (std::string_view step : {"creating image", "blanking", "writing", "fixating", "verifying", "reading"}) {
            std::string needle = " " + std::string(step) + " ";
            size_t at = rest.rfind(needle);
            if (at != std::string_view::npos) {
                cut = at + 1;
                break;
            }
            if (startsWith(rest, std::string(step) + " ")) {
                cut = 0;
                break;
            }
        }
        // A step word not in the list does not fail the line: only the percentage becomes the
        // state, and the unknown word stays in the description.
        if (cut == std::string_view::npos) cut = last == std::string_view::npos ? 0 : last + 1;
    }
    std::string_view description = rest.substr(0, cut);
    while (!description.empty() && description.back() == ' ') description.remove_suffix(1);
    state.description = std::string(description);
    state.state = std::string(rest.substr(cut));
    return state;
}

std::optional<long> parseImageSector(std::string_view text) {
    auto w = words(text);
    if (w.size() != 2 || w[0] != "sector") return std::nullopt;
    auto n = wholeNumber<long>(w[1]);
    if (!n || *n < 1) return std::nullopt;
    return n;
}

// Splits at the first blank only, since the name may hold blanks itself. A size below 1 or a
// missing name gives nullopt.
std::optional<std::pair<long long, std::string>> parseFileMarker(std::string_view text) {
    size_t blank = text.find(' ');
    if (blank == std::string_view::npos || blank + 1 >= text.size()) return std::nullopt;
    auto size = wholeNumber<long long>(text.substr(0, blank));
    if (!size || *size < 1) return std::nullopt;
    return std::pair{*size, std::string(text.substr(blank + 1))};
}

std::optional<ListEntry> parseListEntry(std::string_view text) {
    // Splitting at blanks works because names arrive encoded: "a%20b" is one word and gets its
    // blank back only in decodeName. Three words describe a plain entry, five one with an audio
    // kind and playing time.
    auto w = words(text);
    if (w.size() != 3 && w.size() != 5) return std::nullopt;
    if (w[0] != "d" && w[0] != "f") return std::nullopt;
    auto size = wholeNumber<long long>(w[1]);
    if (!size || *size < 0) return std::nullopt;
    ListEntry entry;
    entry.directory = w[0] == "d";
    entry.size = *size;
    entry.name = decodeName(w[2]);
    if (w.size() == 5) {
        auto seconds = wholeNumber<long>(w[4]);
        if (!seconds || (w[3] != "MP3" && w[3] != "OGG" && w[3] != "WAV")) return std::nullopt;
        entry.audioKind = std::string(w[3]);
        entry.seconds = *seconds;
    }
    return entry;
}

std::optional<ProjectEntry> parseProjectEntry(std::string_view text) {
    auto w = words(text);
    if (w.size() != 5) return std::nullopt;
    ProjectEntry entry;
    entry.name = decodeName(w[0]);
    // The order of these pointers must match the order of the words after the name: word i + 1 is
    // stored through numbers[i].
    long long* numbers[] = {&entry.files, &entry.tracks, &entry.kilobytes, &entry.savedAt};
    for (size_t i = 0; i < 4; ++i) {
        auto n = wholeNumber<long long>(w[i + 1]);
        if (!n || *n < 0) return std::nullopt;
        *numbers[i] = *n;
    }
    return entry;
}

}  // namespace kiln
