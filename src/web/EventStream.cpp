/*
 * Serves one listener by polling shared state and queueing the differences. run owns a Pending
 * buffer and a Watcher that fills it: each turn sends what the socket takes, waits briefly in
 * poll, then lets the watcher compare writers, waiting orders, finished orders and the reload
 * count with what it remembered. The watcher's start must come before the first look, because it
 * records the baseline without sending. Sends never block, so a slow listener shows up as a
 * growing buffer, which run limits.
 */
#include "web/EventStream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/JsonText.h"
#include "base/Log.h"
#include "base/Socket.h"
#include "config/Config.h"
#include "protocol/Connections.h"
#include "protocol/Server.h"
#include "protocol/queues/Queue.h"
#include "recording/WriterStatus.h"
#include "web/Status.h"
#include "web/StatusDocument.h"

namespace {

using Clock = std::chrono::steady_clock;

// The longest wait in poll, and so the usual pace of the looks. A socket that becomes ready ends
// the wait sooner.
constexpr int lookMs = 250;
constexpr auto percentInterval = std::chrono::seconds(1);
constexpr auto keepAliveInterval = std::chrono::seconds(15);

// What the listener was last told about a writer, or the baseline. The -1 values differ from a
// real state, so a writer that appears later counts as changed on its first look.
struct WriterSeen {
    int state = -1;
    int percent = -1;
    bool outOfService = false;
    std::string medium;
    Clock::time_point percentSent{};
};

// Events not yet taken by the peer. A writer's update replaces its older
// one still waiting, so a slow reader gets the newest state, not a backlog.
class Pending {
public:
    // An update with the same writer and name takes the old one's place in the queue. Callers that
    // leave writer at -1 get an entry of their own each time, so one-off events such as "started"
    // are not merged away.
    void add(const std::string& name, const std::string& data, int writer = -1) {
        std::string text = "event: " + name + "\ndata: " + data + "\n\n";
        if (writer >= 0) {
            for (Entry& entry : entries_) {
                if (entry.writer == writer && entry.name == name) {
                    // The difference may wrap around when the new text is shorter, but unsigned
                    // arithmetic still gives the right sum: 100 bytes with a 60-byte entry
                    // replaced by 50 bytes become 90.
                    bytes_ += text.size() - entry.text.size();
                    entry.text = std::move(text);
                    return;
                }
            }
        }
        bytes_ += text.size();
        entries_.push_back({name, writer, std::move(text)});
    }
    // For text that is already framed: the HTTP header and the keep-alive lines.
    void addRaw(const std::string& text) {
        bytes_ += text.size();
        entries_.push_back({"", -1, text});
    }
    size_t bytes() const { return bytes_; }
    bool empty() const { return entries_.empty() && partial_.empty(); }
    // Sends what the socket takes without waiting; false when the peer is gone.
    bool flush(int fd) {
        for (;;) {
            if (partial_.empty()) {
                if (entries_.empty()) return true;
                // Once sending starts, the text leaves entries_, so a later update cannot replace
                // an event the peer has already received in part.
                partial_ = std::move(entries_.front().text);
                entries_.erase(entries_.begin());
            }
            ssize_t n = ::send(fd, partial_.data(), partial_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            // A full socket buffer or an interrupted call is not a lost peer: the text stays in
            // partial_ for the next flush.
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            bytes_ -= static_cast<size_t>(n);
            partial_.erase(0, static_cast<size_t>(n));
            // A short send means the socket is full for now, so the rest waits until poll reports
            // room.
            if (!partial_.empty()) return true;
        }
    }

private:
    struct Entry {
        std::string name;
        int writer;
        std::string text;
    };
    std::vector<Entry> entries_;
    std::string partial_;  // the part of an event the socket has not taken yet
    size_t bytes_ = 0;
};

class Watcher {
public:
    explicit Watcher(Pending& pending) : pending_(pending) {}

