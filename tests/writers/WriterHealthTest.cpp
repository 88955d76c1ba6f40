/*
 * Checks when a run of failures takes a writer out of service and what then happens to the orders
 * waiting for it. A failure counts only if state and message point to the drive or the medium, and
 * a success or putBack() ends the run. The queue tests first mark a writer through its health
 * record and then call takeOutOfService, which moves or drops orders and leaves a notice for each.
 * WriterStatus is shared by the whole process, so these tests reset it before and after.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/Exception.h"
#include "protocol/queues/Queue.h"
#include "recording/WriterHealth.h"
#include "recording/WriterStatus.h"

namespace {

TEST(WriterHealth, CountsOnlyFailuresOfTheDriveOrTheMedium) {
    struct Case {
        int state;
        std::string message;
        bool counts;
    };
    // The state alone does not decide: while writing, "write error" counts, but "cancelled" and
    // "Unexpected end of outStream" do not.
    const Case cases[] = {
        {writerWriting, "write error", true},
        {writerFixating, "unknown cdrecord error", true},
        {writerVerifying, "3 verify errors", true},
        {writerBlanking, "cdrecord timeout", true},
        {writerWriting, "cancelled", false},
        {writerWriting, "Unexpected end of outStream", false},
        {writerReserved, "reservation cancelled", false},
        {writerReserved, "reservation timeout", false},
        {writerCreatingImage, "can't make CD-image", false},
        {writerFree, "No 8x CD-R writer available!", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isDriveOrMediumFailure(c.state, c.message), c.counts) << c.message;
}

// With a limit of 3 the count runs 1, 2, then 0 after the success, 1, still 1 after the unverified
// success, 2 for the verify error, unchanged by the cancellation, and 3.
TEST(WriterHealth, OutOfServiceAfterTheLimitInARowAndBackAgain) {
    WriterHealth health;
    EXPECT_FALSE(health.recordFailure(writerWriting, "write error", 3));
    EXPECT_FALSE(health.recordFailure(writerWriting, "write error", 3));
    // A success in between starts the count again; one still to be verified does not.
    health.recordSuccess(1 << 20, 1, 4, false);
    EXPECT_EQ(health.figures().failuresInARow, 0);
    EXPECT_FALSE(health.recordFailure(writerWriting, "write error", 3));
    health.recordSuccess(1 << 20, 1, 4, false, false);
    EXPECT_FALSE(health.recordFailure(writerVerifying, "2 verify errors", 3));
    EXPECT_FALSE(health.recordFailure(writerWriting, "cancelled", 3));
    // True is returned only by the failure that takes the writer out, so a caller can act on it
    // once.
    EXPECT_TRUE(health.recordFailure(writerWriting, "write error", 3));
    EXPECT_TRUE(health.outOfService());
    // Further failures do not take it out again.
    EXPECT_FALSE(health.recordFailure(writerWriting, "write error", 3));
    WriterHealthFigures figures = health.figures();
    // Six because the failure after the writer went out is still counted, while the cancelled
    // order is not.
    EXPECT_EQ(figures.failed, 6);
    EXPECT_EQ(figures.verifyFailures, 1);
    EXPECT_EQ(figures.written, 2);
    EXPECT_EQ(figures.outOfServiceReason, "3 failures in a row, the last: write error");
    // 1 MiB in one second is 6.83x of a CD; 4x was asked.
    EXPECT_EQ(figures.reachedSpeed100, 682);
    // Both speeds are in hundredths. 1048576 bytes per second divided by 153600 for single speed
    // is 6.826, which is cut to 682 and not rounded.
    EXPECT_EQ(figures.askedSpeed100, 400);
    health.putBack();
    EXPECT_FALSE(health.outOfService());
    EXPECT_EQ(health.figures().failuresInARow, 0);
}

// Ten failures in a row would pass any small limit, so this shows that 0 switches the rule off.
TEST(WriterHealth, LimitZeroNeverTakesAWriterOut) {
    WriterHealth health;
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(health.recordFailure(writerWriting, "write error", 0));
    EXPECT_FALSE(health.outOfService());
}

WriterRecord cdWriter(int32_t speed) {
    WriterRecord record;
    record.speedCDR = speed;
    return record;
}

TEST(WriterQueues, AWriterOutOfServiceMovesOrReleasesItsWaitingOrders) {
    WriterStatus::resetAll();
    // Speed 48 can be served by the first writer alone and speed 8 by all three. Indexes start at
    // 0, whereas the notices number writers from 1.
    WriterQueues queues({cdWriter(48), cdWriter(8), cdWriter(8)});
    queues.enqueue(1, "CD-R", 48, "ann");  // writer 1 only; takes it
    ASSERT_EQ(queues.takeFirst(1), 0);
    queues.enqueue(2, "CD-R", 48, "bob", 2);  // writer 1 only
    queues.enqueue(3, "CD-R", 8, "cid");      // every writer
    std::vector<WaitingOrder> waiting = queues.waiting();
    // Order 1 is missing from the list because it is being served, though it still holds its place
    // in the line.
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_EQ(waiting[0].order, 2);
    EXPECT_EQ(waiting[0].user, "bob");
    EXPECT_EQ(waiting[0].copies, 2);
    EXPECT_EQ(waiting[0].writers, std::vector<int>{0});
    EXPECT_EQ(waiting[1].order, 3);
    EXPECT_EQ(waiting[1].writers, (std::vector<int>{0, 1, 2}));
    // Second in writer 1's line, first in the others.
    EXPECT_EQ(waiting[1].ranks, (std::vector<int>{2, 1, 1}));

    // The health record must be marked before the queues are told, since the search for other
    // writers has to leave this one out.
    ASSERT_TRUE(WriterStatus::at(0).health.recordFailure(writerWriting, "write error", 1));
    queues.takeOutOfService(0);
    std::vector<WriterQueues::Notice> lost = queues.takeNotices(2);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_TRUE(lost[0].lost);
    EXPECT_EQ(lost[0].text, "writer 1 is out of service; no other writer can serve this order");
    EXPECT_EQ(queues.getRank(2), Queue::notQueued);
    std::vector<WriterQueues::Notice> moved = queues.takeNotices(3);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_FALSE(moved[0].lost);
    EXPECT_EQ(moved[0].text, "writer 1 is out of service; waiting for another writer");
    EXPECT_EQ(queues.getRankAt(0, 3), Queue::notQueued);
    // Ranks asked for here start at 0, while those in the waiting list start at 1.
    EXPECT_EQ(queues.getRankAt(1, 3), 0);
    EXPECT_TRUE(queues.takeNotices(3).empty());
    // The served order keeps its place; new orders skip the writer.
    EXPECT_EQ(queues.getRankAt(0, 1), 0);
    EXPECT_EQ(queues.servingWriters("CD-R", 8), 2);
    EXPECT_EQ(queues.servingWriters("CD-R", 48), 0);
    queues.enqueue(4, "CD-R", 8);
    EXPECT_EQ(queues.getRankAt(0, 4), Queue::notQueued);
    // No writer in service reaches speed 48 any more, so the order is refused at once and does not
    // wait.
    EXPECT_THROW(queues.enqueue(5, "CD-R", 48), Exception);
    WriterStatus::resetAll();
}

TEST(WriterQueues, AnOrderAloneInALineMovesToTheOtherWriters) {
    WriterStatus::resetAll();
    WriterQueues queues({cdWriter(8), cdWriter(8)});
    // Writer 2 is out of service when the order joins, back before writer 1 fails.
    ASSERT_TRUE(WriterStatus::at(1).health.recordFailure(writerWriting, "write error", 1));
    queues.enqueue(3, "CD-R", 8);
    EXPECT_EQ(queues.getRankAt(1, 3), Queue::notQueued);
    // Being back in service does not by itself put the order into this writer's line. That happens
    // in takeOutOfService below, which looks for writers anew.
    WriterStatus::at(1).health.putBack();
    ASSERT_TRUE(WriterStatus::at(0).health.recordFailure(writerWriting, "write error", 1));
    queues.takeOutOfService(0);
    std::vector<WriterQueues::Notice> notices = queues.takeNotices(3);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_FALSE(notices[0].lost);
    // With one writer left the notice names it. The test above had two left and expects "another
    // writer".
    EXPECT_EQ(notices[0].text, "writer 1 is out of service; waiting for writer 2");
    EXPECT_EQ(queues.getRankAt(1, 3), 0);
    WriterStatus::resetAll();
}

}  // namespace
