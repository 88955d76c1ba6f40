/*
 * Feeds the result of an order into the health record of its writer. When recordFailure() returns
 * true for a failure, the writer is reported in the log, its waiting orders are moved through
 * WriterQueues, and a mail goes out if an address is configured.
 */
#include "protocol/WriterService.h"

#include <memory>

#include "base/Log.h"
#include "config/Config.h"
#include "protocol/AccountMail.h"
#include "protocol/queues/Queue.h"
#include "recording/WriterStatus.h"

void noteWriterOutcome(const WriterOutcome& outcome) {
    if (outcome.writer < 0 || outcome.writer >= WriterStatus::count) return;
    WriterStatus& record = WriterStatus::at(outcome.writer);
    if (outcome.result == "OK") {
        record.health.recordSuccess(outcome.bytes, outcome.seconds, outcome.askedSpeed, outcome.dvd, outcome.final);
        return;
    }
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    int32_t limit = config.getActiveInt("outOfServiceFailures");
    if (!record.health.recordFailure(record.state.load(), outcome.result, limit)) return;

    std::string line = "writer " + std::to_string(outcome.writer + 1) + " out of service: " +
                       record.health.figures().outOfServiceReason;
    Log::write(1, line);
    // Without installed queues there are no orders to move, and the mail is still sent. The queues
    // take the index from 0; the message shows it plus 1.
    if (std::shared_ptr<WriterQueues> queues = WriterQueues::current()) queues->takeOutOfService(outcome.writer);
    if (config.eMailOnError && !config.eMailOnError->empty()) sendErrorMail(*config.eMailOnError, line + "\n");
}

void noteWriterVerified(int writer) {
    if (writer >= 0 && writer < WriterStatus::count) WriterStatus::at(writer).health.recordVerified();
}
