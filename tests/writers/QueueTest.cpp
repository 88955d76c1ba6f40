#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "protocol/queues/Queue.h"

namespace {

std::string messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& e) {
        return e.message();
    }
    return "";
}

WriterRecord writer(int32_t cd, int32_t cdr, int32_t cdrw, int32_t dvdPlusR = 0) {
    WriterRecord record;
    record.speedCD = cd;
    record.speedCDR = cdr;
    record.speedCDRW = cdrw;
    record.speedDVDplusR = dvdPlusR;
    return record;
}

TEST(Queue, KeepsOrdersInArrivalOrderAndClosesGaps) {
    Queue queue;
    for (int32_t order : {7, 3, 9, 3}) queue.add(order);
    EXPECT_EQ(queue.getRank(7), 0);
    EXPECT_EQ(queue.getRank(3), 1);  // the first of two equal entries
    EXPECT_EQ(queue.getRank(9), 2);
    EXPECT_EQ(queue.getRank(42), Queue::notQueued);

    queue.remove(3);
    EXPECT_EQ(queue.getRank(9), 1);
    EXPECT_EQ(queue.getRank(3), 2);  // the second entry is still there
    queue.remove(42);                // absent: nothing happens
    EXPECT_EQ(queue.size(), 3);
    queue.remove(7);
    EXPECT_EQ(queue.getRank(9), 0);
}

TEST(Queue, RefusesTheThousandAndFirstOrder) {
    Queue queue;
    for (int32_t i = 0; i < Queue::capacity; ++i) queue.add(i);
    EXPECT_EQ(queue.getRank(999), 999);
    EXPECT_EQ(messageOf([&] { queue.add(1000); }), "too many users at the same time");
    queue.remove(0);
    EXPECT_NO_THROW(queue.add(1000));
    EXPECT_EQ(queue.getRank(1000), 999);
}

TEST(WriterQueues, EnqueuesWhereMediumAndSpeedQualify) {
    // Writer 0 reads and writes CDs at 8x, writer 1 writes CD-R at 4x and
    // DVD+R at 4x, writer 2 is mounted (serves nothing).
    struct Case {
        const char* medium;
        int32_t speed;
        std::vector<int> queues;  // empty: refused
        const char* message;
    };
    const Case cases[] = {
        {"", 0, {0, 1}, ""},  // CD-R at 1x by default
        {"CD-R", 8, {0}, ""},
        {"CD-R", 9, {}, "No 9x CD-R writer available!"},
        {"CD", 1, {0}, ""},
        {"CD-RW", 4, {0}, ""},
        {"DVD+R", 4, {1}, ""},
        {"DVD+R", 8, {}, "No 8x DVD+R writer available!"},
        {"DVD-R", 0, {}, "No 0x DVD-R writer available!"},
        {"dvd+r", 1, {}, "No 1x dvd+r writer available!"},  // names compare exactly
        {"Blu-ray", 1, {}, "No 1x Blu-ray writer available!"},
    };
    for (const Case& c : cases) {
        WriterQueues queues({writer(16, 8, 4), writer(0, 4, 0, 4), writer(0, 0, 0)});
        // The copy workers of an order are counted by the same rule.
        EXPECT_EQ(queues.servingWriters(c.medium, c.speed), static_cast<int>(c.queues.size()))
            << c.medium << " " << c.speed;
        std::string message = messageOf([&] { queues.enqueue(5, c.medium, c.speed); });
        EXPECT_EQ(message, c.message) << c.medium << " " << c.speed;
        for (int i = 0; i < queues.queueCount(); ++i) {
            bool expected = std::find(c.queues.begin(), c.queues.end(), i) != c.queues.end();
            EXPECT_EQ(queues.getRankAt(i, 5) == 0, expected) << c.medium << " " << c.speed << " queue " << i;
        }
    }
}

TEST(WriterQueues, TakeTheWritersOfTheConfiguration) {
    Config config;
    config.writerCount = 2;
    config.writers[0] = writer(16, 8, 4);
    config.writers[1] = writer(0, 4, 0, 4);
    config.writers[2] = writer(16, 52, 24);  // beyond writerCount: not a writer
    WriterQueues queues(config);
    EXPECT_EQ(queues.queueCount(), 2);
    EXPECT_EQ(messageOf([&] { queues.enqueue(1, "CD-R", 52); }), "No 52x CD-R writer available!");
    queues.enqueue(2, "DVD+R", 4);
    EXPECT_EQ(queues.takeFirst(2), 1);
}

