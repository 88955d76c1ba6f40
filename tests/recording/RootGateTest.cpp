/*
 * Runs RootGate against throw-away shell scripts that take the place of the gate program, and
 * compares what the caller gets back with what the script saw. A stub saves its arguments and its
 * standard input before it runs the body a test gives it, so the checks on those files come after
 * the call has returned. The PAM tests turn the outcome of checkPAM into a yes or no through one
 * helper; the device tests look at an exit status and at parsed output lines.
 */
#include "recording/RootGate.h"

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "base/Exception.h"

namespace {

// A stand-in for the gate program: it records its arguments and its
// standard input in the sandbox, then answers with `body`.
class StubGate {
public:
    explicit StubGate(const std::string& body) {
        // The cat ends only at end of file, so the body runs only once the caller has closed the
        // script's standard input. A caller that kept the pipe open would never see the body's
        // output.
        writeFile(path(),
                  "#!/bin/sh\n"
                  "printf '%s\\n' \"$@\" > '" + dir_.path() + "/argv'\n"
                  "cat > '" + dir_.path() + "/stdin'\n" +
                      body + "\n",
                  0755);
    }

    std::string path() const { return dir_ / "gate"; }
    const std::string& dir() const { return dir_.path(); }
    std::string argv() const { return readFile(dir_ / "argv"); }
    std::string input() const { return readFile(dir_ / "stdin"); }
    // The shell creates argv through the redirection of its first command, so the file exists as
    // soon as the script has started, even if it was given no arguments.
    bool ran() const { return fileExists(dir_ / "argv"); }
    RootGate gate() const { return RootGate(path(), quietSettings(dir_.path())); }

private:
    TempDir dir_;
};

// Besides giving a yes or no, this checks that a refusal carries the one common message, whatever
// its cause. An exception of another type passes through and fails the test.
bool pamAccepts(const RootGate& gate, const std::string& user, const std::string& password) {
    try {
        gate.checkPAM(user, password);
        return true;
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), "Could not authenticate with PAM");
        return false;
    }
}

}  // namespace

TEST(RootGatePam, AcceptsOnlyResultZeroWithAnAuthenticatedLine) {
    struct Case {
        const char* name;
        std::string body;
        bool accepted;
    };
    // An accepted case needs both the word in the output and exit status 0. The second case has no
    // exit command and ends with the status of its last echo, 0. In the killed case the shell has
    // already printed the word when it kills itself, so the output alone would look like success.
    const std::vector<Case> cases = {
        {"authenticated, result 0", "echo 'PAM: alice authenticated'; exit 0", true},
        {"authenticated among other lines", "echo checking; echo authenticated; echo bye", true},
        {"authenticated but result 1", "echo authenticated; exit 1", false},
        {"authenticated but killed", "echo authenticated; kill -KILL $$", false},
        {"result 0 without the word", "echo 'PAM: denied'; exit 0", false},
        {"no output at all", "exit 0", false},
    };
    for (const Case& c : cases) {
        // A new stub for each case keeps the recorded files of one run from being taken for those
        // of the next.
        StubGate stub(c.body);
        EXPECT_EQ(pamAccepts(stub.gate(), "alice", "pw"), c.accepted) << c.name;
    }
}

