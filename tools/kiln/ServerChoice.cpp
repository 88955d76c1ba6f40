/*
 * Picks the server for an order from the status documents of several servers. parseServerList
 * yields the addresses, readLoads fetches each document and has loadFor reduce it to a ServerLoad,
 * and chooseServer compares these loads. The loads keep the order of the addresses, so the index
 * chosen is also the index of the server.
 */
#include "ServerChoice.h"

#include "StatusPage.h"
#include "base/Exception.h"

namespace kiln {

// The result goes into a local list first, so servers is left untouched when any entry is bad. An
// empty text or "a,,b" yields an empty part and therefore false.
bool parseServerList(const std::string& text, std::vector<ServerAddress>& servers) {
    std::vector<ServerAddress> parsed;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t first = part.find_first_not_of(" \t");
        size_t last = part.find_last_not_of(" \t");
        part = first == std::string::npos ? std::string() : part.substr(first, last - first + 1);
        ServerAddress address;
        if (part.empty() || !parseServerAddress(part, address)) return false;
        parsed.push_back(address);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    servers = std::move(parsed);
    return true;
}

namespace {

// Compares whole items of the comma-separated list, so that "DVD-R" is not found in "DVD-RW" as a
// plain substring search would.
bool writes(const std::string& media, const std::string& medium) {
    size_t start = 0;
    for (;;) {
        size_t comma = media.find(',', start);
        std::string item = media.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t first = item.find_first_not_of(' ');
        if (first != std::string::npos && item.substr(first) == medium) return true;
        if (comma == std::string::npos) return false;
        start = comma + 1;
    }
}

}  // namespace

ServerLoad loadFor(const json::Value& document, const std::string& medium) {
    ServerLoad load;
    const json::Value* writers = document.get("writers");
    const json::Value* queues = document.get("queues");
    if (writers == nullptr || writers->kind != json::Value::Kind::Array) return load;
    load.reachable = true;
    for (size_t i = 0; i < writers->items.size(); ++i) {
        const json::Value& writer = writers->items[i];
        const json::Value* media = writer.get("media");
        const json::Value* out = writer.get("outOfService");
        if (media == nullptr || !writes(media->stringOr(""), medium)) continue;
        if (out != nullptr && out->flag) continue;
        bool free = writer.get("state") != nullptr && writer.get("state")->stringOr("") == "free";
        int waiting = 0;
        // Queues belong to writers by position: queues[i] is the line of writers[i]. A missing
        // queue counts as nobody waiting.
        if (queues != nullptr && i < queues->items.size()) {
            const json::Value* list = queues->items[i].get("waiting");
            if (list != nullptr) waiting = static_cast<int>(list->items.size());
        }
        // The order a busy writer is working on counts as one ahead: busy with two waiting gives
        // 3, free with two waiting gives 2.
        int ahead = waiting + (free ? 0 : 1);
        if (free && waiting == 0) load.freeWriter = true;
        if (load.line < 0 || ahead < load.line) load.line = ahead;
    }
    return load;
}

std::optional<size_t> chooseServer(const std::vector<ServerLoad>& loads) {
    std::optional<size_t> best;
    for (size_t i = 0; i < loads.size(); ++i) {
        const ServerLoad& load = loads[i];
        if (!load.reachable || load.line < 0) continue;
        if (load.freeWriter) return i;
        // The strict comparison keeps the earlier server when two lines are equally long.
        if (!best || load.line < loads[*best].line) best = i;
    }
    return best;
}

std::vector<ServerLoad> readLoads(const std::vector<ServerAddress>& servers, const std::string& medium) {
    std::vector<ServerLoad> loads;
    for (const ServerAddress& server : servers) {
        ServerLoad load;
        try {
            std::optional<json::Value> document = json::parse(fetchStatusDocument(server));
            if (document) load = loadFor(*document, medium);
        } catch (const Exception&) {
            // A server that does not answer takes no order.
        }
        // Pushed even after a failure, with reachable still false; skipping it would shift the
        // indices against servers.
        loads.push_back(load);
    }
    return loads;
}

}  // namespace kiln