TEST(WriterQueues, WithoutWritersEveryOrderIsRefused) {
    WriterQueues queues(std::vector<WriterRecord>{});
    EXPECT_EQ(messageOf([&] { queues.enqueue(1, "CD-R", 0); }), "No 0x CD-R writer available!");
    EXPECT_EQ(queues.getRank(1), Queue::notQueued);
    EXPECT_EQ(queues.takeFirst(1), -1);
}

TEST(WriterQueues, RankIsTheBestOverAllQueuesAndTakeFirstKeepsOnePlace) {
    WriterQueues queues({writer(16, 8, 4), writer(16, 8, 4)});
    queues.enqueue(1, "CD-R", 8);  // both queues: 1
    queues.enqueue(2, "CD-R", 8);  // both: 1 2
    queues.enqueue(3, "CD-R", 8);  // both: 1 2 3
    EXPECT_EQ(queues.getRank(3), 2);

    // Order 2 is not at a head: it keeps all its places.
    EXPECT_EQ(queues.takeFirst(2), -1);
    EXPECT_EQ(queues.getRankAt(0, 2), 1);
    EXPECT_EQ(queues.getRankAt(1, 2), 1);

    EXPECT_EQ(queues.takeFirst(1), 0);  // writer 0 serves order 1
    EXPECT_EQ(queues.getRankAt(0, 1), 0);
    EXPECT_EQ(queues.getRankAt(1, 1), Queue::notQueued);
    // Order 2 now heads writer 1's queue, order 3 follows it there.
    EXPECT_EQ(queues.getRank(2), 0);
    EXPECT_EQ(queues.takeFirst(2), 1);
    EXPECT_EQ(queues.getRank(3), 1);

    queues.remove(1);  // writer 0 is released
    EXPECT_EQ(queues.getRank(3), 0);
    EXPECT_EQ(queues.takeFirst(3), 0);
    queues.remove(2);
    queues.remove(3);
    for (int32_t order : {1, 2, 3}) EXPECT_EQ(queues.getRank(order), Queue::notQueued);
}

TEST(WriterQueues, AnOrderForOneWriterWaitsInItsLineAlone) {
    // Writer 1 writes nothing: an order for the disc in it waits there anyway.
    WriterQueues queues({writer(16, 8, 4), writer(0, 0, 0)});
    queues.enqueue(1, "CD-R", 0);
    queues.enqueueAt(2, 0);
    queues.enqueueAt(3, 1);
    EXPECT_EQ(queues.getRankAt(0, 2), 1);
    EXPECT_EQ(queues.getRankAt(1, 2), Queue::notQueued);
    EXPECT_EQ(queues.getRank(3), 0);
    EXPECT_EQ(queues.takeFirst(3), 1);
    for (int writer : {-1, 2})
        EXPECT_EQ(messageOf([&] { queues.enqueueAt(4, writer); }), "No writer " + std::to_string(writer + 1));
    EXPECT_EQ(queues.getRank(4), Queue::notQueued);
    // Taken out of service, the writer hands the order to no other.
    queues.takeOutOfService(0);
    EXPECT_EQ(queues.getRank(2), Queue::notQueued);
    std::vector<WriterQueues::Notice> notices = queues.takeNotices(2);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].lost);
}

TEST(WriterQueues, AFullQueueLeavesTheOrderInNoQueue) {
    // Writer 0 writes CD-R at 4x, writer 1 at 8x; 8x orders fill writer 1.
    WriterQueues queues({writer(16, 4, 4), writer(16, 8, 4)});
    for (int32_t i = 0; i < Queue::capacity; ++i) queues.enqueue(i, "CD-R", 8);
    EXPECT_EQ(queues.getRankAt(0, 0), Queue::notQueued);
    // A 1x order fits writer 0 but not the full writer 1: all or nothing.
    EXPECT_EQ(messageOf([&] { queues.enqueue(5000, "CD-R", 1); }), "too many users at the same time");
    EXPECT_EQ(queues.getRankAt(0, 5000), Queue::notQueued);
    EXPECT_EQ(queues.getRank(5000), Queue::notQueued);
}

