// Comparing and splitting plain words of text (tool output, keys, tags).
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Case-independent comparison in the C library's sense (negative, 0, positive).
int compareIgnoreCase(std::string_view a, std::string_view b);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
// Whether `part` stands anywhere in `text`.
bool contains(std::string_view text, std::string_view part);

// The words of `line` separated by any white space.
std::vector<std::string> splitBlanks(const std::string& line);

// Appends the words that are not empty, e.g. a setting's extra arguments
// to an argument vector.
void appendNonEmpty(std::vector<std::string>& into, const std::vector<std::string>& words);
