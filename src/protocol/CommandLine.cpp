/*
 * Turns a raw command line into words and numbers, and free text into one-line replies. A line is
 * first cut to a view, then copied word by word. Both reply builders pass their text through
 * cutReplyText, so a line feed inside it cannot start a second line.
 */
#include "protocol/CommandLine.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace protocol {

std::string_view cutLine(std::string_view line) {
    // The explicit length 3 keeps the leading NUL in the set; built from the bare literal, the
    // view would be empty.
    size_t end = line.find_first_of(std::string_view("\0\n\r", 3));
    return end == std::string_view::npos ? line : line.substr(0, end);
}

bool hasControlCharacters(std::string_view line) {
    // Unsigned, so that bytes from 0x80 up do not turn negative and count as control characters.
    for (unsigned char c : line) {
        if (c < 32) return true;
    }
    return false;
}

CommandWords splitWords(std::string_view line) {
    CommandWords result;
    size_t i = 0;
    while (result.count < maxWords) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) break;
        size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        size_t length = i - start;
        // Only the copy is cut: i already stands behind the whole word, so its tail does not
        // become the next argument.
        if (length > static_cast<size_t>(maxWordLength)) length = maxWordLength;
        result.word[result.count++] = std::string(line.substr(start, length));
    }
    return result;
}

bool hasParentComponent(std::string_view path) {
    for (size_t i = 0; i + 1 < path.size(); ++i) {
        if (path[i] != '.' || path[i + 1] != '.') continue;
        // "a/../b" matches; "a..b" and "..." do not, since the two dots must fill the component.
        bool startsComponent = i == 0 || path[i - 1] == '/';
        bool endsComponent = i + 2 == path.size() || path[i + 2] == '/';
        if (startsComponent && endsComponent) return true;
    }
    return false;
}

bool parseNumber(std::string_view text, int& value) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= text.size()) return false;
    long long number = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        number = number * 10 + (text[i] - '0');
        // Tested at each digit, so number cannot overflow however long the text is. 2147483648
        // itself passes here because "-2147483648" is valid; without the minus the test after the
        // loop rejects it.
        if (number > 2147483648LL) return false;
    }
    if (negative) number = -number;
    if (number > 2147483647LL || number < -2147483648LL) return false;
    value = static_cast<int>(number);
    return true;
}

std::string cutReplyText(std::string_view text) {
    if (text.size() > static_cast<size_t>(maxReplyText)) text = text.substr(0, maxReplyText);
    size_t end = text.find('\n');
    if (end != std::string_view::npos) text = text.substr(0, end);
    return std::string(text);
}

std::string formatReplyText(const char* format, va_list args) {
    std::vector<char> buffer(maxReplyText + 1);
    int n = vsnprintf(buffer.data(), buffer.size(), format, args);
    if (n < 0) return {};
    // When the text is truncated, n is the length it would have had, so the length is taken from
    // the buffer.
    return cutReplyText(std::string_view(buffer.data(), std::strlen(buffer.data())));
}

std::string replyLine(std::string_view tag, std::string_view text) {
    std::string line(tag);
    line += ' ';
    line += cutReplyText(text);
    line += '\n';
    return line;
}

bool sameWord(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool looksLikeHTTPRequest(std::string_view line) {
    static constexpr std::string_view methods[] = {"GET",     "HEAD",  "POST",  "PUT",  "DELETE",
                                                   "OPTIONS", "TRACE", "PATCH", "CONNECT"};
    CommandWords words = splitWords(line);
    // splitWords counts up to six words, so a fourth word is noticed here and the line is refused.
    if (words.count != 3 || !words.word[2].starts_with("HTTP/")) return false;
    for (std::string_view method : methods)
        if (words.word[0] == method) return true;
    return false;
}

}  // namespace protocol
