/*
 * Formats the closing entries of an order and appends them to the "sessions" and "CDinfos" logs.
 * The functions in orderlog build lines from plain values and touch no files; writeOrderLog()
 * gathers those values from the connection and the writer it holds, writes both lines under one
 * lock, then sends an error mail if needed and passes the outcome on. nextToolLogName() separately
 * hands out names for the logs of the tools.
 */
#include "protocol/OrderLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "base/Fd.h"
#include "base/Log.h"
#include "base/TimeFormat.h"
#include "base/WriteAll.h"
#include "config/Config.h"
#include "protocol/AccountMail.h"
#include "protocol/OrderSupport.h"
#include "protocol/Server.h"
#include "protocol/WriterService.h"
#include "recording/WriterStatus.h"
#include "store/SafeNames.h"

namespace orderlog {

// Log lines are split at blanks, so a text of several words has to be joined to remain one column.
std::string underscored(std::string text) {
    for (char& c : text)
        if (c == ' ') c = '_';
    return text;
}

// 3725 seconds give "01:02:05". Hours are not wrapped into days, so 360000 seconds give
// "100:00:00"; a negative span, as after a clock set back, is shown as zero.
std::string span(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    char text[64];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

std::string sessionsLine(const OrderLine& order) {
    // Shorter IDs are padded to 20 columns, longer ones push the rest to the right, and beyond 511
    // bytes they are cut.
    char user[512];
    std::snprintf(user, sizeof user, "%-20s", order.userID.c_str());
    std::string line = formatTimestamp(order.now) + " " + user + " " + span(order.preparationSeconds) + " " +
                       span(order.writerSeconds) + " " + std::to_string(order.bytesWritten) + " " + order.kind + " " +
                       underscored(order.result);
    for (const std::string& text : order.projectInfo) line += " " + underscored(text);
    if (!order.manifestDigest.empty()) {
        // Readers take the four words after the result as the project
        // texts: the digest comes behind them, with "-" for texts not asked for.
        for (size_t i = order.projectInfo.size(); i < 4; ++i) line += " -";
        line += " sha256:" + order.manifestDigest;
    }
    return line + "\n";
}

// Counts in half kilobytes first: with 2048-byte sectors and 1000 blocks used, 4 * 1000 / 2 is
// 2000 kilobytes, or 2048000 bytes. The widening to 64 bits comes before the multiplication, which
// could overflow 32 bits on a large medium. No used blocks, or a remainder above the total in use,
// gives 0.
int64_t bytesWritten(const MediumInfo& medium) {
    if (medium.blocksCurrent <= medium.blocksRemaining) return 0;
    int64_t kilobytes = (static_cast<int64_t>(medium.sectorSize) / 512) * (medium.blocksCurrent - medium.blocksRemaining) / 2;
    return kilobytes * 1024;
}

// The two -1 columns and "unknown" are constants that hold their places, so the columns after them
// keep their positions.
std::string cdInfosLine(const MediumInfo& medium, const std::string& result) {
    char text[256];
    std::snprintf(text, sizeof text, "%-4d %4d %4d %14s %2s %6lld %6lld %6lld %2d", medium.manufacturerIndex, -1, -1,
                  "unknown", medium.erasable ? "RW" : "R", static_cast<long long>(medium.blocksTotal),
                  static_cast<long long>(medium.blocksCurrent), static_cast<long long>(medium.blocksRemaining),
                  medium.writingSpeed);
    return std::string(text) + " " + underscored(result) + "\n";
}

// The result keeps its blanks here, unlike in the two log files.
std::string errorMailLine(time_t connectionStart, const std::string& userID, const std::string& kind,
                          const std::string& result) {
    return formatTimestamp(connectionStart) + " " + userID + " " + kind + " " + result + "\n";
}

}  // namespace orderlog

namespace {

// Serialises the order log entries of all orders: an order's "sessions" and
// "CDinfos" lines go in together, so the two files keep one order.
std::mutex orderLogLock;

// The file is opened anew for each line and in append mode, so a log that was moved away is simply
// created again. A symbolic link in its place is not followed.
void appendTo(const std::string& path, const std::string& line) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd) writeAll(fd.get(), std::string_view(line));  // a log that cannot be opened is skipped
}

}  // namespace

void Server::writeOrderLog(const std::string& kind, const std::string& result) {
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    const std::string logDir = config.getActiveValue("logDir");
    const time_t now = std::time(nullptr);
    // An order can end before it has a writer. The medium is then a default record, the writer
    // time is 0, and no outcome is noted at the end.
    std::optional<int> writer = WriterStatus::findHeldByCurrentThread();
    MediumInfo medium = writer ? WriterStatus::at(*writer).medium : MediumInfo{};

    orderlog::OrderLine order;
    order.now = now;
    order.userID = userID_;
    order.preparationSeconds = orderStartTime_ - sessionOpenTime_;
    order.writerSeconds = writer ? now - WriterStatus::at(*writer).startTime.load() : 0;
    order.bytesWritten = orderlog::bytesWritten(medium);
    order.kind = kind;
    order.result = result;
    // Otherwise the list stays empty, and sessionsLine() leaves the four columns out unless a
    // digest has to follow them.
    if (config.getActiveBoolean("askForProjectInfo"))
        order.projectInfo = {options_.projectFrom, options_.projectTo, options_.projectLabel, options_.projectContents};
    order.manifestDigest = manifestDigest_;
    {
        // The lock ends with this block, and both lines must stay inside it to keep the two files
        // in step.
        std::lock_guard<std::mutex> guard(orderLogLock);
        appendTo(logDir + "/sessions", orderlog::sessionsLine(order));
        appendTo(logDir + "/CDinfos", orderlog::cdInfosLine(medium, result));
    }

    // The mail program may take minutes; no other order's entry waits for it.
    if (!protocol::sameWord(result, "OK") && config.eMailOnError && !config.eMailOnError->empty())
        sendErrorMail(*config.eMailOnError, orderlog::errorMailLine(connectionStart_, userID_, kind, result));

    // Reuses the byte count and writer time of the log line, so the noted outcome agrees with the
    // entry in "sessions".
    if (writer) {
        WriterOutcome outcome{*writer, result, order.bytesWritten, order.writerSeconds, medium.writingSpeed,
                              orders::isDVDType(mediumTypeOption())};
        // A verification still to come decides whether the disc counts as good.
        outcome.final = !(options_.verify && kind != "C");
        noteWriterOutcome(outcome);
    }
}

// Each call uses up a number, so call it once per log and keep the result. From a counter of 0 the
// first name ends in ".001"; after ".999" comes ".1000", since the width is a minimum. The user ID
// goes through safePathComponent() before it serves as a directory name.
std::string Server::nextToolLogName() {
    char number[16];
    std::snprintf(number, sizeof number, "%03d", ++toolLogCounter_);
    return Config::current()->getActiveValue("logDir") + "/" + safePathComponent(userID_) + "/" +
           formatCompactTime(connectionStart_) + "." + number;
}
