/*
 * Keeps one waiting line per writer and enters an order in the line of every writer that could
 * serve it; the first line it heads decides where it runs. An order passes from enqueue() or
 * enqueueAt() through getRank() and takeFirst() to remove(), which frees the writer for the next
 * one. An entry in details_ marks an order as still waiting, while a served order has only its
 * place at the head of a line. WriterQueues takes queuesMutex_ before the mutex of a single Queue,
 * and Queue never calls back, so the two cannot deadlock.
 */
#include "protocol/queues/Queue.h"

#include <algorithm>

#include "base/Exception.h"
#include "base/Log.h"
#include "recording/WriterStatus.h"
#include "recording/WriterTable.h"

// ---- Queue ----

void Queue::add(int32_t order) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (count_ == capacity) throw Exception(std::string("too many users at the same time"));
    // The used slots are 0 to count_ - 1, in order of arrival. Duplicates are not looked for, and
    // remove() drops only the first match, so an order must be added to a queue just once.
    orders_[static_cast<size_t>(count_++)] = order;
}

int Queue::getRank(int32_t order) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (int i = 0; i < count_; ++i) {
        if (orders_[static_cast<size_t>(i)] == order) return i;
    }
    return notQueued;
}

void Queue::remove(int32_t order) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto end = orders_.begin() + count_;
    auto found = std::find(orders_.begin(), end, order);
    // An absent order is no error: WriterQueues::remove() asks every queue without knowing which
    // ones hold it.
    if (found == end) return;
    // Closes the gap and keeps the order of arrival: removing 8 from 7, 8, 9 leaves 7, 9, and 9
    // moves from rank 2 to 1.
    std::copy(found + 1, end, found);
    --count_;
}

int Queue::size() {
    std::lock_guard<std::mutex> guard(mutex_);
    return count_;
}

// Returns a copy, so a caller can remove orders from the queue while it walks through the list.
std::vector<int32_t> Queue::orders() {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::vector<int32_t>(orders_.begin(), orders_.begin() + count_);
}

// ---- WriterQueues ----

namespace {

std::mutex currentMutex;  // guards currentQueues
std::shared_ptr<WriterQueues> currentQueues;

std::vector<WriterRecord> writersOf(const Config& config) {
    // A negative count becomes 0 and one above maxWriters becomes maxWriters, so the range below
    // stays inside the configured array.
    int count = std::clamp<int>(config.writerCount, 0, ConfigFields::maxWriters);
    return std::vector<WriterRecord>(config.writers.begin(), config.writers.begin() + count);
}

}  // namespace

WriterQueues::WriterQueues(const Config& config) : WriterQueues(writersOf(config)) {}

WriterQueues::WriterQueues(std::vector<WriterRecord> writers) : writers_(std::move(writers)) {
    // Queue i belongs to writers_[i]; the methods below use one index for both.
    for (size_t i = 0; i < writers_.size(); ++i) queues_.push_back(std::make_unique<Queue>());
}

int WriterQueues::getRank(int32_t order) {
    std::lock_guard<std::mutex> guard(queuesMutex_);
    int best = notQueued;
    for (size_t i = 0; i < queues_.size(); ++i) {
        int rank = queues_[i]->getRank(order);
        Log::trace("WriterQueues", "getRank queue = " + std::to_string(i) + " rank = " + std::to_string(rank));
        // Ranks 2 and 0 in two queues give 0. This relies on notQueued being greater than any real
        // rank.
        best = std::min(best, rank);
    }
    return best;
}

int WriterQueues::getRankAt(int writer, int32_t order) {
    std::lock_guard<std::mutex> guard(queuesMutex_);
    if (writer < 0 || writer >= static_cast<int>(queues_.size())) return notQueued;
    return queues_[static_cast<size_t>(writer)]->getRank(order);
}

void WriterQueues::remove(int32_t order) {
    std::lock_guard<std::mutex> guard(queuesMutex_);
    for (auto& queue : queues_) queue->remove(order);
    // For a served order both entries are already gone, and only its place at the head of the
    // queue is freed here.
    details_.erase(order);
    placements_.erase(order);
}

