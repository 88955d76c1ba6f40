/*
 * Keeps the latest orders and running totals in memory and renders them as HTML table rows,
 * together with the state of the writers, the spool store and the waiting orders. Orders arrive by
 * a direct call or from lines appended to the order log; both ways end in one ring buffer behind
 * one mutex. Functions that report history figures first catch up with the log under that mutex. A
 * listener thread serves the optional status port, gives each admitted connection a thread of its
 * own, answers the service paths there and redirects other requests to the main port.
 */
#include "web/Status.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/PrintWriter.h"
#include "base/ServerSocket.h"
#include "base/Socket.h"
#include "config/Config.h"
#include "config/HtmlText.h"
#include "config/Settings.h"
#include "protocol/Connections.h"
#include "protocol/OrderLog.h"
#include "protocol/PeerSlots.h"
#include "protocol/Server.h"
#include "protocol/SpoolStore.h"
#include "protocol/queues/Queue.h"
#include "store/Store.h"
#include "recording/WriterStatus.h"
#include "web/ByteSource.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/ServiceEndpoints.h"
#include "web/LocalDates.h"

namespace {

// The i18n elements go out as they stand; nothing here replaces them with texts or colours.
constexpr const char* cellStart = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
constexpr const char* cellEnd = "</td>";
// The attribute value alone, with its quotes, for cells that need further attributes such as align
// or colspan.
constexpr const char* cellColour = "\"<i18n>colorTableCellBackground</i18n>\"";
constexpr int ringSize = 100;
constexpr size_t maxOrderLogLine = 4095;

// Takes finished HTML and escapes nothing, so callers must pass outside text through escapeHtml
// first.
std::string cell(const std::string& content) { return cellStart + content + cellEnd; }

// One finished order as the history keeps it; the row is made when a page
// is built, so that every row follows the settings of that moment.
struct HistoryEntry {
    // Running number of the order, not its place in the ring, so it keeps rising after old rows
    // are overwritten.
    int32_t number = 0;
    Status::OrderRecord order;
};

// The ring fills from row 0. Once filled reaches ringSize, start goes up by one per order and is
// brought into range only by the modulo where a row is picked. With filled 100 and start 3, the
// next order goes to row (100 + 3) % 100 = 3, which holds the oldest one.
struct History {
    HistoryEntry rows[ringSize];
    int32_t filled = 0;
    int32_t start = 0;
    int32_t numbered = 0;
    // These four totals count successful orders only. Loading a log first counts into the two
    // "since start" figures and then moves them to the "before start" pair.
    int64_t ordersSinceStart = 0;
    int64_t megabytesSinceStart = 0;
    int64_t ordersBeforeStart = 0;
    int64_t megabytesBeforeStart = 0;
    std::string orderLog;  // the file being followed
    // Points just behind the last complete line that was read, never into the middle of a line.
    long long readOffset = 0;
    bool loaded = false;   // the order log has been read once
    std::map<std::pair<std::string, bool>, int64_t> ordersByKind;  // (kind, OK) -> orders, for the metrics
    // Includes failed orders, unlike the megabyte totals.
    int64_t bytesEver = 0;
};

// Not recursive: the public functions lock it themselves, so code that already holds it must use
// the functions ending in Locked.
std::mutex historyMutex;  // guards history
History history;

// The caller holds historyMutex. A result counts as good when "OK" occurs anywhere in it; a failed
// order still gets a row, a count under its kind and its bytes, but is left out of the order and
// megabyte totals.
void addLocked(Status::OrderRecord order) {
    bool good = order.result.find("OK") != std::string::npos;
    if (good) {
        ++history.ordersSinceStart;
        // Each order is cut to whole megabytes before it is added: 2047 KB adds 1, and 1000 KB
        // adds nothing.
        history.megabytesSinceStart += order.kilobytes / 1024;
    }
    // Has to come before the move below, which empties the record. Orders without a kind, such as
    // those from addHistory, are gathered under "?".
    ++history.ordersByKind[{order.kind.empty() ? std::string("?") : order.kind, good}];
    history.bytesEver += order.kilobytes * 1024;
    // While the ring is filling, start is 0 and this is the next unused row; afterwards it is the
    // oldest row, which is overwritten.
    HistoryEntry& entry = history.rows[(history.filled + history.start) % ringSize];
    entry.number = ++history.numbered;
    entry.order = std::move(order);
    if (history.filled < ringSize)
        ++history.filled;
    else
        ++history.start;
}

// Builds the cells without the surrounding row tags. The number of cells depends on projectInfo,
// so it must be the same value the caller used for the table head.
std::string rowText(const HistoryEntry& entry, bool showUsers, bool projectInfo, const std::string& language) {
    const Status::OrderRecord& order = entry.order;
    std::string row = cell(std::to_string(entry.number)) + cell(escapeHtml(localDateOfLog(order.date, language))) +
                      cell(escapeHtml(order.time));
    row += std::string("<td align=\"center\" bgcolor=") + cellColour + ">" +
           (showUsers ? escapeHtml(order.user) : std::string("<i18n>anonymous</i18n>")) + cellEnd;
    // Sizes up to and including 1024 KB stay in KB; above that the megabytes are cut, so 1025 KB
    // shows as "1 MB" and 2047 KB does too.
    row += std::string("<td align=\"right\" bgcolor=") + cellColour + " nowrap=\"nowrap\">" +
           (order.kilobytes <= 1024 ? std::to_string(order.kilobytes) + " KB"
                                    : std::to_string(order.kilobytes / 1024) + " MB") +
           cellEnd;
    row += cell(escapeHtml(order.result));
    // Orders recorded while project texts were not asked for get empty
    // cells, so that the table keeps one column count.
    if (projectInfo) {
        for (int i = 0; i < 4; ++i) row += cell(escapeHtml(order.info[i]));
    }
    return row;
}

// Blanks separate the fields of the order log, so texts in it carry underscores instead. An
// underscore that belonged to the text also comes back as a blank.
std::string underscoresToBlanks(std::string text) {
    for (char& c : text) {
        if (c == '_') c = ' ';
    }
    return text;
}

// Accepts digits only, so a sign or an empty text fails. The length is not limited, so a number
// may still be too large to convert.
bool isDecimal(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "%02d:%02d:%02d" as the order log writes its two spans (hours may be more
// than two digits).
bool isSpan(std::string_view text) {
    // The size test comes before the indexed access and keeps it in range. "100:00:05" has its
    // colon at 3 and a length of 3 + 6 = 9. Only digits are asked for, so minutes above 59 pass as
    // well.
    size_t colon = text.find(':');
    return colon != std::string_view::npos && colon >= 2 && text.size() == colon + 6 &&
           isDecimal(text.substr(0, colon)) && text[colon + 3] == ':' && isDecimal(text.substr(colon + 1, 2)) &&
           isDecimal(text.substr(colon + 4, 2));
}

// Declared ahead because followLocked and loadLocked call each other. The recursion ends because
// loadLocked sets the path and the loaded flag before it calls back.
void loadLocked(const std::string& orderLog);

// Reads the complete lines added to the order log since the last look.
// Without Status::init the first look loads the log as it stands.
void followLocked() {
    // An empty path has two meanings: nothing was loaded yet, or, with loaded set, no log is to be
    // followed.
    if (history.orderLog.empty()) {
        if (history.loaded) return;
        try {
            loadLocked(joinPath(Config::current()->getActiveValue(ConfigKey::logDir), "sessions"));
        } catch (const Exception&) {
            // Stops further attempts, so that a failing configuration value is not asked for again
            // on every look.
            history.loaded = true;
        }
        return;
    }
    // A log that cannot be opened leaves figures and offset as they are, and the next look tries
    // again. The "e" keeps the descriptor from being passed on to programs the server starts.
    FILE* file = std::fopen(history.orderLog.c_str(), "re");
    if (file == nullptr) return;
    // A file shorter than the offset was cut or replaced, so reading begins again at its top; rows
    // and totals already held are kept.
    if (std::fseek(file, 0, SEEK_END) == 0 && std::ftell(file) < history.readOffset) history.readOffset = 0;
    std::fseek(file, history.readOffset, SEEK_SET);
    std::string line;
    for (int c = std::getc(file); c != EOF; c = std::getc(file)) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        // Moved on before the line is parsed, so a bad line is skipped for good instead of being
        // met at every look. A last line without its line end does not get here: the offset stays
        // at its beginning and the whole line is read next time.
        history.readOffset = std::ftell(file);
        try {
            Status::OrderRecord order;
            if (Status::parseOrderLogLine(line, order)) addLocked(std::move(order));
        } catch (const Exception& e) {
            Log::write(1, "Status: " + e.message());
        }
        line.clear();
    }
    std::fclose(file);
}

// The spool store's figures; none while no store can be had (for example
// while the spool directory is missing).
std::optional<StoreStatus> probeStore() {
    // A null store and an exception both end as "no figures", so a page can still be built without
    // the store.
    try {
        std::shared_ptr<Store> store = SpoolStore::current();
        if (store) return store->status();
    } catch (const Exception&) {
    }
    return std::nullopt;
}

// The value argument is evaluated even when status is empty, which is why callers pass "store ?
// ... : 0" and do not read the field directly.
template <typename T>
std::string orUnknown(const std::optional<StoreStatus>& status, T value) {
    return status ? std::to_string(value) : std::string("?");
}

std::string reservedBy(const WriterStatus& record, bool showUsers) {
    std::string text = "<i18n>reserved</i18n>";
    // Loaded once, so that the null test and the use see the same pointer even if the record
    // changes in between.
    Server* holder = record.holder.load();
    if (showUsers && holder != nullptr) text += " <i18n>by</i18n> " + escapeHtml(holder->holderName());
    return text;
}

// Reserved has no case here because writersBlock words it itself; it and unknown states give an
// empty text.
std::string stateText(int state) {
    switch (state) {
    case writerFree: return "<i18n>free</i18n>";
    case writerBlanking: return "<i18n>blanking CD-RW</i18n> (cdrecord)";
    case writerCreatingImage: return "<i18n>creating image</i18n> (mkisofs)";
    case writerWriting: return "<i18n>writing</i18n> (cdrecord)";
    case writerFixating: return "<i18n>fixating</i18n> (cdrecord)";
    case writerVerifying: return "<i18n>verifying</i18n>";
    case writerReading: return "<i18n>reading</i18n>";
    default: return {};
    }
}

struct ToolRow {
    const char* name;
    // A pointer to a string member of the configuration, so the table can be constant while the
    // version is read from the snapshot at hand.
    std::string ConfigFields::*version;
    const char* home;
};

const ToolRow toolRows[] = {
    {"cdrdao", &ConfigFields::cdrdaoVersion, "https://packages.debian.org/stable/cdrdao"},
    {"cdrecord", &ConfigFields::cdrecordVersion, "https://packages.debian.org/stable/wodim"},
    {"dvd+rw-tools", &ConfigFields::dvdToolsVersion, "https://packages.debian.org/stable/dvd+rw-tools"},
    {"mpg123", &ConfigFields::mpg123Version, "https://packages.debian.org/stable/mpg123"},
    {"ogg123", &ConfigFields::ogg123Version, "https://packages.debian.org/stable/vorbis-tools"},
    {"sox", &ConfigFields::soxVersion, "https://packages.debian.org/stable/sox"},
    {"mkisofs", &ConfigFields::mkisofsVersion, "https://packages.debian.org/stable/genisoimage"},
};

// The caller holds historyMutex. Reading counts the log's orders as "since start"; the lines after
// it move those counts to "before start" and clear them, so only orders that follow count as new.
// With an empty path nothing is read, and since loaded is set, later looks do not fall back to the
// configured log.
void loadLocked(const std::string& orderLog) {
    history.orderLog = orderLog;
    history.readOffset = 0;
    history.loaded = true;
    if (!orderLog.empty()) followLocked();
    history.ordersBeforeStart += history.ordersSinceStart;
    history.megabytesBeforeStart += history.megabytesSinceStart;
    history.ordersSinceStart = 0;
    history.megabytesSinceStart = 0;
}

}  // namespace

namespace Status {

// The info array must have four elements. The record is built before the lock is taken, which
// keeps the copying of strings outside it.
void addHistory(const std::string& date, const std::string& time, const std::string& user, int64_t kilobytes,
                const std::string& result, const std::string info[4]) {
    OrderRecord order{date, time, user, kilobytes, result, {info[0], info[1], info[2], info[3]}, {}};
    std::lock_guard<std::mutex> guard(historyMutex);
    addLocked(std::move(order));
}

// Writes to order only on success; a rejected line leaves the caller's record untouched.
bool parseOrderLogLine(std::string_view line, OrderRecord& order) {
    // Fields beyond this length are lost, and the word at the cut is shortened.
    line = line.substr(0, std::min(line.size(), maxOrderLogLine));
    struct Word {
        // Positions in the line, end exclusive, rather than copies, so that a user ID of several
        // words can be taken out with its inner blanks unchanged.
        size_t start, end;
    };
    std::vector<Word> words;
    for (size_t i = 0; i < line.size();) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        size_t end = line.find_first_of(" \t", i);
        if (end == std::string_view::npos) end = line.size();
        words.push_back({i, end});
        i = end;
    }
    // A missing word reads as empty, so trailing fields may be absent without a check at each use.
    auto word = [&](size_t i) {
        return i < words.size() ? line.substr(words[i].start, words[i].end - words[i].start) : std::string_view();
    };
    // The user ID may hold blanks, so the fields behind it are found by
    // their form: two spans, the byte count, then kind and result. The last
    // such place wins (a user ID may look like the fields, the server's
    // kind and result texts do not); lines without one are read by position.
    size_t spans = 0;
    // Words 0 and 1 are date and time, hence the start at 2, and k + 4 makes sure that kind and
    // result are there. In "date time ann lee 00:01:00 00:02:00 2097152 CD OK" the match is at k =
    // 4: the user is "ann lee" and the size 2048 KB.
    for (size_t k = 2; k + 4 < words.size(); ++k) {
        if (isSpan(word(k)) && isSpan(word(k + 1)) && isDecimal(word(k + 2))) spans = k;
    }
    // Zero can only mean "not found", as the search starts at 2. By position the user is the
    // single word 2 and the byte count word 5, so spans becomes 3; kind and result may then be
    // missing.
    if (spans == 0) {
        if (words.size() < 6 || !isDecimal(word(5))) return false;
        spans = 3;
    }
    OrderRecord parsed;
    parsed.date = word(0);
    parsed.time = word(1);
    // With spans at 2 the line has no user ID, and the user stays empty. Otherwise everything from
    // word 2 up to the spans belongs to it.
    if (spans > 2) parsed.user = line.substr(words[2].start, words[spans - 1].end - words[2].start);
    // isDecimal has let only digits through, but a number too large for long long still throws,
    // and the line is then rejected.
    try {
        parsed.kilobytes = std::stoll(std::string(word(spans + 2))) / 1024;
    } catch (const std::exception&) {
        return false;
    }
    parsed.kind = word(spans + 3);
    parsed.result = underscoresToBlanks(std::string(word(spans + 4)));
    for (size_t i = 0; i < 4; ++i) parsed.info[i] = underscoresToBlanks(std::string(word(spans + 5 + i)));
    order = std::move(parsed);
    return true;
}

void resetHistory() {
    std::lock_guard<std::mutex> guard(historyMutex);
    history = History{};
    history.loaded = true;  // and follows no order log until loadHistory
}

void loadHistory(const std::string& orderLog) {
    std::lock_guard<std::mutex> guard(historyMutex);
    loadLocked(orderLog);
}

void refreshHistory() {
    std::lock_guard<std::mutex> guard(historyMutex);
    followLocked();
}

// The log is loaded before the status thread starts, so its requests find the old orders already
// counted as "before start". Port 0 means no status port. A thread that cannot be started is
// logged and the rest goes on.
void init() {
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    loadHistory(joinPath(config.getActiveValue(ConfigKey::logDir), "sessions"));
    if (config.statusPortNo != 0) {
        int error = Thread::launch(std::make_unique<StatusServer>(config.statusPortNo));
        if (error != 0) Log::write(1, "StatusServer: cannot start thread: " + errnoText(error));
    }
}

// Two rows, each with the current number and its configured limit; the open projects show "?"
// while the store gives no figures.
std::string connectsBlock() {
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    std::optional<StoreStatus> store = probeStore();
    return "<tr>\n" + cell("<i18n>Connections</i18n>") + cell(std::to_string(Connections::openConnections.load())) +
           cell(std::to_string(config.getActiveInt("maxOpenConnections"))) + "</tr><tr>\n" +
           cell("<i18n>Projects</i18n>") + cell(orUnknown(store, store ? store->openSessions : 0)) +
           cell(std::to_string(config.getActiveInt("maxOpenSessions"))) + "</tr>\n";
}

std::string historyBlock(const std::string& language) {
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    bool projectInfo = config.getActiveBoolean("askForProjectInfo");
    bool showUsers = config.getActiveBoolean("showUsers");
    // A length above ringSize has no further effect, because the loop also stops at filled.
    int32_t length = config.getActiveInt("historyLength");
    std::string out = "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n"
                      "<th><i18n>No</i18n></th><th><i18n>Date</i18n></th><th><i18n>Time</i18n></th>"
                      "<th><i18n>User</i18n></th><th><i18n>Size</i18n></th><th><i18n>Result</i18n></th>";
    if (projectInfo)
        out += "<th><i18n>Initiator</i18n></th><th><i18n>Addressee</i18n></th><th><i18n>Project</i18n></th>"
               "<th><i18n>Contents</i18n></th>";
    out += "\n</tr>\n";
    // Held until the last row is built, as the rows are read in place and not copied.
    std::lock_guard<std::mutex> guard(historyMutex);
    followLocked();
    for (int i = 0; i < history.filled && i < length; ++i) {
        // Walks from the newest row back. With start 3 and filled 100, i = 0 gives 102 % 100 = 2,
        // the row written last, and i = 99 gives 3, the oldest.
        int slot = (history.start + history.filled - 1 - i) % ringSize;
        out += "<tr>" + rowText(history.rows[slot], showUsers, projectInfo, language) + "</tr>\n";
    }
    return out;
}

std::string queueBlock(const std::vector<WaitingOrder>& waiting, const std::string& language) {
    bool showUsers = Config::current()->getActiveBoolean("showUsers");
    std::string out = "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">"
                      "<th><i18n>Position</i18n></th><th><i18n>User</i18n></th><th><i18n>Medium</i18n></th>"
                      "<th><i18n>Waiting since</i18n></th></tr>\n";
    // One cell across all four columns, so the table keeps its shape when nobody waits.
    if (waiting.empty()) return out + "<tr><td colspan=\"4\" bgcolor=" + cellColour + "><i18n>No orders waiting</i18n>" + cellEnd + "</tr>\n";
    for (const WaitingOrder& order : waiting) {
        out += "<tr>" + cell(std::to_string(order.position)) +
               cell(showUsers ? escapeHtml(order.user) : std::string("<i18n>anonymous</i18n>")) +
               cell(escapeHtml(order.medium)) + cell(localDateTime(order.since, language)) + "</tr>\n";
    }
    return out;
}

// Without queues the list is empty, which callers cannot tell from queues with nobody in them.
std::vector<WaitingOrder> waitingOrders() {
    std::shared_ptr<WriterQueues> queues = WriterQueues::current();
    return queues ? queues->waiting() : std::vector<WaitingOrder>{};
}

// Same choice and order as historyBlock, but as copies, so the caller can use them after the lock
// is released.
std::vector<NumberedOrder> recentOrders() {
    int32_t length = Config::current()->getActiveInt("historyLength");
    std::lock_guard<std::mutex> guard(historyMutex);
    followLocked();
    std::vector<NumberedOrder> out;
    for (int i = 0; i < history.filled && i < length; ++i) {
        const HistoryEntry& entry = history.rows[(history.start + history.filled - 1 - i) % ringSize];
        out.push_back({entry.number, entry.order});
    }
    return out;
}

// Taken under one lock, so the figures belong together. Gigabytes are cut, and the overall one is
// divided after adding: 600 MB before and 600 MB since the start give 0 and 1.
OrderTotals orderTotals() {
    std::lock_guard<std::mutex> guard(historyMutex);
    followLocked();
    return {history.ordersSinceStart, history.ordersSinceStart + history.ordersBeforeStart,
            history.megabytesSinceStart / 1024, (history.megabytesBeforeStart + history.megabytesSinceStart) / 1024,
            history.ordersByKind, history.bytesEver};
}

std::string statisticsBlock() {
    std::lock_guard<std::mutex> guard(historyMutex);
    followLocked();
    return "<tr>" + cell("<i18n>Sessions</i18n>") + cell(std::to_string(history.ordersSinceStart)) +
           cell(std::to_string(history.ordersSinceStart + history.ordersBeforeStart)) + "</tr>\n" + "<tr>" +
           cell("<i18n>GB written</i18n>") + cell(std::to_string(history.megabytesSinceStart / 1024)) +
           cell(std::to_string((history.megabytesBeforeStart + history.megabytesSinceStart) / 1024)) + "</tr>\n";
}

std::string storeBlock() {
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    std::optional<StoreStatus> store = probeStore();
    // Singular for exactly one project; zero and an unknown number take the plural.
    bool one = store && store->sessionsTotal == 1;
    return "<tr>" + cell(orUnknown(store, store ? store->sessionsTotal : 0) +
                         (one ? " <i18n>project</i18n>" : " <i18n>projects</i18n>")) +
           cell(std::to_string(config.maxMBytesPerSession) + " <i18n>MB</i18n> <i18n>per project</i18n>") +
           "</tr><tr>" + cell(orUnknown(store, store ? store->sizeInKBytes / 1024 : 0) + " <i18n>MB</i18n>") +
           cell(orUnknown(store, store ? store->maxSizeInKBytes / 1024 : 0) + " <i18n>MB</i18n>") + "</tr>\n";
}

// Negative once the deadline has passed.
std::string timeLeft(time_t deadline, time_t now) { return orderlog::span(static_cast<int64_t>(deadline - now)); }

std::string writersBlock() {
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    bool showUsers = config.getActiveBoolean("showUsers");
    std::string out;
    time_t now = ::time(nullptr);
    // Bounded by the configured writers and by the status records that exist, whichever is fewer.
    for (int n = 0; n < config.writerCount && n < WriterStatus::count; ++n) {
        const WriterRecord& writer = config.writers[n];
        WriterStatus& record = WriterStatus::at(n);
        // Read once, so all branches for this writer judge the same state even if it changes
        // meanwhile.
        int state = record.state.load();
        std::string media = writer.mediaList.empty() ? std::string("-") : writer.mediaList;
        out += "<tr>" + cell(std::to_string(n + 1)) + cell(escapeHtml(writer.description)) + cell(escapeHtml(media)) +
               cellStart;
        std::string last;
        if (state == writerReserved) {
            out += reservedBy(record, showUsers);
            last = timeLeft(record.deadline.load(), now);
        } else if (state == writerFree && record.health.outOfService()) {
            // Must be tested before the plain free state, or such a writer would be shown as free.
            // A writer that is busy or reserved shows that state instead.
            out += "<i18n>out of service</i18n>: " + escapeHtml(record.health.figures().outOfServiceReason);
            last = "&nbsp;";
        } else if (state == writerFree) {
            out += stateText(state);
            last = "&nbsp;";
        } else {
            out += stateText(state);
            // The column tells what is left, not what is done.
            int left = 100 - std::clamp(record.percent.load(), 0, 100);
            // A percent of 30 shows as 70%; values outside 0 to 100 are clamped first, so the
            // column stays in that range.
            last = "&nbsp;" + std::to_string(left) + "%";
        }
        out += std::string(cellEnd) + cellStart + last + cellEnd + "</tr>";
    }
    return out;
}

std::string aboutPage() {
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    std::string product(HTTPResponse::serverName);
    // The style sheet comes with the common head, as on every other page.
    std::string out =
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
        "\"http://www.w3.org/TR/html4/loose.dtd\">\n<html>\n<head>\n<title>" +
        product + " - <i18n>About</i18n></title>\n</head>\n<body>\n" +
        "<table width=\"100%\" class=\"frame\"><tr><td>\n" + "<h2 align=\"center\">" + product + " " +
        std::string(HTTPResponse::serverVersion) + "</h2>\n" +
        "<table class=\"grid\" bgcolor=\"<i18n>colorTableGrid</i18n>\" cellspacing=\"1\" cellpadding=\"4\" "
        "width=\"100%\">\n" +
        "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\"><th><i18n>Translation</i18n></th></tr>\n" +
        "<tr>" + cell("<i18n>Translator(s)</i18n>") + "</tr>\n</table>\n<br>\n" +
        "<table class=\"grid\" bgcolor=\"<i18n>colorTableGrid</i18n>\" cellspacing=\"1\" cellpadding=\"4\" "
        "width=\"100%\">\n" +
        "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\"><th><i18n>The local</i18n> " + product +
        " <i18n>uses</i18n></th></tr>\n";
    for (const ToolRow& tool : toolRows) {
        const std::string& version = config.*(tool.version);
        // A tool without a known version gets no row.
        if (version.empty()) continue;
        // Recognised by "dummy" in the version text, and for cdrecord alone.
        bool simulated = std::string_view(tool.name) == "cdrecord" && version.find("dummy") != std::string::npos;
        // The simulated cdrecord belongs to this project: linked only when
        // its home page is set.
        std::string home = simulated ? config.getActiveValue("projectHomeURL") : std::string(tool.home);
        std::string name = home.empty() ? std::string(tool.name)
                                        : "<a href=\"" + escapeHtml(home) + "\">" + tool.name + "</a>";
        out += "<tr>" + cell(name + " " + escapeHtml(version)) + "</tr>\n";
    }
    out += "</table>\n</td></tr></table>\n</body>\n</html>\n";
    return out;
}

}  // namespace Status

