// The lines of the log files the command protocol writes in logDir:
// "sessions" (one per order), "CDinfos" (the medium of each order) and the
// text of the error mail after a failed order. Pure formatting; the handler
// gathers the values and appends the lines.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct MediumInfo;

namespace orderlog {

// Blanks become "_", so that every field stays one word.
std::string underscored(std::string text);
// Hours, minutes and seconds of a span: "%02d:%02d:%02d".
std::string span(int64_t seconds);

struct OrderLine {
    time_t now = 0;
    std::string userID;
    int64_t preparationSeconds = 0;  // order start minus session open
    int64_t writerSeconds = 0;       // now minus the time the writer was taken
    int64_t bytesWritten = 0;
    std::string kind;
    std::string result;
    // The project texts (from, to, label, contents) when askForProjectInfo is on.
    std::vector<std::string> projectInfo;
    // The SHA-256 digest of the disc's manifest, or "".
    std::string manifestDigest;
};
// One "sessions" line, with its line end.
std::string sessionsLine(const OrderLine& order);

// Bytes an order wrote: the free blocks it used, in whole kilobytes.
int64_t bytesWritten(const MediumInfo& medium);

// One "CDinfos" line, with its line end.
std::string cdInfosLine(const MediumInfo& medium, const std::string& result);

// The one line written to the mail program after a failed order.
std::string errorMailLine(time_t connectionStart, const std::string& userID, const std::string& kind,
                          const std::string& result);

}  // namespace orderlog