void WriterQueues::enqueue(int32_t order, const std::string& mediumType, int32_t speed, const std::string& user,
                           int32_t copies) {
    std::lock_guard<std::mutex> guard(queuesMutex_);
    Wanted asked = wanted(mediumType, speed);
    std::vector<size_t> added;
    for (size_t i : writersFor(asked)) {
        try {
            queues_[i]->add(order);
        } catch (const Exception&) {
            // All or nothing: an order left in some queues would block them.
            for (size_t j : added) queues_[j]->remove(order);
            throw;
        }
        added.push_back(i);
    }
    std::string medium = mediumType.empty() ? "CD-R" : mediumType;
    // Also reached for an unknown medium, for which writersFor() returns nothing. No details have
    // been stored by then, so a refused order leaves no trace.
    if (added.empty()) throw Exception("No " + std::to_string(speed) + "x " + medium + " writer available!");
    WaitingOrder& entry = details_[order];
    entry.order = order;
    entry.user = user;
    entry.medium = medium;
    entry.since = std::time(nullptr);
    entry.copies = copies;
    // The request is kept so that takeOutOfService() can look for other writers later; notices of
    // an earlier placement are dropped.
    placements_[order] = Placement{asked, {}};
}

int WriterQueues::servingWriters(const std::string& mediumType, int32_t speed) {
    std::lock_guard<std::mutex> guard(queuesMutex_);
    return static_cast<int>(writersFor(wanted(mediumType, speed)).size());
}

WriterQueues::Wanted WriterQueues::wanted(const std::string& mediumType, int32_t speed) {
    // Speed 0 means no particular speed. Requiring at least 1 still excludes writers for which
    // speedFor() gives 0.
    return Wanted{mediumIndex(mediumType.empty() ? std::string("CD-R") : mediumType), speed == 0 ? 1 : speed};
}

// Takes no lock itself; the callers hold queuesMutex_.
std::vector<size_t> WriterQueues::writersFor(const Wanted& asked) const {
    std::vector<size_t> writers;
    if (asked.medium < 0) return writers;
    for (size_t i = 0; i < queues_.size() && i < writers_.size(); ++i) {
        if (speedFor(writers_[i], asked.medium) < asked.required) continue;
        if (!inService(i)) continue;
        writers.push_back(i);
    }
    return writers;
}

bool WriterQueues::inService(size_t i) {
    // A writer beyond the status records has no health figures and counts as in service.
    return i >= static_cast<size_t>(WriterStatus::count) || !WriterStatus::at(static_cast<int>(i)).health.outOfService();
}

void WriterQueues::enqueueAt(int32_t order, int writer, const std::string& user) {
    std::lock_guard<std::mutex> guard(queuesMutex_);
    size_t i = static_cast<size_t>(writer);
    if (writer < 0 || i >= queues_.size() || !inService(i)) throw Exception("No writer " + std::to_string(writer + 1));
    // If the queue is full this throws before any details are stored, so there is nothing to undo.
    queues_[i]->add(order);
    WaitingOrder& entry = details_[order];
    entry.order = order;
    entry.user = user;
    entry.since = std::time(nullptr);
    entry.medium = "-";  // it reads the disc that is there, whatever it is
    placements_[order] = Placement{Wanted{}, {}};
}

// Moves the waiting orders away from a failed writer. An order that also waits elsewhere just
// loses this place; any other joins the end of each line that can serve it, and a notice tells its
// client what happened.
void WriterQueues::takeOutOfService(int writer) {
    std::lock_guard<std::mutex> guard(queuesMutex_);
    if (writer < 0 || writer >= static_cast<int>(queues_.size())) return;
    Queue& line = *queues_[static_cast<size_t>(writer)];
    std::string name = "writer " + std::to_string(writer + 1) + " is out of service";
    for (int32_t order : line.orders()) {
        // A served order keeps its writer to the end of its disc.
        if (!details_.count(order)) continue;
        Placement& placement = placements_[order];
        line.remove(order);
        bool elsewhere = false;
        for (size_t i = 0; i < queues_.size(); ++i) elsewhere = elsewhere || queues_[i]->getRank(order) != notQueued;
        if (elsewhere) {
            placement.notices.push_back({name + "; waiting for another writer", false});
            continue;
        }
        std::vector<int> others;
        for (size_t i : writersFor(placement.asked)) {
            if (static_cast<int>(i) == writer) continue;
            try {
                queues_[i]->add(order);
                others.push_back(static_cast<int>(i) + 1);
            } catch (const Exception&) {
                // A full line: the order waits for the others.
            }
        }
        if (others.empty()) {
            // The order is now in no queue, but its placement stays so that takeNotices() can
            // still deliver this message. The flag is true only in this case.
            placement.notices.push_back({name + "; no other writer can serve this order", true});
            continue;
        }
        std::string numbers;
        for (int n : others) numbers += (numbers.empty() ? "" : ", ") + std::to_string(n);
        placement.notices.push_back({name + "; waiting for writer " + numbers, false});
    }
}

