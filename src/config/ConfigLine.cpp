/*
 * Splits one line into name and value by moving a single index from left to right, so "portNo = 80
 * " gives "portNo" and "80".
 */
#include "config/ConfigLine.h"

namespace {
bool isBlank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

ConfigLine splitConfigLine(std::string_view line) {
    ConfigLine result;
    if (size_t newline = line.find('\n'); newline != std::string_view::npos) line = line.substr(0, newline);
    if (!line.empty() && line.front() == '#') return result;

    size_t i = 0;
    while (i < line.size() && isBlank(line[i])) ++i;
    size_t nameStart = i;
    while (i < line.size() && !isBlank(line[i]) && line[i] != '=') ++i;
    result.name = std::string(line.substr(nameStart, i - nameStart));

    while (i < line.size() && (isBlank(line[i]) || line[i] == '=')) ++i;
    // Stopping at i keeps the length from going negative when nothing follows the name.
    size_t end = line.size();
    while (end > i && isBlank(line[end - 1])) --end;
    result.value = std::string(line.substr(i, end - i));
    return result;
}
