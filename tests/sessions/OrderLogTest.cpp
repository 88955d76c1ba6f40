/*
 * Checks the lines written about finished orders, first through the functions that format them and
 * then through a ServerPro that writes real files. The lines are read by column, so blanks inside
 * a result or a project text become underscores, and absent texts get a placeholder when something
 * follows them. The second half sends logs, configuration and mail to a temporary directory, where
 * a script named mail keeps what it is given.
 */
#include "protocol/OrderLog.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/TimeFormat.h"
#include "recording/WriterStatus.h"

namespace {

TEST(OrderLog, Spans) {
    // Hours run on past a day: 90000 seconds are 25 hours, not one day and one hour. A negative
    // span, as from a clock set back, is shown as zero.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "00:00:00"}, {59, "00:00:59"}, {61, "00:01:01"}, {3600 + 120 + 3, "01:02:03"}, {90000, "25:00:00"},
        {-5, "00:00:00"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(orderlog::span(seconds), text) << seconds;
}

TEST(OrderLog, SessionsLine) {
    orderlog::OrderLine order;
    order.now = 1700000000;
    order.userID = "bob";
    order.preparationSeconds = 75;
    order.writerSeconds = 3661;
    order.bytesWritten = 1024;
    order.kind = "CD";
    order.result = "write error on disc";
    // The expected stamp comes from the same formatter, so the test does not fix how a time is
    // written.
    std::string stamp = formatTimestamp(order.now);
    EXPECT_EQ(orderlog::sessionsLine(order),
              stamp + " bob                  00:01:15 01:01:01 1024 CD write_error_on_disc\n");
    // The four texts follow the result. In the line above, where none were set, nothing was added
    // in their place.
    order.projectInfo = {"from me", "to you", "-", "my photos"};
    order.result = "OK";
    EXPECT_EQ(orderlog::sessionsLine(order),
              stamp + " bob                  00:01:15 01:01:01 1024 CD OK from_me to_you - my_photos\n");
    order.userID = "a-user-id-longer-than-twenty";
    // A user id is padded to 20 columns but not cut: this one has 28 characters, which with the
    // blank on either side makes the 30 compared here.
    EXPECT_EQ(orderlog::sessionsLine(order).substr(stamp.size(), 30), " a-user-id-longer-than-twenty ");
}

TEST(OrderLog, ManifestDigestFollowsTheFourProjectTexts) {
    orderlog::OrderLine order;
    order.now = 1700000000;
    order.userID = "bob";
    order.kind = "S";
    order.result = "OK";
    order.manifestDigest = std::string(64, 'a');
    std::string stamp = formatTimestamp(order.now);
    const std::string head = stamp + " bob                  00:00:00 00:00:00 0 S OK";
    // Without project texts, four dashes hold their places, so the digest stays in the same column
    // whether or not the texts are given.
    EXPECT_EQ(orderlog::sessionsLine(order), head + " - - - - sha256:" + order.manifestDigest + "\n");
    order.projectInfo = {"from me", "to you", "-", "my photos"};
    EXPECT_EQ(orderlog::sessionsLine(order), head + " from_me to_you - my_photos sha256:" + order.manifestDigest + "\n");
}

TEST(OrderLog, BytesWrittenCountsTheUsedBlocks) {
    MediumInfo medium;
    medium.blocksCurrent = 1000;
    medium.blocksRemaining = 400;
    // 1000 blocks less 400 remaining are 600 used, at 2048 bytes each.
    EXPECT_EQ(orderlog::bytesWritten(medium), 600 * 2048);
    // 2352 bytes hold four whole units of 512, and the remainder is dropped. The result is
    // therefore 1228800 bytes, the same as for 2048-byte sectors, and not 600 * 2352.
    medium.sectorSize = 2352;
    // Whole kilobytes of 512-byte units: 4 * 600 / 2.
    EXPECT_EQ(orderlog::bytesWritten(medium), 1200 * 1024);
    medium.blocksRemaining = 1000;
    EXPECT_EQ(orderlog::bytesWritten(medium), 0);
    // More blocks remaining than the medium has would give -200 used blocks; the count stops at
    // zero instead.
    medium.blocksRemaining = 1200;
    EXPECT_EQ(orderlog::bytesWritten(medium), 0);
}

TEST(OrderLog, CDinfosLine) {
    MediumInfo medium;
    // A medium about which nothing is known still fills every column with its defaults, so the
    // line keeps its shape.
    EXPECT_EQ(orderlog::cdInfosLine(medium, "OK"), "-2     -1   -1        unknown  R      0      0      0  1 OK\n");
    medium.manufacturerIndex = 12;
    // This flag turns the kind from R into RW. The three block counts then appear in the order
    // total, current, remaining, followed by the speed.
    medium.erasable = 1;
    medium.blocksTotal = 359849;
    medium.blocksCurrent = 359849;
    medium.blocksRemaining = 1234;
    medium.writingSpeed = 16;
    EXPECT_EQ(orderlog::cdInfosLine(medium, "medium not blank"),
              "12     -1   -1        unknown RW 359849 359849   1234 16 medium_not_blank\n");
}

TEST(OrderLog, ErrorMailLine) {
    // The mail is meant for people: the user is not padded and the blanks in the result stay.
    EXPECT_EQ(orderlog::errorMailLine(1700000000, "bob", "CD", "write error"),
              formatTimestamp(1700000000) + " bob CD write error\n");
}

}  // namespace

// ---------------------------------------------------------------- the handler's order log

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/Log.h"
#include "base/Socket.h"
#include "config/Config.h"
#include "protocol/ServerPro.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a missing log shows up as a failed
// comparison.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The environment and the configuration belong to the whole process, so they are set up once for
// the suite and not for each test.
class HandlerOrderLog : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);
        char templ[] = "/tmp/kiln-orderlog-XXXXXX";
        dir = ::mkdtemp(templ);
        for (const char* sub : {"config", "log", "spool", "bin"}) fs::create_directories(dir / sub);
        ::setenv("CONFIGDIR", (dir / "config").c_str(), 1);
        ::setenv("LOGDIR", (dir / "log").c_str(), 1);
        ::setenv("SPOOLDIR", (dir / "spool").c_str(), 1);
        ::setenv("BINDIR", (dir / "bin").c_str(), 1);
        // A mail program of our own that keeps its arguments and its input.
        std::ofstream(dir / "bin" / "mail") << "#!/bin/sh\nprintf '%s|' \"$@\" > \"" << (dir / "mail.args").string()
                                            << "\"\ncat > \"" << (dir / "mail.text").string() << "\"\n";
        ::chmod((dir / "bin" / "mail").c_str(), 0755);
        // The script's directory comes first, so a search for mail finds it before the system's
        // program. The old path stays behind it because the script itself needs cat.
        std::string path = (dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        ::setenv("PATH", path.c_str(), 1);
        // Loaded only after the variables above are set, so that the configuration can take the
        // directories from them.
        Config::load("");
        Config::current()->clearError();
    }
    static void TearDownTestSuite() {
        // With an error code, a failed removal does not throw out of the teardown.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    static inline fs::path dir;
};

