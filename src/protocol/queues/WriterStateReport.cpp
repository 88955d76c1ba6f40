/*
 * Turns the shared writer status records into one line of text per writer. The report walks the
 * table by index and hands the loaded values to writerStateLine, which does the wording and reads
 * no shared state. The state is loaded once per writer, so the holder lookup and the text go by
 * the same value.
 */
#include "protocol/queues/WriterStateReport.h"

#include <algorithm>
#include <cstdio>

#include "recording/WriterStatus.h"

std::string writerStateLine(int index, const std::string& description, int state, int percent,
                            time_t deadline, const std::string& holder, time_t now) {
    std::string text = std::to_string(index + 1) + " " + description + " ";
    if (state == writerFree) return text + "free";
    if (state == writerReserved) {
        text += "reserved";
        if (!holder.empty()) text += " by " + holder;
        // A deadline that has passed counts as 0 seconds left and shows 00:00:00. With 3725
        // seconds left the parts are 3725 / 3600 = 1, 62 % 60 = 2 and 3725 % 60 = 5, shown as
        // 01:02:05.
        long long left = std::max<long long>(0, static_cast<long long>(deadline) - static_cast<long long>(now));
        char clock[64];
        std::snprintf(clock, sizeof clock, " %02lld:%02lld:%02lld", left / 3600, left / 60 % 60, left % 60);
        return text + clock;
    }
    // An unknown state shows its percentage after a blank of its own.
    return text + writerStateName(state) + " " + std::to_string(percent) + "%";
}

std::vector<std::string> writerStateReport(const Config& config,
                                           const std::function<std::string(const Server&)>& holderName,
                                           time_t now) {
    bool showUsers = config.getActiveBoolean("showUsers");
    std::vector<std::string> lines;
    // Keeps the index within the status records even when the configuration counts more writers; a
    // negative count gives an empty report.
    int count = std::clamp<int>(config.writerCount, 0, WriterStatus::count);
    for (int i = 0; i < count; ++i) {
        WriterStatus& status = WriterStatus::at(i);
        int state = status.state.load();
        std::string holder;
        Server* handler = status.holder.load();
        if (state == writerReserved && showUsers && handler != nullptr && holderName) holder = holderName(*handler);
        lines.push_back(writerStateLine(i, config.writers[static_cast<size_t>(i)].description, state,
                                        status.percent.load(), status.deadline.load(), holder, now));
    }
    return lines;
}
