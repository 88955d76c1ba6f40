/*
 * Tests the writer records, the line that describes a writer's state, and the sorting of lines
 * sent by a client that waits. The fixture resets the shared WriterStatus records around each of
 * its tests, because reservations and states would otherwise leak from one test into the next.
 * Tests that depend on the calling thread run their body through onServerThread, gather results in
 * locals and check them after it returns. The two table tests use no fixture: they pass all input
 * as arguments and compare the result row by row.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/Exception.h"
#include "base/Thread.h"
#include "config/Config.h"
#include "protocol/queues/CancelLine.h"
#include "protocol/queues/WriterStateReport.h"
#include "recording/WriterStatus.h"

namespace {

// Runs `body` on a server Thread and waits (bounded) until it is done.
void onServerThread(std::function<void()> body) {
    // Holds its own copy of the body and only a pointer to the caller's flag. The flag is stored
    // last, so a caller that sees it true also sees everything the body wrote to captured locals.
    struct Runner : Thread {
        std::function<void()> body;
        std::atomic<bool>* done;
        void run() override {
            body();
            done->store(true);
        }
    };
    std::atomic<bool> done{false};
    auto* runner = new Runner;
    runner->body = std::move(body);
    runner->done = &done;
    // ASSERT_ macros return from the function they stand in, which is why this helper returns
    // void; a failure here ends the helper but not the test that called it.
    ASSERT_EQ(runner->start(), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(done.load());
}

class WriterStatusTest : public ::testing::Test {
protected:
    void SetUp() override { WriterStatus::resetAll(); }
    void TearDown() override { WriterStatus::resetAll(); }
};

TEST_F(WriterStatusTest, AThreadFindsOnlyTheWriterItReserved) {
    std::string before, after;
    // This and heldAfterRelease start at values the checks below reject, so a body that never got
    // that far cannot pass by accident.
    int held = -1;
    bool heldAfterRelease = true;
    onServerThread([&] {
        try {
            WriterStatus::heldByCurrentThread();
        } catch (const Exception& e) {
            before = e.message();
        }
        WriterStatus::at(3).reserve(nullptr, Thread::currentThread(), 1000);
        held = WriterStatus::heldByCurrentThread();
        // Leaves the record in a state other than reserved, so that the writerFree check at the
        // end proves that release() resets the state as well as the holder.
        WriterStatus::current().state = writerWriting;
        WriterStatus::at(3).release();
        heldAfterRelease = WriterStatus::findHeldByCurrentThread().has_value();
        try {
            WriterStatus::current();
        } catch (const Exception& e) {
            after = e.message();
        }
    });
    EXPECT_EQ(before, "Internal error: Has no writer");
    EXPECT_EQ(held, 3);
    EXPECT_FALSE(heldAfterRelease);
    EXPECT_EQ(after, "Internal error: Has no writer");
    EXPECT_EQ(WriterStatus::at(3).state.load(), writerFree);
    // Another thread (here the test's own, which is no server Thread) holds none.
    WriterStatus::at(2).reserve(nullptr, nullptr, 0);
    // Record 2 is reserved with a null thread. A lookup that matched a caller without a server
    // Thread against that null would return 2 here instead of nothing.
    EXPECT_FALSE(WriterStatus::findHeldByCurrentThread().has_value());
}

// Uses record 19 because it is the last valid index: 20 and -1 must throw, which pins the range to
// 0 to 19.
TEST_F(WriterStatusTest, RecordsStartInTheirInitialState) {
    WriterStatus& record = WriterStatus::at(19);
    EXPECT_EQ(record.fifo.load(), 100);
    EXPECT_EQ(record.state.load(), writerFree);
    EXPECT_EQ(record.medium.blankState, -1);
    EXPECT_EQ(record.medium.sectorSize, 2048);
    EXPECT_EQ(record.medium.nextWritableAddress, -1);
    EXPECT_EQ(record.medium.manufacturerIndex, -2);
    EXPECT_EQ(record.medium.mediumType, "CD-R");
    EXPECT_EQ(record.medium.writingSpeed, 1);
    EXPECT_THROW(WriterStatus::at(20), Exception);
    EXPECT_THROW(WriterStatus::at(-1), Exception);
}

TEST_F(WriterStatusTest, TheMailboxHandsALineOnOnce) {
    EXPECT_FALSE(takeMailboxLine(1).has_value());
    postToWriter(1, "W1 setAcceptKey2 abc");
    // Looking into writer 0's mailbox must neither find nor use up the line posted for writer 1,
    // which the next check still takes. The third look at mailbox 1 then finds it empty.
    EXPECT_FALSE(takeMailboxLine(0).has_value());
    EXPECT_EQ(takeMailboxLine(1).value_or(""), "W1 setAcceptKey2 abc");
    EXPECT_FALSE(takeMailboxLine(1).has_value());
    // A thread that holds no writer has no mailbox to look at.
    postToWriter(0, "cancel");
    // The line posted to writer 0 makes this check count: an absent writer number treated as 0
    // would hand out "cancel".
    EXPECT_FALSE(takeMailboxLine(std::nullopt).has_value());
}

TEST(WriterStateLine, NamesWhatTheWriterDoes) {
    struct Case {
        int state;
        int percent;
        time_t deadline;
        const char* holder;
        const char* text;
    };
    // A fixed clock makes the remaining times exact. A deadline of now + 3723 leaves 1 * 3600 + 2
    // * 60 + 3 seconds, shown as 01:02:03, and one 50 seconds in the past shows 00:00:00, not a
    // negative time.
    const time_t now = 100000;
    const Case cases[] = {
        {writerFree, 0, 0, "", "2 KILNSIM CD-RW 52X free"},
        {writerReserved, 0, now + 3723, "", "2 KILNSIM CD-RW 52X reserved 01:02:03"},
        {writerReserved, 0, now + 59, "anna@10.0.0.7", "2 KILNSIM CD-RW 52X reserved by anna@10.0.0.7 00:00:59"},
        {writerReserved, 0, now - 50, "", "2 KILNSIM CD-RW 52X reserved 00:00:00"},
        {writerBlanking, 12, 0, "", "2 KILNSIM CD-RW 52X blanking 12%"},
        {writerCreatingImage, 5, 0, "", "2 KILNSIM CD-RW 52X creating image 5%"},
        {writerWriting, 42, 0, "", "2 KILNSIM CD-RW 52X writing 42%"},
        {writerFixating, 99, 0, "", "2 KILNSIM CD-RW 52X fixating 99%"},
        {writerVerifying, 7, 0, "", "2 KILNSIM CD-RW 52X verifying 7%"},
        {writerReading, 0, 0, "", "2 KILNSIM CD-RW 52X reading 0%"},
        {11, 30, 0, "", "2 KILNSIM CD-RW 52X  30%"},
    };
    // The writer index passed is 1 and the text begins with 2, as users see writers counted from
    // one. State 11 has no name, which leaves two spaces before its percentage.
    for (const Case& c : cases) {
        EXPECT_EQ(writerStateLine(1, "KILNSIM CD-RW 52X", c.state, c.percent, c.deadline, c.holder, now), c.text);
    }
}

TEST_F(WriterStatusTest, TheReportCoversEveryWriterAndShowsUsersWhenAllowed) {
    Config config;
    // Only the first two records are to be reported, although more exist.
    config.writerCount = 2;
    config.writers[0].description = "A";
    config.writers[1].description = "B";
    Server* someHandler = reinterpret_cast<Server*>(&config);  // never dereferenced here
    // The deadline is 1600 and the report is made for time 1000, so 600 seconds remain and the
    // line must end in 00:10:00.
    WriterStatus::at(1).reserve(someHandler, nullptr, 1000 + 600);
    auto name = [](const Server&) { return std::string("bob@host"); };

    config.item("showUsers").setActiveValue("on");
    std::vector<std::string> lines = writerStateReport(config, name, 1000);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "1 A free");
    EXPECT_EQ(lines[1], "2 B reserved by bob@host 00:10:00");

    // The same Config is changed between two reports, so the setting has to be read on each call.
    // Turning it off drops the holder's name but keeps the remaining time.
    config.item("showUsers").setActiveValue("off");
    EXPECT_EQ(writerStateReport(config, name, 1000)[1], "2 B reserved 00:10:00");
}

TEST(CancelLineTest, ClassifiesTheLinesOfAWaitingClient) {
    using Kind = CancelLine::Kind;
    struct Case {
        const char* line;
        int served;
        Kind kind;
        int writer;
        const char* key;
    };
    // Command words match in either case and without their line end. A missing key becomes
    // "default", and the 40 character key is cut to its first 32. A valid number of another writer
    // gives ForOtherWriter with that number and no key; an out-of-range one such as W20 is ignored
    // and the command is taken as if unaddressed.
    const Case cases[] = {
        {"setBurnOffline", 0, Kind::BurnOffline, -1, ""},
        {"SETBURNOFFLINE\r\n", 0, Kind::BurnOffline, -1, ""},
        {"setAcceptEmptyCD", 0, Kind::AcceptEmptyCD, -1, ""},
        {"setAcceptKey2 k3y", 0, Kind::AcceptKey, -1, "k3y"},
        {"setAcceptKey", 0, Kind::AcceptKey, -1, "default"},
        {"setAcceptKey 0123456789012345678901234567890123456789", 0, Kind::AcceptKey, -1,
         "01234567890123456789012345678901"},
        {"setAcceptMedium", 0, Kind::AcceptMedium, -1, ""},
        {"setAcceptWithoutUserID", 0, Kind::AcceptWithoutUserID, -1, ""},
        {"cancel", 0, Kind::Cancel, -1, ""},
        {"noop", 0, Kind::Cancel, -1, ""},
        {"", 0, Kind::Cancel, -1, ""},
        // Addressed lines: to this wait's writer, out of range, or to another writer.
        {"W1 setAcceptKey2 abc", 1, Kind::AcceptKey, -1, "abc"},
        {"W1 setAcceptKey2 abc", 0, Kind::ForOtherWriter, 1, ""},
        {"W-1 setBurnOffline", 0, Kind::BurnOffline, -1, ""},
        {"W20 setBurnOffline", 0, Kind::BurnOffline, -1, ""},
        {"W0 cancel", -1, Kind::ForOtherWriter, 0, ""},  // a thread without a writer passes it on
        {"W setBurnOffline", 0, Kind::Cancel, -1, ""},    // a lone "W" is a command word
    };
    for (const Case& c : cases) {
        CancelLine result = classifyCancelLine(c.line, c.served);
        // The line is added to each message because the loop would otherwise not tell which row
        // failed.
        EXPECT_EQ(result.kind, c.kind) << c.line;
        EXPECT_EQ(result.writer, c.writer) << c.line;
        EXPECT_EQ(result.key, c.key) << c.line;
    }
    // Text after the "W" that is no number is an error, unlike the lone "W" above, which counts as
    // a cancel.
    EXPECT_THROW(classifyCancelLine("Wx setBurnOffline", 0), Exception);
}

}  // namespace
