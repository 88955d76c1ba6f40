/*
 * Checks how the daemon's command line becomes an options structure, and the exact wording of its
 * usage, banner and identity texts. The argument cases go through a helper that builds an argv
 * array the way main receives it. Every case compares all four option fields, so an argument that
 * disturbs an unrelated one is noticed.
 */
#include "host/DaemonOptions.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace {

DaemonOptions parse(std::initializer_list<const char*> args) {
    std::vector<char*> argv;
    // The parser takes char* as main does, but these point to string literals, so it must not
    // write through them.
    for (const char* arg : args) argv.push_back(const_cast<char*>(arg));
    // The closing null pointer is not part of the count passed below, just as argv[argc] is null
    // in main.
    argv.push_back(nullptr);
    return parseDaemonArguments(static_cast<int>(args.size()), argv.data());
}

// A later --config replaces an earlier one, and its value starts after the first equals sign, so
// "--config=x=y" gives "x=y". An unknown argument asks for the usage text but keeps what came
// before it: "--fg --FG" leaves foreground true.
TEST(DaemonArguments, AreExaminedInOrder) {
    struct Case {
        std::initializer_list<const char*> args;
        const char* configFile;
        bool foreground;
        bool toStdout;
        bool usage;
    } cases[] = {
        {{"kilnserver"}, "", false, false, false},
        {{"kilnserver", "--fg", "--stdout"}, "", true, true, false},
        {{"kilnserver", "--config=/a", "--config=/b/c"}, "/b/c", false, false, false},
        {{"kilnserver", "--config="}, "", false, false, false},
        {{"kilnserver", "--config=x=y", "--fg"}, "x=y", true, false, false},
        {{"kilnserver", "-h"}, "", false, false, true},
        {{"kilnserver", "--fg", "--FG"}, "", true, false, true},
        {{"kilnserver", "--config"}, "", false, false, true},
        {{"kilnserver", ""}, "", false, false, true},
        {{"kilnserver", "--stdout=1"}, "", false, false, true},
    };
    for (const Case& c : cases) {
        DaemonOptions options = parse(c.args);
        std::string shown;
        for (const char* arg : c.args) shown += std::string(arg) + " ";
        EXPECT_EQ(options.configFile, c.configFile) << shown;
        EXPECT_EQ(options.foreground, c.foreground) << shown;
        EXPECT_EQ(options.toStdout, c.toStdout) << shown;
        EXPECT_EQ(options.showUsage, c.usage) << shown;
    }
}

TEST(DaemonTexts, UsageNamesTheProgramAsStarted) {
    std::string text = usageText("/opt/x/kilnserver");
    EXPECT_EQ(text.substr(0, text.find('\n')), "Kilnserver Pro 2.6.91b");
    // The inner find gives the first line end and the outer one the second, so this is the start
    // of the third line. The second line is not checked.
    size_t third = text.find('\n', text.find('\n') + 1) + 1;
    EXPECT_EQ(text.substr(third),
              "Usage: /opt/x/kilnserver [options]\n"
              "\t--config=FILE\tthe configuration file to use\n"
              "\t--fg\t\tdo not go to the background\n"
              "\t--stdout\twrite the log to stdout\n"
              "\n");
}

TEST(DaemonTexts, BannerAndIdentityLines) {
    EXPECT_EQ(bannerLine("2026-12-20 23:05"), "*** Kilnserver Pro 2.6.91b, 2026-12-20 23:05");
    // 4294967294 is above the largest signed 32-bit value and would print as -2 if the id were
    // treated as signed.
    EXPECT_EQ(identityLine(1000, 0, 100, 4294967294u), "uid = 1000, euid = 0, gid = 100, egid = 4294967294");
}

}  // namespace