TEST_F(HandlerOrderLog, FailedOrderWritesBothLogsAndMails) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    ::close(ends[1]);
    Config::update([](Config& config) { config.eMailOnError = "admin@example.org"; });
    {
        // The other end is already closed, so the handler has no client to talk to. The socket is
        // declared first because the handler keeps a pointer to it and has to be destroyed before
        // it.
        Socket socket(ends[0]);
        ServerPro handler(&socket);
        handler.writeOrderLog("CD", "write failed");
        handler.writeOrderLog("CD", "ok");
        // Output files of tools: one numbered name after the other below the user's folder.
        std::string prefix = (dir / "log").string() + "/unknown/";
        std::regex name(prefix + R"(\d+[-_.\d]*\.001)");
        std::string first = handler.nextToolLogName();
        EXPECT_TRUE(std::regex_match(first, name)) << first;
        std::string second = handler.nextToolLogName();
        // The second name differs only in its number: the last three characters, 001, become 002.
        EXPECT_EQ(second, first.substr(0, first.size() - 3) + "002");
    }
    std::string sessions = contents(dir / "log" / "sessions");
    // The time stamps vary, so they are matched by pattern. The match covers the whole file, so
    // exactly these two lines may be there, both for the user "unknown", as nobody has logged in.
    std::regex line(R"(\d{8} \d\d:\d\d:\d\d unknown              00:00:00 00:00:00 0 CD write_failed\n)"
                    R"(\d{8} \d\d:\d\d:\d\d unknown              00:00:00 00:00:00 0 CD ok\n)");
    EXPECT_TRUE(std::regex_match(sessions, line)) << sessions;
    EXPECT_EQ(contents(dir / "log" / "CDinfos"),
              "-2     -1   -1        unknown  R      0      0      0  1 write_failed\n"
              "-2     -1   -1        unknown  R      0      0      0  1 ok\n");
    // Only the failed order is mailed ("ok" in any case is success).
    EXPECT_EQ(contents(dir / "mail.args"), "-s|CD-Writer-Error|admin@example.org|");
    // The script overwrites its files on each call, so a mail for the second order would have
    // replaced this text with one ending in "ok".
    std::string text = contents(dir / "mail.text");
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{8} \d\d:\d\d:\d\d unknown CD write failed\n)"))) << text;
    // The configuration outlives this test, so the address is taken out again to keep later tests
    // from sending mail.
    Config::update([](Config& config) { config.eMailOnError.reset(); });
}

}  // namespace