namespace {

// Status requests served at once; a connection beyond them is closed at
// once, so that silent peers from many addresses cannot take every thread.
constexpr int statusRequestsAtOnce = 32;
// Counts the request objects that exist, including one whose thread has not begun to run. The
// accept loop both tests it and creates the objects, so one listener cannot overshoot the limit
// between test and increase.
std::atomic<int> statusRequests{0};

// One connection of the status port, served on its own thread so that a
// peer that sends nothing holds up nobody but itself (and only for the
// header's time).
class StatusRequest : public Thread {
public:
    StatusRequest(std::unique_ptr<Socket> socket, PeerSlots::Slot slot, long number, int headerTimeoutMs)
        : socket_(std::move(socket)), slot_(std::move(slot)), number_(number), headerTimeoutMs_(headerTimeoutMs) {
        ++statusRequests;
    }
    ~StatusRequest() override { --statusRequests; }
    void run() override;

private:
    std::unique_ptr<Socket> socket_;
    // Kept as a member so that the address's place stays taken until this request is destroyed.
    PeerSlots::Slot slot_;
    long number_;
    int headerTimeoutMs_;
};

// Reads one request, sends one answer and ends; there is no second request on the connection.
// Exceptions are caught here so that a failed read or write ends this request alone.
void StatusRequest::run() {
    try {
        Log::tracef("StatusServer", "Status-Request %ld accepted", number_);
        StreamByteSource source(socket_->getInputStream(), headerTimeoutMs_);
        // Optional, so that the request can be built inside the inner try and still be used after
        // it.
        std::optional<HTTPRequest> parsed;
        try {
            parsed.emplace(source);
        } catch (const BadRequest& e) {
            // Answered as on the main port, so that a malformed request
            // is not met with silence.
            int status = source.timedOut() ? 408 : e.status();
            Log::write(1, "Status request from " + socket_->getPeerAddress() + " refused: " +
                              std::to_string(status) + " " + (source.timedOut() ? "header incomplete" : e.message()));
            PrintWriter out(socket_->getFd());
            HTTPResponse::errorResponse(status).write(out);
            return;
        }
        HTTPRequest& request = *parsed;
        // The query is cut off before the comparison, so "/metrics?x=1" is answered like
        // "/metrics"; without a "?" the whole URI is used.
        const std::string& uri = request.getURI();
        // Programs read the status document and the metrics here as on
        // the main port; everything else goes on to the page.
        std::optional<HTTPResponse> service = serviceResponse(std::string_view(uri).substr(0, uri.find('?')));
        HTTPResponse response;
        if (service) {
            response = std::move(*service);
        } else {
            // The redirect keeps the host the client asked for and changes only port and path.
            int port = Config::current()->getActiveInt("portNo");
            response = HTTPResponse::redirect("http://" + request.getHost() + ":" + std::to_string(port) +
                                              "/status.html");
        }
        PrintWriter out(socket_->getFd());
        response.write(out);
        // Gives up the socket before the trace line, not only when the request object is
        // destroyed.
        socket_.reset();
        Log::tracef("StatusServer", "Status-Request %ld terminated", number_);
    } catch (const Exception& e) {
        Log::tracef("StatusServer", "Exception: %s", e.message().c_str());
    }
}

}  // namespace

