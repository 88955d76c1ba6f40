// The blocks of the status page and the order history behind them.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/Config.h"
#include "recording/WriterStatus.h"
#include "web/LocalDates.h"
#include "web/Status.h"

namespace {

// The history, the configuration and the writer states belong to the process, so what one test
// leaves there reaches the next. The fixture empties the history on both sides of a test and puts
// back historyLength and showUsers. A test that changes another setting has to restore it itself,
// as the one for the project columns does with askForProjectInfo.
class StatusBlocks : public testing::Test {
protected:
    void SetUp() override {
        Status::resetHistory();
        saved_ = {Config::current()->getActiveInt("historyLength"), Config::current()->getActiveBoolean("showUsers")};
    }
    void TearDown() override {
        Status::resetHistory();
        // Settings take their values as text, hence the number as a string and the flag as "on" or
        // "off". A writer count of 0 takes the writers of WriterStates out of the configuration
        // again.
        Config::update([&](Config& config) {
            config.item("historyLength").setActiveValue(std::to_string(saved_.first));
            config.item("showUsers").setActiveValue(saved_.second ? "on" : "off");
            config.writerCount = 0;
        });
        WriterStatus::resetAll();
    }
    // Adds an order with a fixed date and time and four empty project texts, so that a test names
    // just the values it looks at.
    static void order(int64_t kilobytes, const std::string& result = "OK", const std::string& user = "bob") {
        const std::string info[4];
        Status::addHistory("2026-01-02", "10:11:12", user, kilobytes, result, info);
    }
    // Counts the data rows of a block. The header's cells are <th>, so its row does not match.
    static int rows(const std::string& block) {
        int n = 0;
        for (size_t at = block.find("<tr><td"); at != std::string::npos; at = block.find("<tr><td", at + 1)) ++n;
        return n;
    }