    // Takes in the state as it is without sending anything.
    void start() {
        PinnedConfig pinned;
        reloads_ = Connections::reloads.load();
        lastOrder_ = newestOrder();
        look(false);
    }

    void look(bool send = true) {
        PinnedConfig pinned;  // one configuration for one look
        const ConfigSnapshot configSnapshot = Config::current();
        const Config& config = *configSnapshot;
        bool showUsers = config.getActiveBoolean("showUsers");
        lookAtWriters(config, showUsers, send);
        lookAtLines(showUsers, send);
        lookAtHistory(showUsers, send);
        // Read once, so that the comparison and the remembered value agree. Several reloads
        // between two looks give one event.
        int64_t reloads = Connections::reloads.load();
        if (send && reloads != reloads_) {
            Config::ErrorState error = config.error();
            json::Writer out;
            out.beginObject().key("error");
            if (error.text.empty())
                out.null();
            else
                out.value(error.text);
            out.endObject();
            pending_.add("reload", out.text());
        }
        reloads_ = reloads;
    }

private:
    void lookAtWriters(const Config& config, bool showUsers, bool send) {
        Clock::time_point now = Clock::now();
        int count = std::min<int>(config.writerCount, WriterStatus::count);
        // A writer added by a reload starts with a fresh WriterSeen; one that is taken out of the
        // configuration is forgotten.
        writers_.resize(static_cast<size_t>(count));
        for (int n = 0; n < count; ++n) {
            WriterStatus& record = WriterStatus::at(n);
            WriterSeen& seen = writers_[static_cast<size_t>(n)];
            int state = record.state.load();
            int percent = record.percent.load();
            bool outOfService = record.health.outOfService();
            std::string medium = state == writerFree ? std::string() : record.loadedMedium();
            bool changed = state != seen.state || outOfService != seen.outOfService || medium != seen.medium;
            // Progress alone is held back: with 10 percent sent at 0 s, 11 percent at 0.25 s waits
            // and 14 percent at 1 s goes out. Any other change is sent at once and carries the
            // current percent with it.
            bool moved = percent != seen.percent && now - seen.percentSent >= percentInterval;
            if (send && (changed || moved)) {
                std::string user;
                Server* holder = record.holder.load();
                if (showUsers && holder != nullptr && state != writerFree) user = holder->userID();
                // Only a known free writer can be "started", so one seen for the first time while
                // busy is not reported as taken. A step from free straight to reserved queues both
                // "started" and "disc".
                if (seen.state == writerFree && state != writerFree) pending_.add("started", writerData(n, user));
                if (state == writerReserved && seen.state != writerReserved) pending_.add("disc", writerData(n, user));
                json::Writer out;
                // Records are counted from 0, but the listener sees writer numbers from 1.
                out.beginObject().key("writer").value(n + 1).key("state").value(Status::writerStateWord(state, outOfService));
                out.key("percent");
                if (state == writerFree || state == writerReserved)
                    out.null();
                else
                    out.value(percent);
                out.key("outOfService").value(outOfService);
                out.key("medium");
                if (medium.empty())
                    out.null();
                else
                    out.value(medium);
                out.endObject();
                pending_.add("writer", out.text(), n);
            }
            // A percent that was held back is not remembered as seen, so it still differs on the
            // next look and the latest value gets sent. Without this test the last step of a
            // writer's progress could be lost.
            if (!send || changed || moved) {
                seen.state = state;
                seen.outOfService = outOfService;
                seen.medium = medium;
                seen.percent = percent;
                seen.percentSent = now;
            }
        }
    }

    static std::string writerData(int writer, const std::string& user) {
        json::Writer out;
        out.beginObject().key("writer").value(writer + 1).key("user");
        if (user.empty())
            out.null();
        else
            out.value(user);
        out.endObject();
        return out.text();
    }

