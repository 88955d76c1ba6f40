#include <gtest/gtest.h>

#include "TestSupport.h"
#include "config/Config.h"
#include "process/Process.h"
#include "recording/FromConfig.h"
#include "recording/RootGate.h"

// Without settings handed in, a run takes logLevel, debug and logDir from
// the current configuration, and the gate is the program of rootGatePath.
TEST(ProcessConfiguration, SettingsAndGatePathComeFromTheCurrentConfiguration) {
    TempDir dir;
    Config::update([&](Config& config) {
        config.item("logDir").setActiveValue(dir.path());
        config.item("logLevel").setActiveValue("10");
        config.item("debug").setActiveValue("Process::start");
        config.item("rootGatePath").setActiveValue(dir / "gate");
        config.refreshCopies();
    });

    Process process("/bin/echo", processSettingsFromConfig());
    process.addArg("hello");
    process.setLogFile(dir / "runs/1");
    EXPECT_EQ(process.run(), 0);
    EXPECT_EQ(readFile(dir / "runs/1"), "hello\n");
    EXPECT_EQ(readFile(dir / ("childs/" + std::to_string(process.getPid()))), "1\n2\n3\n4\n");

    EXPECT_EQ(RootGate::fromConfig().path(), dir / "gate");
}
