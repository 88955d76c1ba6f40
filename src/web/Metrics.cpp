/*
 * Builds a page of figures in the Prometheus text format. text() gathers them at the moment of the
 * call from the configuration, the order totals, the writer records, the waiting orders, the store
 * and the running counters, and appends them to one Exposition. A metric's family() call has to
 * come before its sample() calls, because the output is written strictly in call order. The
 * sources are read one after another, so figures from different sources may be moments apart.
 */
#include "web/Metrics.h"

#include <map>
#include <memory>
#include <optional>

#include "base/Exception.h"
#include "config/Config.h"
#include "protocol/Connections.h"
#include "protocol/SpoolStore.h"
#include "protocol/UploadCounters.h"
#include "protocol/queues/Queue.h"
#include "recording/WriterStatus.h"
#include "store/Store.h"
#include "web/HTTPResponse.h"
#include "web/Status.h"
#include "web/StatusDocument.h"

namespace {

// Append-only text of the page. It does not check that a sample's name matches the family opened
// before it; the caller keeps them together.
class Exposition {
public:
    // Starts a metric with its help and type lines.
    void family(const char* name, const char* type, const char* help) {
        out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    // `labels` must arrive as finished pairs joined by commas, with values already quoted by
    // label(). With writer="1" and the value 3, kiln_queue_length becomes
    // kiln_queue_length{writer="1"} 3; without labels the braces are left out.
    void sample(const char* name, const std::string& labels, int64_t value) {
        out_ += name;
        if (!labels.empty()) out_ += "{" + labels + "}";
        out_ += " " + std::to_string(value) + "\n";
    }
    const std::string& text() const { return out_; }

private:
    std::string out_;
};

// The inner parentheses make a std::string first; name + "=" alone would try to add two pointers.
std::string label(const char* name, std::string_view value) { return name + ("=" + Metrics::labelValue(value)); }

// Writers are indexed from 0 in the code but numbered from 1 on the page, so index 0 gives
// writer="1".
std::string writerLabel(int index) { return label("writer", std::to_string(index + 1)); }

}  // namespace

namespace Metrics {

// Returns the value with its surrounding quotes. A raw quote or line break would end the value or
// the sample early, so a"b is written as "a\"b".
std::string labelValue(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        // Working character by character into a new string keeps the added backslashes from being
        // escaped again.
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out + "\"";
}

std::string text() {
    // The writer count and maxOpenConnections further down are both asked of this one snapshot.
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    Exposition out;

    out.family("kiln_build_info", "gauge", "Program name and version; always 1.");
    out.sample("kiln_build_info",
               label("name", HTTPResponse::serverName) + "," + label("version", HTTPResponse::serverVersion), 1);
    out.family("kiln_start_time_seconds", "gauge", "When the server started, in seconds since the epoch.");
    out.sample("kiln_start_time_seconds", "", Status::startTime());

    Status::OrderTotals totals = Status::orderTotals();
    out.family("kiln_orders_total", "counter",
               "Orders in the order log by kind (S data, A audio, I image, D DVD, C copy) and result (ok, failed).");
    for (const auto& [key, count] : totals.ordersByKind)
        out.sample("kiln_orders_total", label("kind", key.first) + "," + label("result", key.second ? "ok" : "failed"),
                   count);
    out.family("kiln_written_bytes_total", "counter", "Bytes written to discs, from the order log.");
    out.sample("kiln_written_bytes_total", "", totals.bytesEver);

    // The configured number is capped at the number of status records, so at(n) below is not asked
    // for a record past the last one.
    int writers = std::min<int>(config.writerCount, WriterStatus::count);
    std::map<std::string, int64_t> byState;
    // States are entered with 0 beforehand so that one without writers still shows up as a sample
    // instead of disappearing. The loop relies on the states from writerFree to writerReading
    // being consecutive numbers.
    for (int state = writerFree; state <= writerReading; ++state) byState[writerStateName(state)] = 0;
    byState["out of service"] = 0;
    std::vector<WriterHealthFigures> health;
    for (int n = 0; n < writers; ++n) {
        WriterStatus& record = WriterStatus::at(n);
        // Health figures are taken once per writer and reused by the metrics below, so the state
        // count and the out of service gauge rest on the same reading. Entry n belongs to writer
        // n.
        health.push_back(record.health.figures());
        int state = record.state.load();
        ++byState[Status::writerStateWord(state, health.back().outOfService)];
    }
    // One loop per metric, not one per writer, because the format wants the samples of a metric
    // together under its help and type lines.
    out.family("kiln_writer_discs_written_total", "counter", "Discs a writer finished since the server started.");
    for (int n = 0; n < writers; ++n) out.sample("kiln_writer_discs_written_total", writerLabel(n), health[n].written);
    out.family("kiln_writer_discs_failed_total", "counter",
               "Orders that failed on a writer for reasons of the drive or the medium since the server started.");
    for (int n = 0; n < writers; ++n) out.sample("kiln_writer_discs_failed_total", writerLabel(n), health[n].failed);
    out.family("kiln_writer_verify_failures_total", "counter",
               "Discs of a writer that failed their verification since the server started.");
    for (int n = 0; n < writers; ++n)
        out.sample("kiln_writer_verify_failures_total", writerLabel(n), health[n].verifyFailures);
    out.family("kiln_writer_bytes_written_total", "counter", "Bytes a writer wrote since the server started.");
    for (int n = 0; n < writers; ++n)
        out.sample("kiln_writer_bytes_written_total", writerLabel(n), health[n].bytesWritten);
    out.family("kiln_writer_out_of_service", "gauge", "1 while a writer is out of service.");
    for (int n = 0; n < writers; ++n)
        out.sample("kiln_writer_out_of_service", writerLabel(n), health[n].outOfService ? 1 : 0);
    out.family("kiln_writers", "gauge", "Writers by state (a free writer out of service counts as \"out of service\").");
    for (const auto& [state, count] : byState) out.sample("kiln_writers", label("state", state), count);

    // An order can stand in several lines: one with writers 0 and 2 adds one to both lengths but
    // counts once in kiln_orders_waiting. Indexes outside the shown writers are skipped, since
    // they have no slot here.
    std::vector<int64_t> lines(static_cast<size_t>(writers), 0);
    std::vector<WaitingOrder> waiting = Status::waitingOrders();
    for (const WaitingOrder& order : waiting)
        for (int writer : order.writers)
            if (writer >= 0 && writer < writers) ++lines[static_cast<size_t>(writer)];
    out.family("kiln_orders_waiting", "gauge", "Orders waiting for a writer (each once, whatever lines it is in).");
    out.sample("kiln_orders_waiting", "", static_cast<int64_t>(waiting.size()));
    out.family("kiln_queue_length", "gauge", "Orders waiting in a writer's line without a writer yet.");
    for (int n = 0; n < writers; ++n) out.sample("kiln_queue_length", writerLabel(n), lines[static_cast<size_t>(n)]);

    // Stays empty when there is no current store or its status throws an Exception. The spool and
    // project metrics are then left out, not reported as 0, and the rest of the page is still
    // produced.
    std::optional<StoreStatus> store;
    try {
        // The local shared_ptr keeps the store alive while status() runs, even if the current
        // store is replaced meanwhile.
        if (std::shared_ptr<Store> current = SpoolStore::current()) store = current->status();
    } catch (const Exception&) {
    }
    if (store) {
        out.family("kiln_spool_used_bytes", "gauge", "Bytes the spool's projects take.");
        out.sample("kiln_spool_used_bytes", "", store->sizeInKBytes * 1024);
        out.family("kiln_spool_free_bytes", "gauge", "Bytes left in the spool up to maxMBytesInSpoolDir.");
        // The spool can hold more than its limit: with 1200 KB used of 1000 the difference is
        // -200, which is reported as 0 bytes free.
        out.sample("kiln_spool_free_bytes", "", std::max<int64_t>(0, store->maxSizeInKBytes - store->sizeInKBytes) * 1024);
        out.family("kiln_projects", "gauge", "Projects in the spool.");
        out.sample("kiln_projects", "", store->sessionsTotal);
        out.family("kiln_projects_open", "gauge", "Projects open now.");
        out.sample("kiln_projects_open", "", store->openSessions);
    }
    out.family("kiln_connections_open", "gauge", "Command connections now.");
    out.sample("kiln_connections_open", "", Connections::openConnections.load());
    out.family("kiln_connections_max", "gauge", "maxOpenConnections.");
    out.sample("kiln_connections_max", "", config.getActiveInt("maxOpenConnections"));
    out.family("kiln_uploaded_files_total", "counter", "Files and tracks clients uploaded since the server started.");
    out.sample("kiln_uploaded_files_total", "", UploadCounters::files.load());
    out.family("kiln_uploaded_bytes_total", "counter", "Bytes clients uploaded since the server started.");
    out.sample("kiln_uploaded_bytes_total", "", UploadCounters::bytes.load());
    return out.text();
}

}  // namespace Metrics
