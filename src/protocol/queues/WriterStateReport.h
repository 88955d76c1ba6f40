// The texts of the writer state report that a waiting client receives as
// numbered lines 199, one per writer: number, description and what the
// writer does ("1 KILNSIM CD-RW 52X free", "2 ... writing 42%").
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "config/Config.h"

class Server;

// The text for one writer. `holder` is the "userID@peer" of the handler that
// holds a reserved writer, or empty when users are not shown.
std::string writerStateLine(int index, const std::string& description, int state, int percent,
                            time_t deadline, const std::string& holder, time_t now);

// The texts for every writer of the configuration's table, from the shared
// writer status records. `holderName` gives "userID@peer" of a handler; it
// is asked only while `showUsers` is on and only for a reserved writer with
// a holder.
std::vector<std::string> writerStateReport(const Config& config,
                                           const std::function<std::string(const Server&)>& holderName,
                                           time_t now = std::time(nullptr));
