// Helpers shared by the order commands and their steps: the progress sink
// through which the tool drivers report to a connection and its writer, and
// small queries on tracks, media and writers.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/WriterRecord.h"
#include "recording/drivers/ProgressSink.h"

class Server;
class WriterQueues;
class WriterStatus;

namespace orders {

// Hints and tool lines go to the client (the handler sends them only from
// its own thread and only while the client is connected); states and
// percentages go into the writer's status record, which the status pages
// and other clients' state reports read.
class OrderSink : public ProgressSink {
public:
    OrderSink(Server& server, WriterStatus* writer);
    void hint(const std::string& text) override;
    void toolLine(std::string_view tag, const std::string& line) override;
    void writerState(int state) override;
    void percentDone(int percent) override;
    void fifoFill(int percent) override;
    void startTime(time_t when) override;
    bool cancelRequested() override;

private:
    Server& server_;
    WriterStatus* writer_;  // borrowed; none when the step holds no writer
};

// The copies of one "burnSession" wait in the writer queues under order
// numbers of their own, from this offset on.
constexpr int32_t copyOrderOffset = 1000000000;
inline bool isCopyOrder(int32_t order) { return order >= copyOrderOffset; }

// "DVD-R", "DVD-RW", "DVD+R" or "DVD+RW".
bool isDVDType(const std::string& medium);
// A copy of the writer table entry; an index outside the table throws.
WriterRecord writerRecord(int index);
// gracetime, only when its active value differs from its default.
std::optional<int> gracetime();
// The process-wide writer queues. The server set-up makes them after each
// configuration load; until it has, they are made here from the current
// writer table, so that an order never finds no queues at all.
std::shared_ptr<WriterQueues> writerQueues();
// The words of a setting made of arguments separated by blanks or tabs.
std::vector<std::string> settingWords(const std::string& value);

}  // namespace orders
