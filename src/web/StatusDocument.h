// StatusDocument: the status page's facts for programs ("/status.json"):
// server, connections, writers with their health, the waiting orders of
// every writer's line, the recent orders, the statistics and the spool. The
// values are those the page shows (users only with showUsers); nothing of
// the configuration editor's secrets is in it.
#pragma once

#include <string>

namespace Status {

std::string document();
// The word for a writer state as the document and the event stream name it
// ("free", "reserved", "writing", ...).
std::string stateWord(int state);
// The same for a writer, "out of service" for a free writer out of service.
std::string writerStateWord(int state, bool outOfService);
// When the server started, in seconds since the epoch.
long long startTime();

}  // namespace Status
