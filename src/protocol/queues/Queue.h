// Queue: one line of waiting orders (order numbers), first come first
// served. WriterQueues: the per-writer queues in writer-table order, through
// which an order waits for any writer that can serve it.
//
// Thread safety: every Queue operation takes the queue's own mutex. The
// WriterQueues operations take the writer-queues mutex first and the
// per-writer queue mutexes inside it, always in that order, so that a rank
// over all queues and a take-over from several queues are each one step.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/Config.h"

class Queue {
public:
    static constexpr int capacity = 1000;
    // The rank of an order that is not in the queue.
    static constexpr int notQueued = capacity;

    Queue() = default;
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Appends the order; a full queue throws "too many users at the same time".
    void add(int32_t order);
    // Position of the order counting from 0; notQueued when it is absent.
    int getRank(int32_t order);
    // Removes the first entry equal to the order; nothing when absent.
    void remove(int32_t order);

    int size();
    // The orders in line, first first.
    std::vector<int32_t> orders();

private:
    std::mutex mutex_;  // guards orders_ and count_
    std::array<int32_t, capacity> orders_{};
    int count_ = 0;
};

// One order waiting for a writer, as a snapshot of the queues shows it.
struct WaitingOrder {
    int32_t order = 0;
    int position = 0;           // the smallest rank over the writer queues, from 1
    std::string user;           // who ordered it (the user ID as the client gave it)
    std::string medium;         // the medium type it waits for ("CD-R" when none was set)
    time_t since = 0;           // when it joined the queues
    std::vector<int> writers;   // indexes of the writers whose queues hold it
    std::vector<int> ranks;     // its place in each of those queues among the waiting ones, from 1
    int32_t copies = 1;         // discs the order asks for
};

class WriterQueues {
public:
    // The rank of an order that is in no writer queue.
    static constexpr int notQueued = Queue::notQueued;

    // One queue per writer of the configuration's writer table, each knowing
    // the speeds of its writer as they were when the queues were made (the
    // queues are made anew after every configuration load).
    explicit WriterQueues(const Config& config);
    // The same from a list of writer records (tests, tools).
    explicit WriterQueues(std::vector<WriterRecord> writers);
    WriterQueues(const WriterQueues&) = delete;
    WriterQueues& operator=(const WriterQueues&) = delete;

    // The smallest rank over all writer queues; notQueued when in none.
    int getRank(int32_t order);
    // Removes the order from every writer queue.
    void remove(int32_t order);

    // Puts the order into the queue of every writer that writes the medium
    // type ("CD-R" when empty) at the speed (1 when 0) or faster. Throws
    // "No <speed>x <medium> writer available!" when no writer qualifies, and
    // "too many users at the same time" from a full queue. `user` and
    // `copies` are only recorded for the snapshot. A writer out of service
    // (its health record says so) takes no order.
    void enqueue(int32_t order, const std::string& mediumType, int32_t speed, const std::string& user = {},
                 int32_t copies = 1);
    // How many writers enqueue() would put such an order in line for now.
    int servingWriters(const std::string& mediumType, int32_t speed);
    // Puts the order into the queue of one writer alone (an order for the
    // disc in that writer); throws "No writer <number>" when there is no such
    // writer in service.
    void enqueueAt(int32_t order, int writer, const std::string& user = {});
    // For an order of rank 0: the first writer whose queue has it at the
    // head keeps it; it leaves every other queue. -1 when it heads none.
    int takeFirst(int32_t order);

    int queueCount() const { return static_cast<int>(queues_.size()); }
    // Every order waiting in line, by position (then by arrival): one
    // consistent view taken under the queues' mutex, for pages and reports.
    std::vector<WaitingOrder> waiting();
    // The rank of the order in the queue of one writer.
    int getRankAt(int writer, int32_t order);

    // A writer has gone out of service: each order in its line that waits
    // for no other writer moves to the lines of the other writers that can
    // serve it, or, when none is left, leaves every line. Either way the
    // order gets a notice.
    void takeOutOfService(int writer);
    // What happened to an order's place while it waited, oldest first; the
    // texts are taken. `lost` says whether the order left every line.
    struct Notice {
        std::string text;
        bool lost = false;
    };
    std::vector<Notice> takeNotices(int32_t order);

    // The process-wide queues, replaced by the server set-up after every
    // configuration load; empty before the first.
    static std::shared_ptr<WriterQueues> current();
    static void setCurrent(std::shared_ptr<WriterQueues> queues);

private:
    std::mutex queuesMutex_;  // serialises all operations over the writer queues
    std::vector<std::unique_ptr<Queue>> queues_;
    std::vector<WriterRecord> writers_;  // the writers' speeds, same order
    // Who ordered and when, for every order in some queue; guarded by queuesMutex_.
    std::map<int32_t, WaitingOrder> details_;
    // What an order asks for: the medium type ("CD-R" when empty) by
    // position, -1 for an unknown type, which no writer serves; the speed
    // (1 when 0).
    struct Wanted {
        int medium = -1;
        int32_t required = 1;
    };
    static Wanted wanted(const std::string& mediumType, int32_t speed);
    // The writers that serve it, in table order: those that write the medium
    // at the speed or faster and are in service. The one serving rule.
    std::vector<size_t> writersFor(const Wanted& asked) const;
    // What a waiting order asks for, and what it must be told; guarded by queuesMutex_.
    // Whether writer i takes orders (its health record may say it is out of service).
    static bool inService(size_t i);
    struct Placement {
        Wanted asked;
        std::vector<Notice> notices;
    };
    std::map<int32_t, Placement> placements_;
};
