/*
 * Cuts the image builder's raw output into lines and reads progress figures from them.
 */
#include "recording/drivers/BuilderOutput.h"

#include <cstdio>
#include <cstdlib>

BuilderLine parseBuilderLine(const std::string& line) {
    BuilderLine result;
    long extents = 0;
    if (std::sscanf(line.c_str(), "Total extents scheduled to be written = %ld", &extents) == 1) {
        result.kind = BuilderLine::scheduled;
        result.extents = extents;
        return result;
    }
    // The builder right-aligns its numbers ("  3.41% done").
    const char* text = line.c_str();
    while (*text == ' ') ++text;
    // A line that does not start with a number stays of kind other.
    if (*text < '0' || *text > '9') return result;
    char* rest = nullptr;
    long n = std::strtol(text, &rest, 10);
    // Must be tested before the plain blank below, which would match this text too.
    if (std::string_view(rest).starts_with(" extents written")) {
        result.kind = BuilderLine::extentsWritten;
        // "1000 extents written" gives 2000 kilobytes.
        result.kilobytes = 2 * n;
    } else if (*rest == ' ') {
        result.kind = BuilderLine::amount;
        result.kilobytes = 2 * n;
    } else if (*rest == '.') {
        result.kind = BuilderLine::percentage;
        // strtol stopped at the point, so the number is read again from its start: "3.41% done"
        // gives 3.41.
        result.percent = std::strtod(text, nullptr);
    }
    return result;
}

void BuilderMessageLines::add(std::string_view bytes, const std::function<void(const std::string&)>& line) {
    pending_.append(bytes);
    size_t start = 0;
    size_t end;
    while ((end = pending_.find_first_of("\r\n", start)) != std::string::npos) {
        if (end > start) line(pending_.substr(start, end - start));
        start = end + 1;
    }
    // Keeps the unfinished tail, which the next call completes.
    pending_.erase(0, start);
}

std::string BuilderMessageLines::takeRest() {
    std::string rest;
    rest.swap(pending_);
    return rest;
}