    // historyLength first, showUsers second, as SetUp() found them.
    std::pair<int, bool> saved_;
};

// Sizes change their unit above 1024, not at it, and are cut rather than rounded: 1024 stays in
// KB, 1025 becomes 1 MB and 5000 / 1024 = 4.88 shows as 4 MB.
TEST_F(StatusBlocks, SizesAndUsers) {
    struct Case {
        int64_t kilobytes;
        const char* shown;
    } cases[] = {{1024, ">1024 KB</td>"}, {1025, ">1 MB</td>"}, {5000, ">4 MB</td>"}, {0, ">0 KB</td>"}};
    for (const Case& c : cases) {
        // Without this, the text of an earlier case could satisfy the search.
        Status::resetHistory();
        order(c.kilobytes);
        EXPECT_NE(Status::historyBlock().find(c.shown), std::string::npos) << c.kilobytes;
    }
    Config::update([&](Config& config) { config.item("showUsers").setActiveValue("off"); });
    order(1, "OK", "<alice>");
    std::string block = Status::historyBlock();
    EXPECT_NE(block.find("<i18n>anonymous</i18n>"), std::string::npos);
    // The search leaves out the angle brackets, so it finds the name whether it was escaped or
    // not.
    EXPECT_EQ(block.find("alice"), std::string::npos);
}

// The history holds 100 orders, so the 101st pushes out the first. Orders keep their running
// number: afterwards the rows go from 101 down to 2.
TEST_F(StatusBlocks, RingKeepsTheLastHundredNewestFirst) {
    for (int i = 0; i < 101; ++i) order(1);
    Config::update([&](Config& config) { config.item("historyLength").setActiveValue("100"); });
    std::string block = Status::historyBlock();
    EXPECT_EQ(rows(block), 100);
    size_t newest = block.find(">101</td>");
    size_t oldest = block.find(">2</td>");
    ASSERT_NE(newest, std::string::npos);
    ASSERT_NE(oldest, std::string::npos);
    EXPECT_LT(newest, oldest);
    // The number cell is matched together with the start of the date cell behind it, so that a 1
    // in another column does not count.
    EXPECT_EQ(block.find(">1</td><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">2026"), std::string::npos);
    // No order is added here: the setting limits what is shown from the same history. The last ten
    // of 101 are 92 to 101.
    Config::update([&](Config& config) { config.item("historyLength").setActiveValue("10"); });
    block = Status::historyBlock();
    EXPECT_EQ(rows(block), 10);
    EXPECT_NE(block.find(">92</td>"), std::string::npos);
    EXPECT_EQ(block.find(">91</td>"), std::string::npos);
}

// Sizes are in kilobytes, so the good order is 2 GB. If the failed one counted too, the block
// would show 2 sessions and 5 GB.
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
    // Orders read here belong to the time before the start: they appear in the history and in the
    // overall figures, but not in those since the start.
    Status::loadHistory(path);
    {
        std::ofstream log(path, std::ios::app);
        // This line is appended with no second call of loadHistory(), so the blocks have to notice
        // themselves that the log has grown.
        log << "2026-01-01 10:00:00 cid                  00:00:01 00:01:00 1048576 data OK\n";
    }
    std::string history = Status::historyBlock();
    // ann, bob and cid; the line whose size is not a number is left out.
    EXPECT_EQ(rows(history), 3);
    // The log writes blanks in a result as underscores, and the page shows them as blanks again.
    EXPECT_NE(history.find("write error"), std::string::npos);
    EXPECT_LT(history.find("cid"), history.find("ann"));
    std::string statistics = Status::statisticsBlock();
    // One order since the start, two in all.
    EXPECT_NE(statistics.find(">1</td><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">2</td>"),
              std::string::npos)
        << statistics;
    std::filesystem::remove(path);
}

// A user ID may contain blanks, so the fields behind it are found by their shape, two times and a
// number, and not by counting words. When the user ID itself has that shape, the later match wins:
// "x 00:00:01 00:00:01 7 y" is the user and 3072 the size. A time among the project texts at the
// end lacks the rest of the shape and does not mislead the search.
TEST(OrderLogLines, UserIDsWithBlanksKeepTheFieldsInPlace) {
    struct Case {
        const char* line;
        bool order;
        const char* user;
        // The log holds bytes and the record kilobytes: 2097152 / 1024 = 2048.
        int64_t kilobytes;
        const char* result;
        const char* contents;  // the fourth project text
    } cases[] = {
        {"20261221 09:00:00 ann                  00:00:01 00:01:00 2097152 S OK", true, "ann", 2048, "OK", ""},
        {"20261221 09:00:00 user x h<img%20src=x>  00:00:01 00:01:00 1048576 S OK", true, "user x h<img%20src=x>",
         1024, "OK", ""},
        {"20261221 09:00:00 a\tb                  00:00:02 00:00:03 0 D write_error", true, "a\tb", 0, "write error", ""},
        // A user ID that looks like the fields themselves.
        {"20261221 09:00:00 x 00:00:01 00:00:01 7 y 00:00:05 01:00:00 3072 A OK", true,
         "x 00:00:01 00:00:01 7 y", 3, "OK", ""},
        {"20261221 09:00:00 bob   00:00:01 00:01:00 1024 I OK me you label the_contents", true, "bob", 1, "OK",
         "the contents"},
        {"20261221 09:00:00 a b   00:00:01 00:01:00 1024 I OK me you label 00:00:01", true, "a b", 1, "OK",
         "00:00:01"},
        // An empty user ID still leaves the fields where they belong.
        {"20261221 09:00:00                      00:00:01 00:01:00 1024 I OK", true, "", 1, "OK", ""},
        {"20261221 09:10:00 ann 00:00:01 00:01:00 notANumber data OK", false, "", 0, "", ""},
        {"garbage", false, "", 0, "", ""},
        {"", false, "", 0, "", ""},
    };
    for (const Case& c : cases) {
        Status::OrderRecord order;
        // A line that is refused must leave the caller's record as it was; this value shows
        // whether it did.
        order.user = "untouched";
        ASSERT_EQ(Status::parseOrderLogLine(c.line, order), c.order) << c.line;
        if (!c.order) {
            EXPECT_EQ(order.user, "untouched") << c.line;
            continue;
        }
        EXPECT_EQ(order.date, "20261221") << c.line;
        EXPECT_EQ(order.user, c.user) << c.line;
        EXPECT_EQ(order.kilobytes, c.kilobytes) << c.line;
        EXPECT_EQ(order.result, c.result) << c.line;
        // Project texts that the line does not have come out empty.
        EXPECT_EQ(order.info[3], c.contents) << c.line;
    }
}

// The setting is applied when the block is built, not when an order is added. An order from the
// time without project texts therefore gets cells for them too; otherwise its row would be shorter
// than the header.
TEST_F(StatusBlocks, ProjectColumnsFollowTheSettingForEveryRow) {
    Config::update([&](Config& config) { config.item("askForProjectInfo").setActiveValue("off"); });
    order(1, "OK", "early");
    Config::update([&](Config& config) { config.item("askForProjectInfo").setActiveValue("on"); });
    const std::string info[4] = {"me", "you", "label", "contents"};
    // order() passes empty project texts, so this one goes to addHistory() directly.
    Status::addHistory("20261221", "10:00:00", "late", 1, "OK", info);
    std::string block = Status::historyBlock();
    // The block is already built, so the setting can go back before the checks, and one that fails
    // does not leave it on for other tests.
    Config::update([&](Config& config) { config.item("askForProjectInfo").setActiveValue("off"); });
    // Every row has as many cells as the header has columns.
    size_t columns = 0;
    for (size_t at = block.find("<th>"); at != std::string::npos; at = block.find("<th>", at + 1)) ++columns;
    EXPECT_EQ(columns, 10u);
    for (size_t row = block.find("<tr><td"); row != std::string::npos; row = block.find("<tr><td", row + 1)) {
        size_t end = block.find("</tr>", row);
        size_t cells = 0;
        // When no further cell follows, find() returns npos, which is greater than end and stops
        // the loop as well.
        for (size_t at = block.find("<td", row); at < end; at = block.find("<td", at + 1)) ++cells;
        EXPECT_EQ(cells, columns) << block.substr(row, end - row);
    }
    EXPECT_NE(block.find(">contents</td>"), std::string::npos);
    // Switched off again, no row keeps the extra cells.
    EXPECT_EQ(Status::historyBlock().find(">contents</td>"), std::string::npos);
}

// Both forms of date in the log are understood. German gets two-digit day and month, the other
// languages here a day without leading zero and an English month name. What is not a date, such as
// month 13 or seven digits, comes back unchanged and unescaped.
TEST(LocalDates, UsualFormOfTheLanguage) {
    struct Case {
        const char* logged;
        const char* language;
        const char* shown;
    } cases[] = {
        {"20261221", "de", "21.12.2026"}, {"20261221", "en", "21 Dec 2026"}, {"2026-01-02", "de", "02.01.2026"},
        {"2026-01-02", "fr", "2 Jan 2026"}, {"20261321", "de", "20261321"},  {"2026122", "en", "2026122"},
        {"<b>", "de", "<b>"},
    };
    for (const Case& c : cases) EXPECT_EQ(localDateOfLog(c.logged, c.language), c.shown) << c.logged;
}

TEST_F(StatusBlocks, WaitingOrders) {
    WaitingOrder ann;
    ann.position = 1;
    ann.user = "<ann>";
    ann.medium = "CD-R";
    ann.since = time(nullptr);
    std::string block = Status::queueBlock({ann}, "de");
    EXPECT_NE(block.find(">1</td>"), std::string::npos) << block;
    EXPECT_NE(block.find(">&lt;ann&gt;</td>"), std::string::npos) << block;
    EXPECT_NE(block.find(">CD-R</td>"), std::string::npos) << block;
    // The expected text comes from the same function as the page's, so the check does not depend
    // on the time zone.
    EXPECT_NE(block.find(localDateTime(ann.since, "de")), std::string::npos) << block;
    Config::update([&](Config& config) { config.item("showUsers").setActiveValue("off"); });
    EXPECT_EQ(Status::queueBlock({ann}).find("ann"), std::string::npos);
    EXPECT_NE(Status::queueBlock({}).find("<i18n>No orders waiting</i18n>"), std::string::npos);
}

TEST_F(StatusBlocks, WriterStates) {
    Config::update([](Config& config) {
        config.writerCount = 2;
        config.writers[0].description = "Writer A";
        config.writers[0].mediaList = "CD-R";
        config.writers[1].description = "Writer B";
        config.writers[1].mediaList = "";
    });
    WriterStatus::at(0).state = writerReserved;
    // The check below leaves out the seconds, since the clock may move on before the block is
    // built: 90 seconds read 00:01:30 at first and keep the start "00:01:" for half a minute.
    WriterStatus::at(0).deadline = time(nullptr) + 90;
    WriterStatus::at(1).state = writerWriting;
    WriterStatus::at(1).percent = 42;  // done; the page shows what is left
    std::string block = Status::writersBlock();
    EXPECT_NE(block.find("Writer A</td><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">CD-R</td>"),
              std::string::npos);
    EXPECT_NE(block.find("<i18n>reserved</i18n></td><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">00:01:"),
              std::string::npos)
        << block;
    // An empty media list shows as a dash.
    EXPECT_NE(block.find(">-</td>"), std::string::npos);
    EXPECT_NE(block.find("<i18n>writing</i18n> (cdrecord)</td><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">"
                         "&nbsp;58%</td></tr>"),
              std::string::npos)
        << block;
    // The deadline comes first, the current time second. A deadline that has passed gives zero,
    // not a negative time; 3 * 3600 + 61 seconds are 3 hours, 1 minute and 1 second.
    EXPECT_EQ(Status::timeLeft(1000 + 90, 1000), "00:01:30");
    EXPECT_EQ(Status::timeLeft(1000, 2000), "00:00:00");
    EXPECT_EQ(Status::timeLeft(3 * 3600 + 61, 0), "03:01:01");
}

}  // namespace