TEST(WriterQueues, SnapshotListsTheWaitingOrdersByPosition) {
    WriterQueues queues({writer(8, 8, 4), writer(8, 8, 4, 8)});
    queues.enqueue(1, "CD-R", 1, "ann");
    queues.enqueue(2, "DVD+R", 1, "bob x");
    queues.enqueue(3, "", 1, "cid");
    std::vector<WaitingOrder> waiting = queues.waiting();
    ASSERT_EQ(waiting.size(), 3u);
    // ann heads both queues; bob waits behind her on the DVD writer; cid
    // waits behind ann on both.
    EXPECT_EQ(waiting[0].order, 1);
    EXPECT_EQ(waiting[0].position, 1);
    EXPECT_EQ(waiting[0].user, "ann");
    EXPECT_EQ(waiting[0].writers, (std::vector<int>{0, 1}));
    EXPECT_EQ(waiting[1].position, 2);
    EXPECT_EQ(waiting[2].position, 2);
    EXPECT_EQ(waiting[1].medium == "DVD+R" ? waiting[2].medium : waiting[1].medium, "CD-R");
    EXPECT_LE(time(nullptr) - waiting[0].since, 5);

    // Served orders wait no more: the ones behind move up.
    EXPECT_EQ(queues.takeFirst(1), 0);
    waiting = queues.waiting();
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_EQ(waiting[0].position, 1);
    EXPECT_EQ(waiting[0].order, 2);  // heads the DVD writer's queue now
    EXPECT_EQ(waiting[1].order, 3);
    EXPECT_EQ(waiting[1].position, 1);
    queues.remove(2);
    queues.remove(3);
    queues.remove(1);
    EXPECT_TRUE(queues.waiting().empty());
}

TEST(WriterQueues, CurrentIsReplacedAsAWhole) {
    auto first = std::make_shared<WriterQueues>(std::vector<WriterRecord>{writer(16, 8, 4)});
    WriterQueues::setCurrent(first);
    std::shared_ptr<WriterQueues> held = WriterQueues::current();
    WriterQueues::setCurrent(std::make_shared<WriterQueues>(std::vector<WriterRecord>{}));
    EXPECT_EQ(held, first);  // a holder keeps its queues alive
    EXPECT_EQ(WriterQueues::current()->queueCount(), 0);
    WriterQueues::setCurrent(nullptr);
}

// Many threads add, rank and remove their own orders on one queue: nothing
// is lost and nothing is left twice.
TEST(QueueStress, ConcurrentAddAndRemoveLoseNothing) {
    Queue queue;
    constexpr int threads = 16;
    constexpr int perThread = 40;
    std::atomic<int> faults{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (int i = 0; i < perThread; ++i) queue.add(t * 1000 + i);
                for (int i = 0; i < perThread; ++i) {
                    if (queue.getRank(t * 1000 + i) == Queue::notQueued) ++faults;
                }
                for (int i = 0; i < perThread; ++i) {
                    queue.remove(t * 1000 + i);
                    if (queue.getRank(t * 1000 + i) != Queue::notQueued) ++faults;
                }
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(queue.size(), 0);
}

// The life of an order, many at once: enqueue, wait for rank 0, take a
// writer, hold it alone, release. Every order is served exactly once, no
// writer ever has two holders, and on one writer orders are served in the
// order they were queued.
TEST(QueueStress, EveryOrderIsServedOnceAndInTurn) {
    for (int writers : {1, 3}) {
        std::vector<WriterRecord> table(static_cast<size_t>(writers), writer(16, 8, 4));
        WriterQueues queues(table);
        constexpr int clients = 24;
        std::mutex logMutex;  // guards queuedOrder and servedOrder
        std::vector<int32_t> queuedOrder;
        std::vector<int32_t> servedOrder;
        std::vector<std::atomic<int>> holders(static_cast<size_t>(writers));
        std::atomic<int> faults{0};
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&, c] {
                int32_t order = c + 1;
                {
                    std::lock_guard<std::mutex> guard(logMutex);
                    queues.enqueue(order, "CD-R", 0);
                    queuedOrder.push_back(order);
                }
                auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (queues.getRank(order) > 0) {
                    if (std::chrono::steady_clock::now() > deadline) {
                        ++faults;
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                int taken = queues.takeFirst(order);
                if (taken < 0) {
                    ++faults;
                    return;
                }
                if (holders[static_cast<size_t>(taken)].fetch_add(1) != 0) ++faults;
                {
                    std::lock_guard<std::mutex> guard(logMutex);
                    servedOrder.push_back(order);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(300));
                holders[static_cast<size_t>(taken)].fetch_sub(1);
                queues.remove(order);
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(faults.load(), 0) << writers << " writers";
        std::set<int32_t> served(servedOrder.begin(), servedOrder.end());
        EXPECT_EQ(served.size(), static_cast<size_t>(clients)) << writers << " writers";
        EXPECT_EQ(servedOrder.size(), static_cast<size_t>(clients)) << writers << " writers";
        if (writers == 1) {
            EXPECT_EQ(servedOrder, queuedOrder);
        }
        for (int32_t order = 1; order <= clients; ++order) EXPECT_EQ(queues.getRank(order), Queue::notQueued);
    }
}

}  // namespace
