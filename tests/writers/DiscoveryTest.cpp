/*
 * Runs the search for writers against shell scripts that stand in for the writer tool and the root
 * gate, and checks the writer table and settings it leaves in Config. A test scripts the answers
 * and adjusts the configuration first, then builds a WriterDiscovery and mostly runs it through
 * problem(), which turns a thrown Exception into a message to compare. The scripts, the mount
 * table and the IDE directory live in Rig's temporary directory, so the drives of the real machine
 * play no part. Tables whose rows script different machines build a new Rig per row, so no answer
 * leaks into the next.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>

#include "base/Exception.h"
#include "config/Config.h"
#include "recording/WriterDiscovery.h"
#include "FakeTools.h"

namespace {

// A configuration with fake writer and gate tools and a fake machine.
struct Rig {
    // The starting state is a machine without drives: the bus scan is empty, the gate lists
    // nothing and no CD device is mounted. Tests add to it.
    Rig() {
        setActive("simulation", "on");
        setActive("cdrecordSimulationPath", cdrecord.path());
        setActive("rootGatePath", gate.path());
        setActive("spoolDir", dir / "spool/");
        setActive("logDir", dir.path());
        setActive("devices", "auto");
        setActive("DVDSupport", "on");
        setActive("ATAPIRawDeviceSupport", "off");
        // Any argument line without its own answer prints nothing and exits with 0, so by default
        // the gate reports no IDE drives instead of failing.
        gate.otherwise("");
        writeFile(dir / "mounts", "/dev/hda1 / ext4 rw 0 0\n");
        files.mounts = dir / "mounts";
        files.ideDirectory = dir / "ide";
        // The set is read at call time, so a test may still change it. The lambda holds this Rig's
        // address, so the Rig must neither move nor die before the discovery that uses it.
        files.deviceExists = [this](const std::string& path) { return devices.count(path) > 0; };
        limits.timeoutSeconds = 10;  // the hang cases shorten it
        // A FakeTool writes its script only on the first on() or otherwise(), so this line also
        // makes the tool exist for tests that add no drive.
        cdrecord.on("-scanbus", "");
    }

    void setActive(const std::string& key, const std::string& value) { config.item(key).setActiveValue(value); }

    // A drive the fake writer tool knows at bus target `target`.
    void addDrive(int target, const std::string& vendor, const std::string& model,
                  const std::vector<std::string>& writes) {
        // The scan text grows with each drive because a new answer for the same argument line
        // replaces the old one. A test that overrides an answer given here must do so after
        // addDrive().
        scan += scanLine(target, vendor, model);
        std::string address = "0," + std::to_string(target) + ",0";
        cdrecord.on("dev=" + address + " -inq", inquiryLines(vendor, model, "1.00"));
        cdrecord.on("dev=" + address + " -prcap", capabilityLines(writes));
        cdrecord.on("-scanbus", "Cdrecord-Clone 2.01\nscsibus0:\n" + scan);
    }

    // Returns "" when the run succeeds, otherwise the message of the Exception. `help` is written
    // only on failure, and other exception types pass through to the test framework.
    std::string problem(WriterDiscovery& discovery, std::string* help = nullptr) {
        try {
            discovery.run();
        } catch (const Exception& e) {
            if (help) *help = e.help();
            return e.message();
        }
        return "";
    }

    WriterDiscovery discovery() { return WriterDiscovery(config, files, limits); }

    int32_t key(const std::string& name) { return config.getActiveInt(name); }

    // Must stay ahead of the two tools: members are initialised in declaration order, and their
    // paths are built from this directory.
    TempDir dir;
    FakeTool cdrecord{dir / "cdrecord"};
    FakeTool gate{dir / "gate"};
    std::string scan;
    Config config;
    DiscoveryFiles files;
    // The device nodes that count as existing; nothing is looked up under the real /dev.
    std::set<std::string> devices{"/dev/sr0", "/dev/sr1", "/dev/sr2"};
    ToolRunLimits limits;
};

// Inherits Rig so that test bodies use its members directly; each test gets a fresh one.
class Discovery : public ::testing::Test, public Rig {};

TEST_F(Discovery, AFreshCDWriterGetsTheDefaultSpeedKeys) {
    addDrive(0, "KILNSIM ", "CD-RW 52X       ", {"CD-R", "CD-RW"});
    WriterDiscovery d = discovery();
    ASSERT_EQ(problem(d), "");
    ASSERT_EQ(config.writerCount, 1);
    const WriterRecord& w = config.writers[0];
    EXPECT_EQ(w.address, "0,0,0");
    // Vendor and model joined with all blanks dropped, then a number that tells equal models
    // apart: "KILNSIM " and "CD-RW 52X       " give KILNSIMCD-RW52X, and the first of them gets
    // -1.
    EXPECT_EQ(w.keyPrefix, "device.KILNSIMCD-RW52X-1");
    EXPECT_EQ(w.rawDevice, "/dev/sr0");
    EXPECT_EQ(w.imagePath, dir / "spool/cdimage0.iso");
    EXPECT_EQ(w.description, "KILNSIM CD-RW 52X 1.00");  // the inquiry text replaces the scan's
    EXPECT_EQ(w.mediaList, "CD-R, CD-RW");
    EXPECT_EQ(w.speedCD, 16);
    EXPECT_EQ(w.speedCDR, 8);
    EXPECT_EQ(w.speedCDRW, 4);
    for (int32_t speed : {w.speedDVD, w.speedDVDR, w.speedDVDRW, w.speedDVDplusR, w.speedDVDplusRW}) EXPECT_EQ(speed, 0);
    // The speeds are also stored as settings under prefix, dot and medium, with 0 for a medium the
    // drive does not serve.
    EXPECT_EQ(key("device.KILNSIMCD-RW52X-1.CD-R"), 8);
    EXPECT_EQ(key("device.KILNSIMCD-RW52X-1.DVD"), 0);
    // The maximum follows the writing speeds: 8 from CD-R, although speedCD is 16.
    EXPECT_EQ(config.maxSpeed, 8);
    EXPECT_TRUE(config.copyCapable);
}

// The inquiry as the real tools print it, replayed from the fixtures.
TEST_F(Discovery, TheInquiryNamesVendorModelAndRevisionInEitherSpelling) {
    struct Row {
        const char* fixture;
        const char* description;  // "" when the inquiry fails
    } rows[] = {
        {"wodim/inquiry-identification.txt", "Optiarc DVD-RAM GH22NS50 1.01"},
        {"wodim/inquiry-identifikation.txt", "PLEXTOR DVDR   PX-716A 1.11"},
        {"wodim/inquiry-no-drive.txt", ""},
    };
    // The directory that holds kiln-replay. An unset or empty variable fails the test instead of
    // skipping it.
    const char* binDir = std::getenv("KILN_BINDIR");
    ASSERT_TRUE(binDir && *binDir);
    std::string bin = binDir;
    // Two levels up from this source file, then down into the fixtures, so the source tree must
    // still be where it was compiled.
    std::string fixtures = std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "tools";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fixture);
        // The exec replaces the script's shell, so the exit status is the one kiln-replay returns
        // and the scripted 0 is never reached. Each row overwrites the answer of the row before.
        cdrecord.on("dev=0,0,0 -inq", "", 0, "exec '" + bin + "/kiln-replay' '" + fixtures + "/" + row.fixture + "'");
        WriterDiscovery d = discovery();
        if (*row.description == '\0') {
            EXPECT_THROW(d.inquire("0,0,0"), Exception);
        } else {
            EXPECT_EQ(d.inquire("0,0,0"), row.description);
        }
    }
}

TEST_F(Discovery, DVDKeysFollowCapabilitiesAndModelName) {
    // The report names DVD-R and DVD+R but neither rewritable kind, so the two RW speeds expected
    // below have to come from the DVD+-RW in the model name.
    addDrive(0, "KILNSIM ", "DVD+-RW 16X     ", {"CD-R", "CD-RW", "DVD-R", "DVD+R"});
    WriterDiscovery d = discovery();
    ASSERT_EQ(problem(d), "");
    const WriterRecord& w = config.writers[0];
    EXPECT_EQ(w.speedDVDR, 2);
    EXPECT_EQ(w.speedDVDRW, 2);
    EXPECT_EQ(w.speedDVDplusR, 2);
    EXPECT_EQ(w.speedDVDplusRW, 2);
    EXPECT_EQ(w.mediaList, "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW");
}

TEST_F(Discovery, NoDVDKeysWithoutDVDSupportOrWithoutACapabilityReport) {
    addDrive(0, "KILNSIM ", "DVD+-RW 16X     ", {"CD-R", "DVD-R"});
    addDrive(1, "OTHER   ", "DVD+RW          ", {});
    // An empty list of media would still give a report, with its heading and its "Does read" line.
    // Replacing the whole answer after addDrive() leaves no report at all, yet exit status 0.
    cdrecord.on("dev=0,1,0 -prcap", "");  // answers nothing
    setActive("DVDSupport", "off");
    WriterDiscovery d = discovery();
    ASSERT_EQ(problem(d), "");
    ASSERT_EQ(config.writerCount, 2);
    for (int i = 0; i < 2; ++i) {
        const WriterRecord& w = config.writers[static_cast<size_t>(i)];
        EXPECT_EQ(w.speedDVDR + w.speedDVDRW + w.speedDVDplusR + w.speedDVDplusRW, 0) << w.keyPrefix;
    }
    // The drive without a report writes nothing and sorts to the front.
    EXPECT_EQ(config.writers[0].keyPrefix, "device.OTHERDVD+RW-1");
    EXPECT_EQ(config.writers[0].mediaList, "-");
}

TEST_F(Discovery, TwoDrivesOfOneModelGetNumberedPrefixesAndFasterWritersComeFirst) {
    addDrive(0, "KILNSIM ", "CD-RW 52X       ", {"CD-R", "CD-RW"});
    addDrive(1, "KILNSIM ", "CD-RW 52X       ", {"CD-R", "CD-RW"});
    addDrive(2, "SLOW    ", "CD-R 4X         ", {"CD-R"});
    // The file had set a speed for the second drive: it overrides the default.
    config.registerDeviceKey("device.KILNSIMCD-RW52X-2.CD-R", 24);
    WriterDiscovery d = discovery();
    ASSERT_EQ(problem(d), "");
    ASSERT_EQ(config.writerCount, 3);
    // The configured 24 beats the default 8 of the other two drives, so the second drive found
    // moves to index 0. Its address and raw device move with it.
    EXPECT_EQ(config.writers[0].keyPrefix, "device.KILNSIMCD-RW52X-2");
    EXPECT_EQ(config.writers[0].address, "0,1,0");
    EXPECT_EQ(config.writers[0].rawDevice, "/dev/sr1");
    EXPECT_EQ(config.writers[0].speedCDR, 24);
    EXPECT_EQ(config.writers[1].keyPrefix, "device.KILNSIMCD-RW52X-1");
    EXPECT_EQ(config.writers[2].keyPrefix, "device.SLOWCD-R4X-1");
    EXPECT_EQ(config.writers[2].imagePath, dir / "spool/cdimage2.iso");
    EXPECT_EQ(config.maxSpeed, 24);
}

TEST_F(Discovery, AMountedDriveIsAddedButServesNothing) {
    addDrive(0, "KILNSIM ", "CD-RW 52X       ", {"CD-R", "CD-RW"});
    addDrive(1, "MOUNTED ", "DVD-ROM         ", {"CD-R", "CD-RW"});
    // Overwrites the harmless table from the constructor. The match is on the device path:
    // /dev/sr1 is the raw device of the second drive.
    writeFile(files.mounts, "/dev/sr1 /media/cdrom iso9660 ro 0 0\n");
    WriterDiscovery d = discovery();
    ASSERT_EQ(problem(d), "");
    ASSERT_EQ(config.writerCount, 2);
    const WriterRecord& mounted = config.writers[0];  // writes nothing: first
    EXPECT_EQ(mounted.keyPrefix, "device.MOUNTEDDVD-ROM-1");
    EXPECT_EQ(mounted.mediaList, "-");
    // The drive reports CD-R and CD-RW, but being mounted overrides the report and clears even
    // speedCD.
    EXPECT_EQ(mounted.speedCD + mounted.speedCDR + mounted.speedCDRW, 0);
    EXPECT_EQ(config.writers[1].speedCDR, 8);
    EXPECT_TRUE(config.copyCapable);  // through the other drive
}

TEST_F(Discovery, OnlyAMountedDriveIsNoCopySource) {
    addDrive(0, "KILNSIM ", "CD-RW 52X       ", {"CD-R"});
    writeFile(files.mounts, "/dev/sr0 /media/cdrom iso9660 ro 0 0\n");
    WriterDiscovery d = discovery();
    ASSERT_EQ(problem(d), "");
    EXPECT_FALSE(config.copyCapable);
    // No drive has a writing speed here, and the maximum is then 1, not 0.
    EXPECT_EQ(config.maxSpeed, 1);
}

TEST_F(Discovery, ADriveSeenByBothScansIsAddedOnce) {
    addDrive(0, "KILNSIM ", "CD-RW 52X       ", {"CD-R", "CD-RW"});
    // Two CD drives and a disk. The fields are separated by blanks here and by tabs in other
    // tests; both forms are understood.
    gate.on("-listIDEDevices", "/dev/hdc cdrom ide-cdrom\n/dev/hdd cdrom ide-cd\n/dev/hda disk ide-disk\n");
    // The ATAPI scan sees the same drive, and one more of the same model.
    cdrecord.on("dev=ATAPI -scanbus", "scsibus1:\n" + scanLine(0, "KILNSIM ", "CD-RW 52X       ") +
                                          scanLine(1, "OTHER   ", "CD-RW 8X        "));
    cdrecord.on("dev=ATAPI:0,1,0 -inq", inquiryLines("OTHER", "CD-RW 8X", "2.0"));
    cdrecord.on("dev=ATAPI:0,1,0 -prcap", capabilityLines({"CD-R"}));
    // Laid out like the kernel's /proc/ide, where each drive has a directory with a media file.
    writeFile(dir / "ide/hdc/media", "cdrom\n");
    writeFile(dir / "ide/hdd/media", "cdrom\n");
    WriterDiscovery d = discovery();
    ASSERT_EQ(problem(d), "");
    // Three scan lines make two writers. The repeated drive would have the address ATAPI:0,0,0
    // instead of 0,0,0, so comparing addresses alone could not reveal it.
    ASSERT_EQ(config.writerCount, 2);
    // Compared as a set because the sorting by speed is not the point here.
    std::set<std::string> addresses{config.writers[0].address, config.writers[1].address};
    EXPECT_EQ(addresses, (std::set<std::string>{"0,0,0", "ATAPI:0,1,0"}));
    // The refused copy did not advance the ATAPI count: the second drive
    // takes the first IDE CD drive's device.
    for (int i = 0; i < 2; ++i) {
        if (config.writers[static_cast<size_t>(i)].address == "ATAPI:0,1,0") {
            EXPECT_EQ(config.writers[static_cast<size_t>(i)].rawDevice, "/dev/hdc");
        }
    }
}

TEST_F(Discovery, ATAPIRawDevicesReplaceTheAddresses) {
    gate.on("-listIDEDevices", "/dev/hdc\tcdrom\tide-cdrom\n");
    cdrecord.on("-scanbus", "scsibus0:\n");
    cdrecord.on("dev=ATAPI -scanbus", "scsibus1:\n" + scanLine(0, "IDE     ", "CDRW            "));
    // Capabilities are still asked under the ATAPI address, the inquiry already under /dev/hdc.
    // The address is therefore exchanged between the two calls, and swapping them would miss both
    // answers.
    cdrecord.on("dev=ATAPI:0,0,0 -prcap", capabilityLines({"CD-R"}));
    cdrecord.on("dev=/dev/hdc -inq", inquiryLines("IDE", "CDRW", "1"));
    setActive("ATAPIRawDeviceSupport", "on");
    WriterDiscovery d = discovery();
    ASSERT_EQ(problem(d), "");
    ASSERT_EQ(config.writerCount, 1);
    EXPECT_EQ(config.writers[0].address, "/dev/hdc");
    EXPECT_EQ(config.writers[0].rawDevice, "/dev/hdc");
    EXPECT_EQ(config.writers[0].description, "IDE CDRW 1");
}

TEST_F(Discovery, TheDevicesListNamesTheDrives) {
    // Mixes the accepted separators: comma with blank, semicolon, a blank before the parenthesis
    // and a trailing newline. The commas inside an address must not split an entry.
    setActive("devices", "0,0,0(/dev/sr0), 0,1,0(/dev/scd7);ATAPI:0,0,0 (/dev/hdc)\n");
    cdrecord.on("dev=0,0,0 -inq", inquiryLines("KILNSIM", "CD-RW 52X", "1.00"));
    cdrecord.on("dev=0,1,0 -inq", inquiryLines("KILNSIM", "DVD+-RW 16X", "2.00"));
    cdrecord.on("dev=ATAPI:0,0,0 -inq", inquiryLines("IDE", "CD", "3"));
    cdrecord.on("dev=0,0,0 -prcap", capabilityLines({"CD-R"}));
    cdrecord.on("dev=0,1,0 -prcap", capabilityLines({"CD-R", "CD-RW", "DVD-R"}));
    cdrecord.on("dev=ATAPI:0,0,0 -prcap", capabilityLines({"CD-R"}));
    WriterDiscovery d = discovery();
    ASSERT_EQ(problem(d), "");
    ASSERT_EQ(config.writerCount, 3);
    // The table is sorted by speed, so the drives are looked up by address. The pointers lead into
    // config.writers, which nothing changes after the run.
    std::map<std::string, const WriterRecord*> byAddress;
    for (int i = 0; i < 3; ++i) byAddress[config.writers[static_cast<size_t>(i)].address] = &config.writers[static_cast<size_t>(i)];
    ASSERT_EQ(byAddress.size(), 3u);
    EXPECT_EQ(byAddress["0,0,0"]->rawDevice, "/dev/sr0");
    EXPECT_EQ(byAddress["0,0,0"]->description, "KILNSIM CD-RW 52X 1.00");
    // The revision is part of the name of a listed drive.
    EXPECT_EQ(byAddress["0,0,0"]->keyPrefix, "device.KILNSIMCD-RW52X1.00-1");
    // This path is not in the rig's set of existing devices: a listed path is taken over as
    // written.
    EXPECT_EQ(byAddress["0,1,0"]->rawDevice, "/dev/scd7");
    // The report names DVD-R only; the speed for DVD+R comes from the model name DVD+-RW.
    EXPECT_EQ(byAddress["0,1,0"]->speedDVDplusR, 2);
    EXPECT_EQ(byAddress["ATAPI:0,0,0"]->rawDevice, "/dev/hdc");
}

// Every run of a tool costs a reload seconds with real drives: the gate's
// list serves the kernel hint and the raw devices alike, and a listed drive
// answers one inquiry for its check and its description.
TEST_F(Discovery, AsksEachQuestionOnce) {
    // `prepare` scripts the tools so that they append their argument line to `log`; `calls` is the
    // exact content expected there, in order.
    struct Row {
        const char* name;
        std::function<void(Rig&, const std::string& log)> prepare;
        std::vector<std::string> calls;
    };
    const std::vector<Row> rows = {
        {"raw ATAPI devices",
         [](Rig& t, const std::string& log) {
             t.setActive("ATAPIRawDeviceSupport", "on");
             // The shell expands $* when the tool runs, so the log shows the real arguments. Only
             // answers scripted with such an echo leave a trace: the plain -scanbus from the
             // constructor runs unlogged and is missing from the expected calls.
             t.gate.on("-listIDEDevices", "/dev/hdc\tcdrom\tide-cdrom\n", 0, "echo \"gate $*\" >>" + log);
             t.cdrecord.on("dev=ATAPI -scanbus", "scsibus1:\n" + scanLine(0, "IDE     ", "CDRW            "), 0,
                           "echo \"cdrecord $*\" >>" + log);
             t.cdrecord.on("dev=ATAPI:0,0,0 -prcap", capabilityLines({"CD-R"}), 0, "echo \"cdrecord $*\" >>" + log);
             t.cdrecord.on("dev=/dev/hdc -inq", inquiryLines("IDE", "CDRW", "1"), 0, "echo \"cdrecord $*\" >>" + log);
         },
         {"gate -listIDEDevices", "cdrecord dev=ATAPI -scanbus", "cdrecord dev=ATAPI:0,0,0 -prcap",
          "cdrecord dev=/dev/hdc -inq"}},
        {"the devices list",
         [](Rig& t, const std::string& log) {
             t.setActive("devices", "0,0,0(/dev/sr0) 0,1,0(/dev/sr1)");
             // The gate is asked once even though the list names no ATAPI drive.
             t.gate.on("-listIDEDevices", "", 0, "echo \"gate $*\" >>" + log);
             for (const char* address : {"0,0,0", "0,1,0"}) {
                 // The address serves as the revision, which gives the two drives different
                 // inquiry texts.
                 t.cdrecord.on(std::string("dev=") + address + " -inq", inquiryLines("KILNSIM", "CD-RW 52X", address), 0,
                               "echo \"cdrecord $*\" >>" + log);
                 t.cdrecord.on(std::string("dev=") + address + " -prcap", capabilityLines({"CD-R"}), 0,
                               "echo \"cdrecord $*\" >>" + log);
             }
         },
         {"gate -listIDEDevices", "cdrecord dev=0,0,0 -inq", "cdrecord dev=0,0,0 -prcap", "cdrecord dev=0,1,0 -inq",
          "cdrecord dev=0,1,0 -prcap"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig t;
        std::string log = t.dir / "calls";
        row.prepare(t, log);
        WriterDiscovery d = t.discovery();
        ASSERT_EQ(t.problem(d), "");
        std::ifstream in(log);
        std::vector<std::string> calls;
        for (std::string line; std::getline(in, line);) calls.push_back(line);
        // Comparing the whole sequence catches a repeated call as well as a missing or reordered
        // one.
        EXPECT_EQ(calls, row.calls);
    }
}

// A plain TEST, since each case needs a Rig of its own rather than one shared by the fixture.
TEST(DiscoveryProblems, BecomeMessagesWithHelp) {
    const std::string installHint =
        "Install a CD- or DVD-writer or try the <a href=\"/config/general.html\">simulation mode</a>!";
    struct Case {
        const char* name;
        std::function<void(Rig&)> prepare;
        std::string message;
        std::string help;
    };
    // Messages and help are compared in full. An empty help means that the failure offers no
    // advice, as with hanging tools and failed inquiries.
    const std::vector<Case> cases = {
        {"no drive", [](Rig& t) { t.cdrecord.on("-scanbus", "scsibus0:\n\t0,0,0\t  0) *\n"); },
         "Cannot autodetect a writer.", installHint},
        {"nonsense from the scan",
         [](Rig& t) { t.cdrecord.on("-scanbus", "%s%n CD-ROM x,y,z 'quote\n\x01\x02 WORM\n"); },
         "Cannot autodetect a writer.", installHint},
        {"an IDE drive without SCSI emulation",
         [](Rig& t) {
             t.gate.on("-listIDEDevices", "/dev/hdc cdrom ide-cdrom\n/dev/hdd cdrom ide-cd\n");
             t.cdrecord.on("-scanbus", "");
             // A failing ATAPI scan is not reported as such, unlike a failing plain scan. The
             // result is "no writer", with the drives from the gate's list named in the help.
             t.cdrecord.on("dev=ATAPI -scanbus", "", 1);
         },
         "Cannot autodetect a writer.", "Add \"hdc=ide-scsi hdd=ide-scsi\" to your kernel boot parameters!"},
        {"the scan fails", [](Rig& t) { t.cdrecord.on("-scanbus", "cannot open SCSI driver\n", 2); },
         "Error running \"cdrecord -scanbus\"", installHint},
        {"the scan hangs", [](Rig& t) {
             t.limits.timeoutSeconds = 1;
             // The output comes at once but the tool stays alive for 30 seconds, so only the limit
             // of 1 second can end the wait.
             t.cdrecord.on("-scanbus", "scsibus0:\n", 0, "sleep 30");
         },
         "\"cdrecord -scanbus\" did not finish within 1 second", ""},
        {"the scan never stops talking",
         [](Rig& t) { t.cdrecord.on("-scanbus", "", 0, "yes '0,0,0 0) nonsense CD-ROM'"); },
         "\"cdrecord -scanbus\" printed more than 20000 lines", ""},
        {"the root gate hangs", [](Rig& t) {
             t.limits.timeoutSeconds = 1;
             t.gate.on("-listIDEDevices", "/dev/hdc cdrom ide-cd\n", 0, "sleep 30");
         },
         "\"@GATE@ -listIDEDevices\" did not finish within 1 second", ""},
        {"the inquiry fails",
         [](Rig& t) {
             t.addDrive(0, "KILNSIM ", "CD-RW 52X       ", {"CD-R"});
             // Has to follow addDrive(), which scripts a successful inquiry for the same argument
             // line.
             t.cdrecord.on("dev=0,0,0 -inq", "", 255);
         },
         "Error running cdrecord dev=0,0,0 -inq", ""},
        {"garbage in the devices list", [](Rig& t) { t.setActive("devices", "garbage"); },
         "The entry garbage of devices lacks its device path, as in 0,0,0(/dev/sr0)", "/config/general.html"},
        {"a listed drive that answers nothing",
         [](Rig& t) {
             t.setActive("devices", "1,2,3(/dev/sr9)");
             // Silence with exit status 0 gets its own message; the next case exits with 255 and
             // is reported as an error of the tool.
             t.cdrecord.on("dev=1,2,3 -inq", "");
         },
         "The writer dev=1,2,3 (/dev/sr9) of devices does not answer an inquiry", "/config/general.html"},
        {"a listed drive the tool does not know",
         [](Rig& t) {
             t.setActive("devices", "9,9,9(/dev/sr9)");
             t.cdrecord.on("dev=9,9,9 -inq", "No such file or directory. Cannot open SCSI driver.\n", 255);
         },
         "Error running cdrecord dev=9,9,9 -inq", ""},
        {"a missing writer tool",
         [](Rig& t) { t.setActive("cdrecordSimulationPath", t.dir / "missing"); },
         "Error running \"cdrecord -scanbus\"", installHint},
    };
    // Copied, because the message is edited below while the table is const.
    for (Case c : cases) {
        Rig t;
        // The gate's path is known only once the Rig has made its directory. 6 is the length of
        // the placeholder.
        if (size_t at = c.message.find("@GATE@"); at != std::string::npos) c.message.replace(at, 6, t.gate.path());
        c.prepare(t);
        auto start = std::chrono::steady_clock::now();
        WriterDiscovery d = t.discovery();
        std::string help;
        EXPECT_EQ(t.problem(d, &help), c.message) << c.name;
        EXPECT_EQ(help, c.help) << c.name;
        // Well under the 30 seconds of the sleeping tools. It is also under the default limit of
        // 10, so the endless output must be stopped by its line count and not by the timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6)) << c.name;
    }
}

TEST_F(Discovery, AFailureLeavesTheDrivesFoundSoFar) {
    addDrive(0, "KILNSIM ", "CD-RW 52X       ", {"CD-R"});
    addDrive(1, "BROKEN  ", "CD-RW           ", {"CD-R"});
    cdrecord.on("dev=0,1,0 -inq", "", 3);
    WriterDiscovery d = discovery();
    EXPECT_EQ(problem(d), "Error running cdrecord dev=0,1,0 -inq");
    // The second drive is counted although its inquiry failed, so a record enters the table before
    // its inquiry is made.
    EXPECT_EQ(config.writerCount, 2);
}

TEST_F(Discovery, AMissingRootGateProgramListsNoIDEDrives) {
    // No script exists at this path. A gate that cannot be started counts as an empty list,
    // whereas a missing writer tool is an error.
    setActive("rootGatePath", dir / "no-such-gate");
    addDrive(0, "KILNSIM ", "CD-RW 52X       ", {"CD-R"});
    WriterDiscovery d = discovery();
    EXPECT_EQ(problem(d), "");
    EXPECT_EQ(config.writerCount, 1);
}

}  // namespace
