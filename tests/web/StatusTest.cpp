// The blocks of the status page and the order history behind them.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/Config.h"
#include "recording/WriterStatus.h"
#include "web/Status.h"

namespace {

class StatusBlocks : public testing::Test {
protected:
    void SetUp() override {
        Status::resetHistory();
        saved_ = {config().getActiveInt("historyLength"), config().getActiveBoolean("showUsers")};
    }
    void TearDown() override {
        Status::resetHistory();
        config().item("historyLength").setActiveValue(std::to_string(saved_.first));
        config().item("showUsers").setActiveValue(saved_.second ? "on" : "off");
        config().writerCount = 0;
        WriterStatus::resetAll();
    }
    static Config& config() { return Config::current(); }
    static void order(int64_t kilobytes, const std::string& result = "OK", const std::string& user = "bob") {
        const std::string info[4];
        Status::addHistory("2026-01-02", "10:11:12", user, kilobytes, result, info);
    }
    static int rows(const std::string& block) {
        int n = 0;
        for (size_t at = block.find("<tr><td"); at != std::string::npos; at = block.find("<tr><td", at + 1)) ++n;
        return n;
    }

    std::pair<int, bool> saved_;
};

TEST_F(StatusBlocks, SizesAndUsers) {
    struct Case {
        int64_t kilobytes;
        const char* shown;
    } cases[] = {{1024, ">1024 KB</td>"}, {1025, ">1 MB</td>"}, {5000, ">4 MB</td>"}, {0, ">0 KB</td>"}};
    for (const Case& c : cases) {
        Status::resetHistory();
        order(c.kilobytes);
        EXPECT_NE(Status::historyBlock().find(c.shown), std::string::npos) << c.kilobytes;
    }
    config().item("showUsers").setActiveValue("off");
    order(1, "OK", "<alice>");
    std::string block = Status::historyBlock();
    EXPECT_NE(block.find("<i18n>anonymous</i18n>"), std::string::npos);
    EXPECT_EQ(block.find("alice"), std::string::npos);
}

TEST_F(StatusBlocks, RingKeepsTheLastHundredNewestFirst) {
    for (int i = 0; i < 101; ++i) order(1);
    config().item("historyLength").setActiveValue("100");
    std::string block = Status::historyBlock();
    EXPECT_EQ(rows(block), 100);
    size_t newest = block.find(">101</td>");
    size_t oldest = block.find(">2</td>");
    ASSERT_NE(newest, std::string::npos);
    ASSERT_NE(oldest, std::string::npos);
    EXPECT_LT(newest, oldest);
    EXPECT_EQ(block.find(">1</td><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">2026"), std::string::npos);
    config().item("historyLength").setActiveValue("10");
    block = Status::historyBlock();
    EXPECT_EQ(rows(block), 10);
    EXPECT_NE(block.find(">92</td>"), std::string::npos);
    EXPECT_EQ(block.find(">91</td>"), std::string::npos);
}

TEST_F(StatusBlocks, StatisticsCountSuccessfulOrdersOnly) {
    order(2 * 1024 * 1024);
    order(3 * 1024 * 1024, "ERROR");
    std::string block = Status::statisticsBlock();
    EXPECT_NE(block.find("<i18n>Sessions</i18n></td><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">1</td>"),
              std::string::npos)
        << block;
    EXPECT_NE(block.find("<i18n>GB written</i18n></td><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">2</td>"),
              std::string::npos)
        << block;
}

TEST_F(StatusBlocks, OrderLogBeforeAndAfterTheStart) {
    std::string path = std::filesystem::temp_directory_path() / ("kiln-sessions-" + std::to_string(getpid()));
    {
        std::ofstream log(path);
        log << "2026-01-01 09:00:00 ann                  00:00:01 00:01:00 2097152 data OK\n"
            << "2026-01-01 09:10:00 ann                  00:00:01 00:01:00 notANumber data OK\n"
            << "2026-01-01 09:20:00 bob                  00:00:01 00:01:00 1024 audio write_error\n";
    }
    Status::loadHistory(path);
    {
        std::ofstream log(path, std::ios::app);
        log << "2026-01-01 10:00:00 cid                  00:00:01 00:01:00 1048576 data OK\n";
    }
    std::string history = Status::historyBlock();
    EXPECT_EQ(rows(history), 3);
    EXPECT_NE(history.find("write error"), std::string::npos);
    EXPECT_LT(history.find("cid"), history.find("ann"));
    std::string statistics = Status::statisticsBlock();
    // One order since the start, two in all.
    EXPECT_NE(statistics.find(">1</td><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">2</td>"),
              std::string::npos)
        << statistics;
    std::filesystem::remove(path);
}

TEST_F(StatusBlocks, WriterStates) {
    config().writerCount = 2;
    config().writers[0].description = "Writer A";
    config().writers[0].mediaList = "CD-R";
    config().writers[1].description = "Writer B";
    config().writers[1].mediaList = "";
    WriterStatus::at(0).state = writerReserved;
    WriterStatus::at(0).deadline = time(nullptr) + 90;
    WriterStatus::at(1).state = writerWriting;
    WriterStatus::at(1).percent = 42;
    std::string block = Status::writersBlock();
    EXPECT_NE(block.find("Writer A</td><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">CD-R</td>"),
              std::string::npos);
    EXPECT_NE(block.find("<i18n>reserved</i18n></td><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">00:01:"),
              std::string::npos)
        << block;
    EXPECT_NE(block.find(">-</td>"), std::string::npos);
    EXPECT_NE(block.find("<i18n>writing</i18n> (cdrecord)</td><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">"
                         "&nbsp;42%</td></tr>"),
              std::string::npos)
        << block;
    EXPECT_EQ(Status::timeLeft(1000 + 90, 1000), "00:01:30");
    EXPECT_EQ(Status::timeLeft(1000, 2000), "00:00:00");
    EXPECT_EQ(Status::timeLeft(3 * 3600 + 61, 0), "03:01:01");
}

}  // namespace
