#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Exception.h"
#include "config/Config.h"

namespace {

int32_t active(const Config& config, const char* key) { return config.getActiveInt(key); }

void setBoth(Config& config, int value) {
    config.item("historyLength").setActiveValue(std::to_string(value));
    config.item("idleTimeout").setActiveValue(std::to_string(value));
}

class Snapshots : public ::testing::Test {
protected:
    void SetUp() override {
        Config::install(std::make_shared<const Config>());
        Config::update([](Config& config) { setBoth(config, 1); });
    }
    void TearDown() override { Config::install(std::make_shared<const Config>()); }
};

// A reader that pinned the configuration reads it unchanged while a change is
// installed, and the new one once its pin has ended.
TEST_F(Snapshots, PinnedReaderKeepsItsSnapshotAcrossAChange) {
    std::mutex lock;
    std::condition_variable turn;
    int stage = 0;  // 1: the reader pinned, 2: the change is installed
    int32_t duringChange = 0;
    int32_t afterPin = 0;
    std::thread reader([&] {
        {
            PinnedConfig pinned;
            ConfigSnapshot held = Config::current();
            {
                std::unique_lock<std::mutex> guard(lock);
                stage = 1;
                turn.notify_all();
                turn.wait(guard, [&] { return stage == 2; });
            }
            duringChange = active(*Config::current(), "historyLength");
            EXPECT_EQ(Config::current(), held);
        }
        afterPin = active(*Config::current(), "historyLength");
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        turn.wait(guard, [&] { return stage == 1; });
    }
    ConfigSnapshot old = Config::latest();
    Config::update([](Config& config) { setBoth(config, 2); });
    EXPECT_EQ(active(*old, "historyLength"), 1) << "the change was made in place";
    {
        std::lock_guard<std::mutex> guard(lock);
        stage = 2;
        turn.notify_all();
    }
    reader.join();
    EXPECT_EQ(duringChange, 1);
    EXPECT_EQ(afterPin, 2);
    EXPECT_EQ(active(*Config::current(), "historyLength"), 2);
}

// Readers racing a stream of changes never see one half made: two keys that
// every change sets together always agree, and no reader goes back in time.
TEST_F(Snapshots, ReadersNeverSeeAHalfMadeChange) {
    constexpr int changes = 300;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> backwards{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            int32_t last = 0;
            for (int round = 0; round < 200000 && !done.load(); ++round) {
                ConfigSnapshot config = Config::current();
                int32_t first = active(*config, "historyLength");
                int32_t second = active(*config, "idleTimeout");
                if (first != second) ++torn;
                if (first < last) ++backwards;
                last = first;
            }
        });
    }
    for (int n = 2; n <= changes; ++n) Config::update([n](Config& config) { setBoth(config, n); });
    done = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_EQ(active(*Config::current(), "idleTimeout"), changes);
}

// A copy has values of its own, but the error is one for every copy: a
// warning set while a snapshot is in use is seen by the one that follows.
TEST_F(Snapshots, CopiesShareTheErrorButNotTheValues) {
    ConfigSnapshot before = Config::current();
    std::shared_ptr<Config> copy = before->copy();
    setBoth(*copy, 7);
    copy->item("httpDir").setActiveValue("/elsewhere");
    EXPECT_EQ(active(*before, "historyLength"), 1);
    EXPECT_NE(before->getActiveValue("httpDir"), "/elsewhere");

    before->setError(95, Config::reloadPendingText, Config::reloadPendingHelp);
    EXPECT_EQ(copy->error().text, Config::reloadPendingText);
    EXPECT_FALSE(copy->setError(95, "lower or equal gives way", ""));
    EXPECT_TRUE(copy->setError(Config::fileErrorLevel, "line 1: bad", "help"));
    EXPECT_EQ(before->error().text, "line 1: bad");
    EXPECT_EQ(before->error().help, "help");
    copy->clearError();
    EXPECT_EQ(before->error().level, 0);
    // A configuration built anew has an error of its own.
    Config fresh;
    fresh.setError(Config::fileErrorLevel, "elsewhere", "");
    EXPECT_EQ(before->error().level, 0);
}

// A change's error shows when the change is installed, not while it is made.
TEST_F(Snapshots, AChangesErrorShowsOnceItIsInstalled) {
    ConfigSnapshot before = Config::current();
    before->setError(95, Config::reloadPendingText, Config::reloadPendingHelp);
    Config::update([](Config& config) {
        config.clearError();
        config.setError(Config::fileErrorLevel, "line 2: bad", "");
        EXPECT_EQ(Config::latest()->error().text, Config::reloadPendingText);
    });
    EXPECT_EQ(Config::current()->error().text, "line 2: bad");
    EXPECT_EQ(before->error().text, "line 2: bad");
    Config::current()->clearError();
}

// A change that fails half-way is installed as far as it went, as a reload
// that stopped at a failed check leaves what it had read.
TEST_F(Snapshots, AFailedChangeIsInstalledAsFarAsItWent) {
    EXPECT_THROW(Config::update([](Config& config) {
                     config.item("historyLength").setActiveValue("5");
                     throw Exception("check failed");
                 }),
                 Exception);
    EXPECT_EQ(active(*Config::current(), "historyLength"), 5);
    EXPECT_EQ(active(*Config::current(), "idleTimeout"), 1);
}

}  // namespace
