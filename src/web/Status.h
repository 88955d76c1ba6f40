// Status: the blocks of the status page ("/status.html"), the history of
// recent orders that feeds them, the about page, and the status port.
//
// The history is read from the order log ("sessions" in logDir): at start
// everything in it counts as "before start"; orders that the connection
// threads append later are picked up the next time a status page is built,
// so the recording code never has to know about the web pages.
//
// Thread safety: `historyMutex` guards the ring, its counters and the read
// position in the order log; the blocks read the writer status records and
// the spool store's figures (SpoolStore) without their locks (display only).
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Thread.h"
#include "protocol/queues/Queue.h"

class Config;

namespace Status {

// Loads the history from the order log and starts the status port thread
// when statusPortNo is not 0.
void init();
// Loads the history only (also used by tests): the order log's lines count
// as orders before start.
void loadHistory(const std::string& orderLog);

// One order of the history, as the order log records it.
struct OrderRecord {
    std::string date;  // as logged ("20261221")
    std::string time;
    std::string user;
    int64_t kilobytes = 0;
    std::string result;
    std::string info[4];  // initiator, addressee, project, contents (may be empty)
    std::string kind;     // the order log's kind letter ("S", "A", ...); empty when not logged
};

// Reads one line of the order log. The user ID may hold blanks and tabs;
// false for a line that is no order (no byte count where one belongs).
bool parseOrderLogLine(std::string_view line, OrderRecord& order);

// One order. Called for every new line of the order log.
void addHistory(const std::string& date, const std::string& time, const std::string& user, int64_t kilobytes,
                const std::string& result, const std::string info[4]);
// Picks up the order-log lines added since the last look.
void refreshHistory();
// Forgets every order and stops following the order log (tests).
void resetHistory();

// One order of the history with the number the page gives it.
struct NumberedOrder {
    int32_t number = 0;
    OrderRecord order;
};
// The newest first, at most historyLength.
std::vector<NumberedOrder> recentOrders();

struct OrderTotals {
    int64_t ordersSinceStart = 0;
    int64_t ordersEver = 0;  // good orders, as the statistics block counts them
    int64_t gigabytesSinceStart = 0;
    int64_t gigabytesEver = 0;
    std::map<std::pair<std::string, bool>, int64_t> ordersByKind;  // (kind, OK) -> every order in the log
    int64_t bytesEver = 0;
};
OrderTotals orderTotals();

std::string connectsBlock();
// The history rows with their dates in the usual form of `language`.
std::string historyBlock(const std::string& language = "en");
std::string statisticsBlock();
std::string storeBlock();
std::string writersBlock();
// The orders waiting in line (a snapshot of the writer queues), and their
// rows for the status page.
std::vector<WaitingOrder> waitingOrders();
std::string queueBlock(const std::vector<WaitingOrder>& waiting, const std::string& language = "en");
std::string aboutPage();

// Time left of a reservation as "%02d:%02d:%02d" (00:00:00 once over).
std::string timeLeft(time_t deadline, time_t now);

}  // namespace Status

// Serves the status port: every request is sent on to the status page of
// the main port. Each connection is served on a thread of its own, within
// the main port's bounds (connections per address, the header's time).
class StatusServer : public Thread {
public:
    explicit StatusServer(int port) : port_(port) {}
    void run() override;

private:
    int port_;
};
