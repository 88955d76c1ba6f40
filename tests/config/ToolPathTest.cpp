/*
 * Checks which configuration key, and so which program, is chosen for a tool name. The fixture
 * gives each text key a value that contains the key's name, so the path returned by getToolPath()
 * tells which key was read. The tests then vary the simulation setting, give items a file value
 * that differs from the active one, and ask for a tool that has no key.
 */
#include <gtest/gtest.h>

#include "base/Exception.h"
#include "config/Config.h"
#include "config/ToolPath.h"
#include "Sandbox.h"

namespace {

// One row of the table: with simulation on or off, the tool must resolve to this key.
struct ToolCase {
    bool simulation;
    const char* tool;
    const char* key;
};

class ToolPath : public ConfigSandbox {
protected:
    void SetUp() override {
        ConfigSandbox::SetUp();
        config.construct("");
        // Every text key gets a value of its own, so the result names its key.
        for (int i = 0; i < config.keyCount(); ++i) {
            ConfigItem& item = config.itemAt(i);
            // Items of other types keep their constructed values, since a text such as "value of
            // simulation" is no setting for a switch.
            if (item.type() == ValueType::String) item.setActiveValue("value of " + item.name);
        }
    }
    Config config;
};

// In simulation the writing tools and verify get their substitutes, while mkisofs and readcd stay
// with the internal copy in both modes. Tools with neither, such as sox, use the plain key.
TEST_F(ToolPath, ChoosesInstalledInternalOrSimulationProgram) {
    const ToolCase cases[] = {
        {true, "cdrecord", "cdrecordSimulationPath"},
        {true, "cdrdao", "cdrdaoSimulationPath"},
        {true, "growisofs", "growisofsSimulationPath"},
        {true, "dvd+rw-format", "dvd+rw-formatSimulationPath"},
        {true, "verify", "verifySimulationPath"},
        {true, "mkisofs", "mkisofsInternalPath"},
        {true, "readcd", "readcdInternalPath"},
        {true, "sox", "soxPath"},
        {true, "dvd+rw-mediainfo", "dvd+rw-mediainfoPath"},
        {false, "cdrecord", "cdrecordInternalPath"},
        {false, "cdrdao", "cdrdaoInternalPath"},
        {false, "mkisofs", "mkisofsInternalPath"},
        {false, "readcd", "readcdInternalPath"},
        {false, "growisofs", "growisofsPath"},
        {false, "sox", "soxPath"},
        {false, "verify", "verifyPath"},
        {false, "setScheduler", "setSchedulerPath"},
        {false, "mpg123", "mpg123Path"},
    };
    for (const auto& c : cases) {
        config.item("simulation").setActiveValue(c.simulation ? "on" : "off");
        EXPECT_EQ(toolPathKey(config, c.tool), c.key) << c.tool << (c.simulation ? " simulated" : "");
        EXPECT_EQ(getToolPath(config, c.tool), std::string("value of ") + c.key);
    }
}

// A file value alone must change nothing: simulation stays inactive here, so cdrecord still
// resolves to its internal copy.
TEST_F(ToolPath, FollowsTheActiveValueOnly) {
    config.item("soxPath").setFileValue("/file/value/sox");
    EXPECT_EQ(getToolPath(config, "sox"), "value of soxPath");
    config.item("simulation").setFileValue("on");
    EXPECT_EQ(getToolPath(config, "cdrecord"), "value of cdrecordInternalPath");
}

TEST_F(ToolPath, UnknownToolNamesItsKey) {
    try {
        getToolPath(config, "wodge");
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), "wodgePath does not exist");
    }
}

}  // namespace
