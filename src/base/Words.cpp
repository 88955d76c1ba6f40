/*
 * Compares words without regard to case, searches text and splits or gathers words, keeping no
 * state.
 */
#include "base/Words.h"

#include <strings.h>

#include <algorithm>
#include <sstream>

int compareIgnoreCase(std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size());
    int c = ::strncasecmp(a.data(), b.data(), n);
    if (c != 0) return c;
    // With an equal common part the shorter text comes first: "key" against "keys" gives -1.
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

void appendNonEmpty(std::vector<std::string>& into, const std::vector<std::string>& words) {
    for (const std::string& word : words)
        if (!word.empty()) into.push_back(word);
}

std::vector<std::string> splitBlanks(const std::string& line) {
    std::vector<std::string> words;
    // Stream extraction skips leading and repeated white space, so no empty words arise and a
    // blank line gives an empty vector.
    std::istringstream in(line);
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}