std::vector<WriterQueues::Notice> WriterQueues::takeNotices(int32_t order) {
    std::lock_guard<std::mutex> guard(queuesMutex_);
    auto found = placements_.find(order);
    if (found == placements_.end()) return {};
    std::vector<Notice> notices = std::move(found->second.notices);
    // Each notice is handed out once; a moved-from vector has no guaranteed content, hence the
    // explicit clear.
    found->second.notices.clear();
    return notices;
}

// Builds one entry per waiting order, with its best position over all queues. If queue 0 holds the
// served order 7, then 8 and 9, and queue 1 holds only 9, then 8 has position 1, and 9 has ranks 2
// and 1 and so position 1.
std::vector<WaitingOrder> WriterQueues::waiting() {
    std::lock_guard<std::mutex> guard(queuesMutex_);
    std::map<int32_t, WaitingOrder> found;
    for (size_t i = 0; i < queues_.size(); ++i) {
        // An order being served still heads its queue: only the waiting
        // ones ahead count for a position.
        int ahead = 0;
        for (int32_t order : queues_[i]->orders()) {
            auto details = details_.find(order);
            if (details == details_.end()) continue;
            // The details are copied only at the first sighting; later queues add to the same
            // entry.
            auto [entry, fresh] = found.try_emplace(order, details->second);
            if (fresh || ahead + 1 < entry->second.position) entry->second.position = ahead + 1;
            entry->second.writers.push_back(static_cast<int>(i));
            entry->second.ranks.push_back(ahead + 1);
            ++ahead;
        }
    }
    std::vector<WaitingOrder> list;
    for (auto& [order, entry] : found) list.push_back(std::move(entry));
    // Equal positions go by waiting time, and equal times keep the ascending order numbers of the
    // map.
    std::stable_sort(list.begin(), list.end(), [](const WaitingOrder& a, const WaitingOrder& b) {
        return a.position != b.position ? a.position < b.position : a.since < b.since;
    });
    return list;
}

int WriterQueues::takeFirst(int32_t order) {
    std::lock_guard<std::mutex> guard(queuesMutex_);
    int taken = -1;
    for (size_t i = 0; i < queues_.size() && taken < 0; ++i) {
        // The lowest index wins: an order heading queues 1 and 3 takes writer 1 and leaves queue 3
        // to the next order. Both steps run under one lock, so no other thread sees it heading two
        // queues in between.
        if (queues_[i]->getRank(order) == 0) taken = static_cast<int>(i);
    }
    // An order that heads no queue keeps all its places.
    if (taken < 0) return -1;
    for (size_t i = 0; i < queues_.size(); ++i) {
        if (static_cast<int>(i) != taken) queues_[i]->remove(order);
    }
    // Served: it waits no more, though it stays at the head of its queue
    // until the order ends.
    details_.erase(order);
    placements_.erase(order);
    return taken;
}

std::shared_ptr<WriterQueues> WriterQueues::current() {
    std::lock_guard<std::mutex> guard(currentMutex);
    // The caller gets shared ownership, so its queues stay alive even if setCurrent() replaces
    // them meanwhile.
    return currentQueues;
}

void WriterQueues::setCurrent(std::shared_ptr<WriterQueues> queues) {
    std::lock_guard<std::mutex> guard(currentMutex);
    currentQueues = std::move(queues);
}
