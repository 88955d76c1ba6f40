/*
 * Checks the notice a user gets for a reserved writer and the preparation of that writer's device.
 * The notice is filled from a template file or falls back to a fixed sentence. For the device, a
 * fake gate leaves a marker file when it runs, which shows whether its help was sought. The last
 * part needs root, because it changes to another user in a child process.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/Config.h"
#include "protocol/queues/Reservation.h"
#include "FakeTools.h"

namespace {

class Notice : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the path is set. A test that writes no file there gets the notice without a
        // template.
        config.waitForCDFile = dir / "waitForCD";
        config.waitForCD = 10;
        config.writerCount = 2;
        config.writers[1].description = "KILNSIM DVD+-RW 16X";
    }
    TempDir dir;
    Config config;
};

TEST_F(Notice, FillsTheTemplate) {
    writeFile(config.waitForCDFile,
              "Writer $writerNo ($writerType) is yours for %d minutes.\r\n"
              "Insert a CD-R(W) within $reservedMinutes minutes!\n");
    // Index 1 is shown as writer 2, %d and $reservedMinutes both become 10, and the carriage
    // return is dropped.
    EXPECT_EQ(reservationNotice(config, 1, "CD-R"),
              (std::vector<std::string>{"Writer 2 (KILNSIM DVD+-RW 16X) is yours for 10 minutes.",
                                        "Insert a CD-R(W) within 10 minutes!"}));
    // The literal CD-R(W) gives way to the ordered medium, but stays for CD-R as above.
    EXPECT_EQ(reservationNotice(config, 1, "DVD+R")[1], "Insert a DVD+R within 10 minutes!");
}

TEST_F(Notice, WithoutTemplateAsksForTheMedium) {
    EXPECT_EQ(reservationNotice(config, 0, "CD-RW"), std::vector<std::string>{"Please insert a CD-RW!"});
}

TEST_F(Notice, TheGateIsAskedOnlyForADeviceTheServerCannotUse) {
    std::string marker = dir / "gate-ran";
    FakeTool gate(dir / "gate");
    // The redirection creates the marker, so its existence proves a run and its content shows the
    // arguments.
    gate.otherwise("", 0, "echo \"$*\" > '" + marker + "'");
    config.item("rootGatePath").setActiveValue(gate.path());
    config.uid = 65534;
    std::string device = dir / "sr0";

    struct Case {
        bool simulation;
        bool exists;
        mode_t mode;
        bool gateRuns;
    };
    // The test runs as root, for whom every existing device is accessible.
    const Case cases[] = {
        {false, false, 0, false},  // missing: logged, nothing run
        {true, false, 0, false},   // simulated drives need nothing
        {false, true, 0600, false},
    };
    for (const Case& c : cases) {
        ::unlink(marker.c_str());
        ::unlink(device.c_str());
        if (c.exists) writeFile(device, "", c.mode);
        config.writers[0].rawDevice = device;
        config.item("simulation").setActiveValue(c.simulation ? "on" : "off");
        prepareReservedDevice(config, 0);
        struct stat info;
        EXPECT_EQ(::stat(marker.c_str(), &info) == 0, c.gateRuns) << c.simulation << c.exists;
    }

    // As the server's user, a device of root's alone goes through the gate.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    writeFile(device, "", 0600);
    config.item("simulation").setActiveValue("off");
    ::unlink(marker.c_str());
    // A child process, because the user change cannot be undone and later tests still need root.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: after setuid() the process may no longer change it. Status 2
        // reports a failed change.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        prepareReservedDevice(config, 0);
        ::_exit(0);
    }
    int status = 0;
    // Waiting comes before reading the marker, which the child's gate run must have written by
    // then.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readFile(marker), "-prepareDevice dev=" + device + " uid=65534\n");
}

}  // namespace
