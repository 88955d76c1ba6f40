// ServerChoice: kiln with several servers. Each server's status document
// tells whether it has a free writer for the order's medium and how long
// its line for that medium is; the order goes to the first server with a
// free writer, else to the one with the shortest line.
#pragma once

#include "Client.h"

#include <optional>
#include <string>
#include <vector>

#include "base/JsonValue.h"

namespace kiln {

// "a:12411,b,c:12412" (blanks around the commas allowed); false when an
// entry is malformed or the list is empty.
bool parseServerList(const std::string& text, std::vector<ServerAddress>& servers);

struct ServerLoad {
    bool reachable = false;
    bool freeWriter = false;  // a writer for the medium, in service and free
    int line = -1;            // orders ahead at its least busy writer for the medium; -1: no writer for it
};

// What a status document says for an order on `medium`.
ServerLoad loadFor(const json::Value& document, const std::string& medium);

// The index of the server to send the order to; none when no reachable
// server has a writer for the medium.
std::optional<size_t> chooseServer(const std::vector<ServerLoad>& loads);

// The load of each server, read from its status document (unreachable
// servers and unreadable documents count as not reachable).
std::vector<ServerLoad> readLoads(const std::vector<ServerAddress>& servers, const std::string& medium);

}  // namespace kiln