void StatusServer::run() {
    Log::trace("StatusServer", "started");
    std::unique_ptr<ServerSocket> server;
    try {
        server = std::make_unique<ServerSocket>(port_);
    } catch (const Exception& e) {
        // The main port keeps working; the status port is given up.
        Log::write(1, "StatusServer: " + e.message());
        return;
    }
    // Runs without an exit of its own; numbers are used up by failed and refused connections too,
    // so the trace may show gaps.
    for (long number = 1;; ++number) {
        std::unique_ptr<Socket> socket;
        try {
            socket = server->accept();
        } catch (const Exception& e) {
            Log::tracef("StatusServer", "Exception: %s", e.message().c_str());
            // Out of descriptors and the like: give the system a moment.
            ::usleep(100000);
            continue;
        }
        // The main port's bounds: the connections of one address (of any
        // kind, both ports together) and the header's time.
        const ConfigSnapshot config = Config::current();
        // Both limits come from a snapshot taken per connection, so changed settings apply to the
        // next one without restarting the thread.
        int perAddress = config->getActiveInt("maxConnectionsPerIP");
        int headerTimeoutMs = config->getActiveMilliseconds("httpHeaderTimeout");
        // Taken before the limit on requests is tested. If the connection is refused, the slot
        // goes out of scope at the continue; otherwise it moves into the request.
        PeerSlots::Slot slot = PeerSlots::accepted().take(socket->getPeerAddress(), perAddress);
        if (!slot || statusRequests.load() >= statusRequestsAtOnce) {
            Log::tracef("StatusServer", "Status-Request %ld refused", number);
            socket->abort();
            continue;
        }
        // After a failed launch the loop simply goes on to the next connection.
        int error = Thread::launch(std::make_unique<StatusRequest>(std::move(socket), std::move(slot), number,
                                                                   headerTimeoutMs));
        if (error != 0) Log::write(1, "StatusServer: cannot start a request thread: " + errnoText(error));
    }
}
