/*
 * Builds the JSON text of the server's present state in a single pass. document() takes one
 * configuration snapshot and one set of spool store figures, opens the outer object and hands the
 * same json::Writer to one helper after another, so the order of the calls is the order of the
 * members. Live values come from the writer records, the connection counter and the functions of
 * Status.h. Store figures that cannot be had and writer details that do not apply are written as
 * null under their usual key.
 */
#include "web/StatusDocument.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>

#include "base/Exception.h"
#include "base/JsonText.h"
#include "config/Config.h"
#include "config/Settings.h"
#include "protocol/Connections.h"
#include "protocol/Server.h"
#include "protocol/SpoolStore.h"
#include "protocol/queues/Queue.h"
#include "recording/WriterStatus.h"
#include "store/Store.h"
#include "web/HTTPResponse.h"
#include "web/Status.h"

namespace {

const long long serverStart = static_cast<long long>(std::time(nullptr));

// Empty when there is no current store or when asking it throws an Exception: the document then
// goes out with nulls for the store instead of failing as a whole. The shared pointer keeps the
// store alive until status() has returned.
std::optional<StoreStatus> storeFigures() {
    try {
        if (std::shared_ptr<Store> store = SpoolStore::current()) return store->status();
    } catch (const Exception&) {
    }
    return std::nullopt;
}

// A figure of the spool store, or null while the store cannot be had (the
// page shows "?").
void figure(json::Writer& out, const char* name, const std::optional<StoreStatus>& store, int64_t value) {
    out.key(name);
    if (store)
        out.value(value);
    else
        out.null();
}

// Null for a state that is not listed, such as free or reserved; writeWriters() then writes the
// step as null.
const char* stepText(int state) {
    switch (state) {
    case writerBlanking: return "blanking CD-RW (cdrecord)";
    case writerCreatingImage: return "creating image (mkisofs)";
    case writerWriting: return "writing (cdrecord)";
    case writerFixating: return "fixating (cdrecord)";
    case writerVerifying: return "verifying";
    case writerReading: return "reading";
    default: return nullptr;
    }
}

void writeServer(json::Writer& out, const Config& config) {
    Config::ErrorState error = config.error();
    out.key("server").beginObject();
    out.key("name").value(std::string(HTTPResponse::serverName));
    out.key("version").value(std::string(HTTPResponse::serverVersion));
    out.key("startTime").value(static_cast<int64_t>(Status::startTime()));
    out.key("simulation").value(config.getActiveBoolean(ConfigKey::simulation));
    out.key("configurationError");
    if (error.text.empty()) {
        out.null();
    } else {
        out.beginObject().key("text").value(error.text).key("help").value(error.help);
        out.key("level").value(error.level).endObject();
    }
    out.endObject();
}

void writeConnections(json::Writer& out, const Config& config, const std::optional<StoreStatus>& store) {
    out.key("connections").beginObject();
    out.key("open").value(Connections::openConnections.load());
    out.key("max").value(config.getActiveInt("maxOpenConnections"));
    // The arguments are evaluated before figure() looks at `store`, so the empty case needs its
    // own 0 here; figure() drops it and writes null.
    figure(out, "projectsOpen", store, store ? store->openSessions : 0);
    out.key("projectsMax").value(config.getActiveInt("maxOpenSessions"));
    out.endObject();
}

// `health` is the copy that also gave writeWriters() its outOfService flag, so the two agree.
// Without a failure text lastFailure is null and the time is left out with it.
void writeHealth(json::Writer& out, const WriterHealthFigures& health) {
    out.key("health").beginObject();
    out.key("written").value(health.written);
    out.key("failed").value(health.failed);
    out.key("verifyFailures").value(health.verifyFailures);
    out.key("failuresInARow").value(health.failuresInARow);
    out.key("lastFailure");
    if (health.lastFailure.empty()) {
        out.null();
    } else {
        out.beginObject().key("message").value(health.lastFailure);
        out.key("time").value(static_cast<int64_t>(health.lastFailureTime)).endObject();
    }
    out.key("speedReached100").value(health.reachedSpeed100);
    out.key("speedAsked100").value(health.askedSpeed100);
    out.endObject();
}

void writeWriters(json::Writer& out, const Config& config) {
    bool showUsers = config.getActiveBoolean("showUsers");
    time_t now = std::time(nullptr);
    out.key("writers").beginArray();
    for (int n = 0; n < config.writerCount && n < WriterStatus::count; ++n) {
        const WriterRecord& writer = config.writers[static_cast<size_t>(n)];
        WriterStatus& record = WriterStatus::at(n);
        // Read once: the state word, `working`, the step and the reservation all follow from this
        // one value, though the recording may move on meanwhile. Percent, holder and deadline are
        // read later and can already belong to the next state.
        int state = record.state.load();
        WriterHealthFigures health = record.health.figures();
        out.beginObject();
        out.key("index").value(n + 1);
        out.key("name").value(writer.description);
        out.key("media").value(writer.mediaList);
        out.key("state").value(Status::writerStateWord(state, health.outOfService));
        out.key("outOfService").value(health.outOfService);
        out.key("outOfServiceReason");
        if (health.outOfService)
            out.value(health.outOfServiceReason);
        else
            out.null();
        // Done, and left as the page's Left column shows it.
        bool working = state != writerFree && state != writerReserved;
        // A value outside 0 to 100 is cut to the range, so percent and percentLeft add up to 100:
        // 130 becomes 100 with 0 left.
        int percent = std::clamp(record.percent.load(), 0, 100);
        out.key("percent");
        if (working)
            out.value(percent);
        else
            out.null();
        out.key("percentLeft");
        if (working)
            out.value(100 - percent);
        else
            out.null();
        out.key("step");
        if (const char* step = stepText(state))
            out.value(step);
        else
            out.null();
        // Null has three causes the reader cannot tell apart: the writer is free, showUsers is
        // off, or no holder is entered.
        out.key("reservedBy");
        Server* holder = record.holder.load();
        if (state != writerFree && showUsers && holder != nullptr)
            out.value(holder->userID());
        else
            out.null();
        out.key("timeLeft");
        if (state == writerReserved)
            out.value(Status::timeLeft(record.deadline.load(), now));
        else
            out.null();
        std::string medium = state == writerFree ? std::string() : record.loadedMedium();
        out.key("medium");
        if (medium.empty())
            out.null();
        else
            out.value(medium);
        writeHealth(out, health);
        out.endObject();
    }
    out.endArray();
}

// Writes one order for either list of writeQueues(), and `position` means what the caller passes:
// the order's best place or its rank at one writer. Writers are counted from 0 inside the server
// and from 1 in the document.
void writeWaiting(json::Writer& out, const WaitingOrder& order, bool showUsers, int position) {
    out.beginObject();
    out.key("position").value(position);
    out.key("user").value(showUsers ? order.user : std::string("anonymous"));
    out.key("medium").value(order.medium);
    out.key("copies").value(order.copies);
    out.key("since").value(static_cast<int64_t>(order.since));
    out.key("writers").beginArray();
    for (int writer : order.writers) out.value(writer + 1);
    out.endArray();
    out.endObject();
}

// Both lists come from one snapshot of the waiting orders, so they cannot contradict each other.
// An order that may go to several writers is once in "waiting" and once in the line of each of
// them.
void writeQueues(json::Writer& out, const Config& config) {
    bool showUsers = config.getActiveBoolean("showUsers");
    std::vector<WaitingOrder> waiting = Status::waitingOrders();
    // The page's list: every waiting order once, by its best place.
    out.key("waiting").beginArray();
    for (const WaitingOrder& order : waiting) writeWaiting(out, order, showUsers, order.position);
    out.endArray();
    // Each writer's own line.
    int writers = std::min<int>(config.writerCount, WriterStatus::count);
    out.key("queues").beginArray();
    for (int n = 0; n < writers; ++n) {
        std::vector<std::pair<int, const WaitingOrder*>> line;
        for (const WaitingOrder& order : waiting) {
            // `writers` and `ranks` run in parallel, and the shorter one ends the loop. With
            // writers {0, 2} and ranks {1, 3} the order takes position 1 in the line of writer 1
            // and position 3 in that of writer 3.
            for (size_t k = 0; k < order.writers.size() && k < order.ranks.size(); ++k)
                if (order.writers[k] == n) line.emplace_back(order.ranks[k], &order);
        }
        // Stable, so orders of equal rank keep the sequence of the snapshot.
        std::stable_sort(line.begin(), line.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        out.beginObject().key("writer").value(n + 1).key("waiting").beginArray();
        for (const auto& [rank, order] : line) writeWaiting(out, *order, showUsers, rank);
        out.endArray().endObject();
    }
    out.endArray();
}

void writeHistory(json::Writer& out, const Config& config) {
    bool showUsers = config.getActiveBoolean("showUsers");
    bool projectInfo = config.getActiveBoolean("askForProjectInfo");
    out.key("history").beginArray();
    for (const Status::NumberedOrder& entry : Status::recentOrders()) {
        const Status::OrderRecord& order = entry.order;
        out.beginObject();
        out.key("number").value(entry.number);
        out.key("date").value(order.date);
        out.key("time").value(order.time);
        out.key("user").value(showUsers ? order.user : std::string("anonymous"));
        out.key("kilobytes").value(order.kilobytes);
        out.key("kind").value(order.kind);
        out.key("result").value(order.result);
        // Without askForProjectInfo the four keys are missing altogether rather than null. `names`
        // must keep the order of OrderRecord::info.
        if (projectInfo) {
            static const char* const names[] = {"initiator", "addressee", "project", "contents"};
            for (size_t i = 0; i < 4; ++i) out.key(names[i]).value(order.info[i]);
        }
        out.endObject();
    }
    out.endArray();
    Status::OrderTotals totals = Status::orderTotals();
    out.key("statistics").beginObject();
    out.key("ordersSinceStart").value(totals.ordersSinceStart);
    out.key("ordersTotal").value(totals.ordersEver);
    out.key("gigabytesSinceStart").value(totals.gigabytesSinceStart);
    out.key("gigabytesTotal").value(totals.gigabytesEver);
    out.endObject();
}

void writeSpool(json::Writer& out, const Config& config, const std::optional<StoreStatus>& store) {
    out.key("spool").beginObject();
    figure(out, "projects", store, store ? store->sessionsTotal : 0);
    out.key("megabytesPerProject").value(static_cast<int64_t>(config.maxMBytesPerSession));
    // Whole megabytes, rounded down: 1536 KB is shown as 1.
    figure(out, "usedMegabytes", store, store ? store->sizeInKBytes / 1024 : 0);
    figure(out, "maxMegabytes", store, store ? store->maxSizeInKBytes / 1024 : 0);
    out.endObject();
}

}  // namespace

namespace Status {

long long startTime() { return serverStart; }

std::string stateWord(int state) {
    std::string name = writerStateName(state);
    return name.empty() ? std::string("unknown") : name;
}

// Only a free writer is given as out of service; one still at work keeps the word for its state,
// and the outOfService member tells the rest.
std::string writerStateWord(int state, bool outOfService) {
    return outOfService && state == writerFree ? std::string("out of service") : stateWord(state);
}

std::string document() {
    // Held to the end of the function, since `config` refers into it. One snapshot for all blocks
    // keeps them on the same settings even when a reload happens meanwhile.
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    std::optional<StoreStatus> store = storeFigures();
    json::Writer out;
    out.beginObject();
    writeServer(out, config);
    writeConnections(out, config, store);
    writeWriters(out, config);
    writeQueues(out, config);
    writeHistory(out, config);
    writeSpool(out, config, store);
    out.endObject();
    return out.text() + "\n";
}

}  // namespace Status
