// "checkDisc N": the disc in writer N read against the MANIFEST.sha256 on
// it. The order waits in that writer's line like any other, holds the
// writer while it reads, and answers with the check's summary; every file
// that is missing, changed or unreadable comes before as a "CHECK" line.
#include <string>

#include "base/Exception.h"
#include "base/Log.h"
#include "config/Config.h"
#include "protocol/OrderSupport.h"
#include "protocol/Server.h"
#include "protocol/queues/Queue.h"
#include "recording/WriterStatus.h"
#include "recording/drivers/ToolSetup.h"
#include "recording/drivers/Verify.h"

using namespace orders;

namespace {

// The writer number as the server shows it (from 1); 0 when the word is none.
int writerNumber(const std::string& word) {
    if (word.empty() || word.size() > 3) return 0;
    int number = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return 0;
        number = number * 10 + (c - '0');
    }
    return number;
}

}  // namespace

void Server::cmdCheckDisc(const Words& w) {
    const int number = writerNumber(w.word[1]);
    if (number < 1 || number > Config::current()->writerCount) throw Exception("checkDisc <writer number>");
    std::shared_ptr<WriterQueues> queues = writerQueues();
    const int32_t order = connectionNumber_;
    int writer = -1;
    DiscCheckOutcome outcome;
    try {
        queues->enqueueAt(order, number - 1, userID_);
        reserveDevice(order);
        writer = WriterStatus::heldByCurrentThread();
        if (noDisc(false)) throw Exception("no disc in writer " + std::to_string(number));
        WriterStatus& status = WriterStatus::at(writer);
        status.percent.store(0);
        status.state.store(writerReading);
        infoText("HINT", "checking disc");
        OrderSink sink(*this, &status);
        outcome = runDiscCheck(toolSetup("verify", true), writerRecord(writer).rawDevice, sink);
        if (outcome.cancelled) throw Exception("disc check cancelled");
    } catch (const std::exception& e) {
        Log::write(3, "checkDisc " + std::to_string(number) + ": " + e.what());
        if (writer >= 0) WriterStatus::at(writer).release();
        queues->remove(order);
        throw;
    }
    WriterStatus::at(writer).release();
    queues->remove(order);
    Log::write(3, "checkDisc " + std::to_string(number) + ": " + outcome.summary);
    okText(outcome.summary);
}
