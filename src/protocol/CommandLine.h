// Pure pieces of the command protocol: cutting and splitting a command line
// (its arguments are decoded by base/NameCodes.h), the path check, and
// the one-line form of every reply. Free functions without state, safe to call
// from any thread.
#pragma once

#include <array>
#include <cstdarg>
#include <string>
#include <string_view>

namespace protocol {

// Longest command line kept; the rest of a longer line is read as the next one.
constexpr int maxLineLength = 1023;
// Longest text of one reply or information line.
constexpr int maxReplyText = 8191;
// A word of a command line is cut to this length.
constexpr int maxWordLength = 2047;
// The command word and up to five arguments.
constexpr int maxWords = 6;

// The part of a line before its first NUL, line feed or carriage return.
std::string_view cutLine(std::string_view line);

// True when a byte below 32 (a control character) remains in the line.
bool hasControlCharacters(std::string_view line);

struct CommandWords {
    int count = 0;  // counts the command word itself
    std::array<std::string, maxWords> word;
    int argumentCount() const { return count > 0 ? count - 1 : 0; }
};

// Splits at runs of blanks (leading blanks skipped) into at most six words;
// further words are ignored.
CommandWords splitWords(std::string_view line);

// True when the path holds a ".." component (at the start or after a "/",
// followed by "/" or the end).
bool hasParentComponent(std::string_view path);

// Whole decimal number with an optional sign that fits 32 bits.
bool parseNumber(std::string_view text, int& value);

// printf-style text cut to maxReplyText characters and at its first line end.
std::string formatReplyText(const char* format, va_list args);
std::string cutReplyText(std::string_view text);
// "<tag> <text>\n" with the text cut as above.
std::string replyLine(std::string_view tag, std::string_view text);

// True for an HTTP request line ("GET /status.html HTTP/1.1"): a method word
// in capitals, a target and a protocol word beginning with "HTTP/", nothing
// else. No command looks like that.
bool looksLikeHTTPRequest(std::string_view line);

// Case-insensitive comparison of ASCII words.
bool sameWord(std::string_view a, std::string_view b);

}  // namespace protocol