TEST(RootGatePam, PasswordTravelsOnStandardInputOnlyAndIsNeverLogged) {
    StubGate stub("echo authenticated");
    // Declared before the capture, so that the log is closed before its directory goes away.
    TempDir logDir;
    // Every level and every trace topic on: the password still must not show.
    LogCapture log(logDir.path(), 10, "PAM4Kilnserver Process");
    // The blank and the percent sign would come out changed if the password were split into words
    // or used as a format.
    const std::string password = "s3cret pass%word";
    EXPECT_TRUE(pamAccepts(stub.gate(), "alice", password));

    // Command lines can show up in process listings, so the whole argument list is compared, not
    // just searched for the password.
    EXPECT_EQ(stub.argv(), "-pam\n");
    EXPECT_EQ(stub.input(), "alice\n" + password + "\n");
    const std::string text = log.text();
    // Finding the user and the answer first proves that the exchange was logged at all; without
    // that, a missing password would mean nothing.
    EXPECT_NE(text.find("alice"), std::string::npos) << text;
    EXPECT_NE(text.find("authenticated"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(Log::takeTranscript().find("s3cret"), std::string::npos);
}

TEST(RootGatePam, LineEndsInUserOrPasswordAreRefusedWithoutRunningTheGate) {
    // The gate reads the user and the password as two lines. "alice\nroot" with "pw" would arrive
    // as alice, root, pw, and root would stand in the place of the password. The last case gives
    // its length, 4, because the string would otherwise end at the zero byte.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"alice\nroot", "pw"},
        {"alice", "pw\nmore"},
        {"alice\r", "pw"},
        {"alice", std::string("pw\0x", 4)},
    };
    for (const auto& [user, password] : cases) {
        StubGate stub("echo authenticated");
        EXPECT_FALSE(pamAccepts(stub.gate(), user, password));
        EXPECT_FALSE(stub.ran());
    }
}

TEST(RootGatePam, MissingOrSilentGateRefuses) {
    TempDir dir;
    EXPECT_FALSE(pamAccepts(RootGate(dir / "no-gate", quietSettings(dir.path())), "alice", "pw"));

    // A gate that reads its input and then never answers is stopped after
    // the line time-out.
    StubGate silent("sleep 30");
    RootGate gate = silent.gate();
    gate.setPamLineTimeout(1);
    EXPECT_FALSE(pamAccepts(gate, "alice", "pw"));
    // The complete input shows that the script got past its cat and into the sleep, so the refusal
    // comes from the 1 second time-out and not from a failed start.
    EXPECT_EQ(silent.input(), "alice\npw\n");
}

TEST(RootGatePam, GateThatDoesNotReadItsInputRefusesWithoutHarm) {
    TempDir dir;
    // Written by hand because the cat in StubGate would read the input. The script closes its
    // standard input at once, so the writer meets a broken pipe; the call still has to return with
    // an ordinary refusal.
    writeFile(dir / "gate", "#!/bin/sh\nexec 0<&-\necho authenticated\nexit 1\n", 0755);
    // A password larger than a pipe holds, to a gate that never reads it.
    EXPECT_FALSE(pamAccepts(RootGate(dir / "gate", quietSettings(dir.path())), "alice", std::string(200000, 'p')));
}

TEST(RootGateDevices, PrepareDevicePassesDeviceAndUid) {
    StubGate stub("exit 2");
    // The script's exit status, 2 here, is handed back as the result and does not raise an
    // exception.
    EXPECT_EQ(stub.gate().prepareDevice("/dev/sg1", 1234), 2);
    EXPECT_EQ(stub.argv(), "-prepareDevice\ndev=/dev/sg1\nuid=1234\n");
    EXPECT_EQ(stub.input(), "");
}

TEST(RootGateDevices, ListIDEDevicesSplitsEachLineIntoThreeWords) {
    // The doubled backslashes leave the escapes for the shell's printf to expand. The output has
    // an empty line, which yields no device, words separated by tabs and several blanks, and a
    // last line with leading blanks and only two words, whose driver stays empty.
    StubGate stub(
        "printf '/dev/hdc cdrom ide-cd\\n\\n/dev/hdd\\tcdrom  \\tide-scsi\\n  /dev/hda disk\\n'");
    std::vector<IdeDevice> devices = stub.gate().listIDEDevices();
    EXPECT_EQ(stub.argv(), "-listIDEDevices\n");
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].device, "/dev/hdc");
    EXPECT_EQ(devices[0].mediaKind, "cdrom");
    EXPECT_EQ(devices[0].driver, "ide-cd");
    EXPECT_EQ(devices[1].device, "/dev/hdd");
    EXPECT_EQ(devices[1].mediaKind, "cdrom");
    EXPECT_EQ(devices[1].driver, "ide-scsi");
    EXPECT_EQ(devices[2].device, "/dev/hda");
    EXPECT_EQ(devices[2].mediaKind, "disk");
    EXPECT_EQ(devices[2].driver, "");

    TempDir dir;
    // Unlike checkPAM, a gate that cannot be started gives an empty list here, not an exception.
    EXPECT_TRUE(RootGate(dir / "no-gate", quietSettings(dir.path())).listIDEDevices().empty());
}
