/*
 * Runs small functions on real threads and checks numbering, self-deletion, escaping exceptions
 * and renumbering after a fork. A launched thread object belongs to itself, so the tests watch the
 * global count of thread objects fall back instead of joining. That count is also the sign that
 * results written by the thread are ready to be read. The fork test does its checks in the child
 * and reports them through the exit status.
 */
#include "base/Thread.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/Exception.h"

namespace {

class FunctionThread : public Thread {
public:
    // The body receives the thread object itself, so a test can compare it with currentThread().
    explicit FunctionThread(std::function<void(Thread*)> body) : body_(std::move(body)) {}
    void run() override { body_(this); }

private:
    std::function<void(Thread*)> body_;
};

// Polls (the design has no condition variables) until the predicate holds.
bool waitUntil(const std::function<bool()>& done) {
    // Waits about two seconds at most, 400 times 5 ms, and then checks one last time.
    for (int i = 0; i < 400; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

}  // namespace

TEST(Thread, MainThreadIsNumberedWithTheProcessId) {
    Thread* main = Thread::currentThread();
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->getNumber(), static_cast<int>(getpid()));
}

TEST(Thread, LaterThreadsGetTheFollowingNumbers) {
    FunctionThread first([](Thread*) {});
    FunctionThread second([](Thread*) {});
    // Numbers are given out at construction, as neither thread is ever launched.
    EXPECT_EQ(second.getNumber(), first.getNumber() + 1);
}

TEST(Thread, StartedThreadSeesItselfAndDeletesItselfAfterRun) {
    const int before = Thread::count();
    // Atomic because the new thread writes them while the test's own thread is running.
    std::atomic<Thread*> seen{nullptr};
    std::atomic<int> seenNumber{0};
    auto thread = std::make_unique<FunctionThread>([&](Thread* self) {
        seen = Thread::currentThread() == self ? self : nullptr;
        seenNumber = Thread::currentThread() ? Thread::currentThread()->getNumber() : -1;
    });
    // Must be read before launch, which takes the object over; afterwards it may be deleted at any
    // moment.
    const int number = thread->getNumber();
    EXPECT_EQ(Thread::count(), before + 1);
    ASSERT_EQ(Thread::launch(std::move(thread)), 0);
    ASSERT_TRUE(waitUntil([&] { return Thread::count() == before; }));
    EXPECT_NE(seen.load(), nullptr);
    EXPECT_EQ(seenNumber.load(), number);  // all threads share one process id here
}

TEST(Thread, ExceptionEscapingRunDoesNotEndTheProcess) {
    const int before = Thread::count();
    ASSERT_EQ(Thread::launch(std::make_unique<FunctionThread>([](Thread*) { throw Exception("lost"); })), 0);
    // The count must drop here too, so the object is deleted even when run() ends by an exception.
    EXPECT_TRUE(waitUntil([&] { return Thread::count() == before; }));
}

TEST(Thread, AfterForkRenumbersTheOnlyThread) {
    // In a child process: with only the main thread alive it takes the new
    // pid; with a second Thread object alive nothing changes.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Test assertions in the child would not reach the parent, so each check sets a bit of its
        // own: 1, 2 or 4. An exit status of 5, for instance, means that the first and third
        // failed.
        int code = 0;
        const int oldNumber = Thread::currentThread()->getNumber();
        {
            Thread extra;
            Thread::afterFork(getpid());
            if (Thread::currentThread()->getNumber() != oldNumber) code |= 1;
        }
        Thread::afterFork(getpid());
        if (Thread::currentThread()->getNumber() != static_cast<int>(getpid())) code |= 2;
        Thread next;
        if (next.getNumber() != static_cast<int>(getpid()) + 1) code |= 4;
        // Leaves at once, without running the exit handlers and stream buffers inherited from the
        // parent.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