    void lookAtLines(bool showUsers, bool send) {
        // The set is rebuilt on each look, so orders that left the line are forgotten and it
        // cannot grow beyond the current line.
        std::set<int32_t> waiting;
        for (const WaitingOrder& order : Status::waitingOrders()) {
            waiting.insert(order.order);
            if (!send || waiting_.count(order.order)) continue;
            json::Writer out;
            out.beginObject().key("user").value(showUsers ? order.user : std::string("anonymous"));
            out.key("medium").value(order.medium).key("copies").value(order.copies);
            out.key("writers").beginArray();
            for (int writer : order.writers) out.value(writer + 1);
            out.endArray().endObject();
            pending_.add("queued", out.text());
        }
        waiting_ = std::move(waiting);
    }

    static int32_t newestOrder() {
        std::vector<Status::NumberedOrder> recent = Status::recentOrders();
        return recent.empty() ? 0 : recent.front().number;
    }

    void lookAtHistory(bool showUsers, bool send) {
        std::vector<Status::NumberedOrder> recent = Status::recentOrders();
        // The list is newest first. When it is empty the old number stays, so nothing is told
        // twice.
        int32_t newest = recent.empty() ? lastOrder_ : recent.front().number;
        if (send) {
            // Oldest first; orders that scrolled past historyLength meanwhile are not told.
            for (auto entry = recent.rbegin(); entry != recent.rend(); ++entry) {
                // With lastOrder_ at 41 and a list of 44, 43, 42, 41, the reverse walk skips 41
                // and tells 42, 43 and 44.
                if (entry->number <= lastOrder_) continue;
                const Status::OrderRecord& order = entry->order;
                json::Writer out;
                out.beginObject().key("number").value(entry->number);
                out.key("user").value(showUsers ? order.user : std::string("anonymous"));
                out.key("kind").value(order.kind).key("result").value(order.result);
                out.key("kilobytes").value(order.kilobytes).endObject();
                pending_.add("finished", out.text());
            }
        }
        lastOrder_ = std::max(lastOrder_, newest);
    }

    Pending& pending_;
    std::vector<WriterSeen> writers_;
    std::set<int32_t> waiting_;
    int32_t lastOrder_ = 0;
    int64_t reloads_ = 0;
};

}  // namespace

void EventStream::run() {
    int fd = socket_.getFd();
    Pending pending;
    pending.addRaw(
        "HTTP/1.0 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-cache\r\n"
        "Connection: close\r\nX-Accel-Buffering: no\r\n\r\n"
        // A browser that loses the stream tries again after this many milliseconds.
        "retry: 3000\n\n");
    Watcher watcher(pending);
    // The listener gets no picture of the present state here, only changes from this moment on.
    watcher.start();
    Clock::time_point lastSent = Clock::now();
    for (;;) {
        if (!pending.flush(fd)) break;
        // Checked after the flush, so only bytes the socket would not take count, including the
        // rest of a half-sent event.
        if (pending.bytes() > maxPending) {
            Log::write(3, "events: " + socket_.getPeerAddress() + " reads too slowly, closed");
            break;
        }
        struct pollfd fds = {fd, POLLIN, 0};
        // POLLOUT is asked for only with data waiting. An idle socket is nearly always writable,
        // so poll would otherwise return at once and the loop would spin.
        if (!pending.empty()) fds.events |= POLLOUT;
        int ready = ::poll(&fds, 1, lookMs);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0 && (fds.revents & (POLLIN | POLLHUP | POLLERR))) {
            // The peer sends nothing after its request: data or an end means it is done.
            char scrap[512];
            ssize_t n = ::recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || (fds.revents & (POLLHUP | POLLERR))) break;
        }
        size_t before = pending.bytes();
        watcher.look();
        if (pending.bytes() != before) lastSent = Clock::now();
        // The time runs from when text was last queued. A line that begins with a colon is a
        // comment in an event stream, so the browser ignores it while the connection stays in use.
        if (Clock::now() - lastSent >= keepAliveInterval) {
            pending.addRaw(": keep-alive\n\n");
            lastSent = Clock::now();
        }
    }
}
