/*
 * Builds a complete server installation in a temporary directory, with fake tools in place of the
 * outside programs, and checks what a reload makes of it. A test changes settings, files or tool
 * answers first and then calls reload(), which writes the settings out, runs reloadConfig and
 * returns the error state held by the configuration. Most faults are rows of one table, where a
 * row breaks a fresh installation and names the message and help expected. The second half calls
 * the file and tool checks directly, with a configuration that names an unprivileged user. Those
 * tests change file owners, so the process running them must be root.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>

#include "base/Exception.h"
#include "config/Config.h"
#include "setup/FileChecks.h"
#include "setup/Reload.h"
#include "setup/ToolChecks.h"
#include "FakeTools.h"
#include "../support/ConfigEnv.h"

namespace {

// A whole server installation in a temporary directory: configuration
// files, directories and fake tools that all pass, until a test breaks one.
struct Installation {
    // The defaults have to pass every check of a reload, because a test breaks one thing and
    // expects exactly that one error. A default that failed by itself would hide the fault under
    // test.
    Installation() {
        isolateConfiguration(env, dir / "etc");
        // The results are not looked at, so a directory that exists already does no harm. The
        // spool and projects directories must be there for a reload to pass.
        for (const char* sub : {"etc", "log", "projects", "spool", "bin"}) ::mkdir((dir / sub).c_str(), 0700);
        writeFile(dir / "etc/mime.types", "text/html\t\thtml htm\n");
        // These names agree with the root user the tests run as. The "wrong user" case puts nobody
        // here and gets an error in return.
        writeFile(dir / "etc/config-root", "user root\ngroup root\n");

        cdrecord.on("-version", "Cdrecord-Clone 2.01 (x86_64-pc-linux-gnu) Copyright (C) 1995-2004\n");
        // The two option lines matter to the tests: after a reload the active gracetime is 2
        // although the settings ask for 9, and cdrecordWantsTAO is on although no setting mentions
        // it.
        cdrecord.on("-help", "Usage: cdrecord [options] track1...trackn\n\t-tao\t\twrite in TAO mode\n"
                             "\tgracetime=#\tset the grace time before starting to write to #.\n");
        // Vendor and product are padded to 8 and 16 characters here, while the inquiry answer
        // below has them bare. The scan finds the drive at 0,0,0, so the next two answers must be
        // given for dev=0,0,0.
        cdrecord.on("-scanbus", "scsibus0:\n" + scanLine(0, "KILNSIM ", "CD-RW 52X       "));
        cdrecord.on("dev=0,0,0 -inq", inquiryLines("KILNSIM", "CD-RW 52X", "1.00"));
        cdrecord.on("dev=0,0,0 -prcap", capabilityLines({"CD-R", "CD-RW"}));
        FakeTool(dir / "bin/mkisofs").on("-version", "mkisofs 2.01 (i686-pc-linux-gnu)\n");
        FakeTool(dir / "bin/growisofs").on("-version", "* growisofs by <someone>, version 7.1,\n");
        // Sox answers with exit status 1 and its version is still expected to be read, unlike
        // cdrecord, where status 1 with a good version text is an error.
        FakeTool(dir / "bin/sox").otherwise("sox: Version 14.4.2\n", 1);
        FakeTool(dir / "bin/mpg123").on("--longhelp", "Version 1.31.2\n");
        FakeTool(dir / "bin/ogg123").on("--version", "ogg123 from vorbis-tools 1.4.2\n");
        // An empty answer is enough for these tools. A reload asks them for no version, but it
        // does report an error when one such as verify is missing.
        for (const char* tool : {"dvd+rw-format", "dvd+rw-mediainfo", "setScheduler", "verify", "gate"})
            FakeTool(dir / ("bin/" + std::string(tool))).otherwise("");

        // Simulation paths and real paths lead to the same fakes, so switching simulation off
        // needs no second set of tools. Since this is a map, a test can replace an entry or add a
        // key that is not listed, such as "verify" or "DVDSupport".
        settings = {
            {"simulation", "on"},
            {"logDir", dir / "log"},
            {"projectsDir", dir / "projects"},
            {"spoolDir", dir / "spool"},
            {"cdrecordSimulationPath", cdrecord.path()},
            {"cdrecordInternalPath", cdrecord.path()},
            {"mkisofsInternalPath", dir / "bin/mkisofs"},
            {"growisofsSimulationPath", dir / "bin/growisofs"},
            {"growisofsPath", dir / "bin/growisofs"},
            {"dvd+rw-formatSimulationPath", dir / "bin/dvd+rw-format"},
            {"dvd+rw-formatPath", dir / "bin/dvd+rw-format"},
            {"dvd+rw-mediainfoPath", dir / "bin/dvd+rw-mediainfo"},
            {"soxPath", dir / "bin/sox"},
            {"mpg123Path", dir / "bin/mpg123"},
            {"ogg123Path", dir / "bin/ogg123"},
            {"setSchedulerPath", dir / "bin/setScheduler"},
            {"verifySimulationPath", dir / "bin/verify"},
            {"verifyPath", dir / "bin/verify"},
            {"rootGatePath", dir / "bin/gate"},
            {"devices", "auto"},
            {"gracetime", "9"},
        };
        environment.limits.timeoutSeconds = 10;  // the hang case shortens it
        // Neither path is created here, and no device is reported as existing, so the drives and
        // mounts of the machine running the tests stay out of the result.
        environment.files.mounts = dir / "mounts";
        environment.files.ideDirectory = dir / "ide";
        environment.files.deviceExists = [](const std::string&) { return false; };
    }

    // Writes the configuration file and reloads.
    Config::ErrorState reload() {
        // Each entry becomes one line of key, blank and value. Changes to the map therefore count
        // only when they are made before this call.
        std::string text;
        for (const auto& [key, value] : settings) text += key + " " + value + "\n";
        writeFile(dir / "etc/config", text);
        // Constructing again drops what an earlier reload left in the configuration, including its
        // error. A test about a standing error has to call reloadConfig itself.
        config.construct("");
        // Faults do not come back as exceptions: the caller reads them from the error state, where
        // an empty text and level 0 stand for a reload without complaint.
        reloadConfig(config, environment);
        return config.error();
    }

    // Simulation off, with a raw device the server can use.
    void runForReal() {
        // Call this before changing devices or the paths of a test, because it overwrites the
        // "devices" entry. The raw device is an ordinary empty file, named in parentheses after
        // its address, as in 0,0,0(/tmp/x/dev/sr0).
        settings["simulation"] = "off";
        writeFile(dir / "dev/sr0", "");
        settings["devices"] = "0,0,0(" + dir / "dev/sr0" + ")";
    }

    // The order of the members counts: the path of cdrecord is made from dir, so dir must be
    // constructed first. It is also destroyed last, after everything that uses paths below it.
    TempDir dir;
    ScopedEnv env;
    // Kept as a member because it has several answers. A test can replace one of them, say
    // -scanbus, while -version and the others go on working.
    FakeTool cdrecord{dir / "bin/cdrecord"};
    std::map<std::string, std::string> settings;
    ReloadEnvironment environment;
    Config config;
};

// The versions as Debian's own programs print them (wodim opens with a
// line for front-ends that calls it "2.01.01a03-dvd").
TEST(Reload, TheVersionsOfDebiansToolsAreAccepted) {
    // Without all three programs there is nothing to compare, so the test is skipped instead of
    // failing.
    for (const char* program : {"/usr/bin/wodim", "/usr/bin/genisoimage", "/usr/bin/growisofs"})
        if (::access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed";
    Installation site;
    // The last argument is a shell command run by the fake, which hands over to the installed
    // program. Its real output thus passes through the same path and settings as the fake answers.
    site.cdrecord.on("-version", "", 0, "exec /usr/bin/wodim -version");
    FakeTool(site.dir / "bin/mkisofs").on("-version", "", 0, "exec /usr/bin/genisoimage -version");
    FakeTool(site.dir / "bin/growisofs").on("-version", "", 0, "exec /usr/bin/growisofs -version");
    Config::ErrorState error = site.reload();
    EXPECT_EQ(error.text, "");
    // The versions are compared in full, so this test also depends on the release that is
    // installed. TheInstalledProgramsPass looks at beginnings only and is less strict.
    EXPECT_EQ(site.config.cdrecordVersion, "Wodim 1.1.11");
    EXPECT_EQ(site.config.mkisofsVersion, "genisoimage 1.1.11");
    EXPECT_EQ(site.config.dvdToolsVersion, "7.1");
}

// Shows that the untouched installation passes. If this test fails, failures in the table of
// problems below say little, because their starting point is already broken.
TEST(Reload, AnInstallationThatIsInOrderHasNoError) {
    Installation site;
    Config::ErrorState error = site.reload();
    EXPECT_EQ(error.text, "");
    EXPECT_EQ(error.level, 0);
    Config& config = site.config;
    // An assertion and not an expectation, because writers[0] is read next and must not be touched
    // when no writer was found.
    ASSERT_EQ(config.writerCount, 1);
    // Vendor, product and revision of the inquiry answer, joined by single blanks.
    EXPECT_EQ(config.writers[0].description, "KILNSIM CD-RW 52X 1.00");
    EXPECT_EQ(config.cdrecordVersion, "Cdrecord-Clone 2.01");
    EXPECT_EQ(config.mkisofsVersion, "mkisofs 2.01");
    // The fake prints "version 7.1," and the comma must not become part of the stored version.
    EXPECT_EQ(config.dvdToolsVersion, "7.1");
    EXPECT_EQ(config.soxVersion, "14.4.2");
    EXPECT_EQ(config.mimeTypes, "text/html\t\thtml htm\n");
    // The writer tool's options decide two settings, whatever the file says.
    EXPECT_EQ(config.getActiveInt("gracetime"), 2);
    EXPECT_TRUE(config.getActiveBoolean("cdrecordWantsTAO"));
    // The editor value is checked besides the active one, since the two are read through separate
    // calls and the reload must set both.
    EXPECT_TRUE(config.getEditorBoolean("cdrecordWantsTAO"));
}

// Compares two errors left over from before a reload that finds no fault: the one at level 95 has
// to disappear, the one at level 50 has to stay with its text.
TEST(Reload, AStandingNoticeIsClearedOnlyWhenPendingOrFatal) {
    Installation site;
    ASSERT_EQ(site.reload().level, 0);
    site.config.setError(95, "Reload config pending", "");
    // Goes to reloadConfig directly, because site.reload() would construct the configuration again
    // and the standing error would be gone for the wrong reason.
    reloadConfig(site.config, site.environment);
    EXPECT_EQ(site.config.error().level, 0);

    site.config.setError(50, "some notice", "");
    reloadConfig(site.config, site.environment);
    EXPECT_EQ(site.config.error().text, "some notice");
}

// One row of the table below. The message is a function because many texts contain the path of the
// temporary directory, which is not known until the row's installation exists. The help texts
// contain no such path, so a plain string will do. An empty message means that the reload must
// succeed.
struct ProblemCase {
    const char* name;
    std::function<void(Installation&)> breakIt;
    std::function<std::string(Installation&)> message;
    std::string help;
};

// Wraps a fixed text for rows whose message has no path in it. The text is captured by value,
// since the argument is gone by the time the row is run.
std::function<std::string(Installation&)> is(std::string text) {
    return [text](Installation&) { return text; };
}

// Rows that expect an empty message belong to the test as much as the others: they show where a
// check must not apply, for instance that a missing verify tool does not matter once verify is 0.
TEST(Reload, EveryProblemBecomesTheConfigurationError) {
    const std::vector<ProblemCase> cases = {
        {"no mime.types", [](Installation& s) { ::unlink((s.dir / "etc/mime.types").c_str()); },
         [](Installation& s) { return "Cannot open " + s.dir / "etc/mime.types"; }, ""},
        {"wrong user", [](Installation& s) { writeFile(s.dir / "etc/config-root", "user nobody\ngroup root\n"); },
         is("Cannot set user \"nobody\" and group \"root\""),
         "Restart Kilnserver as root by [/etc/init.d/Kilnserver restart]"},
        {"missing spool directory", [](Installation& s) { ::rmdir((s.dir / "spool").c_str()); },
         [](Installation& s) { return "spoolDir " + s.dir / "spool" + " does not exist"; }, ""},
        {"missing log directory", [](Installation& s) { s.settings["logDir"] = s.dir / "nolog"; },
         [](Installation& s) { return "logDir " + s.dir / "nolog" + " does not exist"; }, ""},
        {"missing tool", [](Installation& s) { ::unlink((s.dir / "bin/sox").c_str()); },
         [](Installation& s) { return "The tool sox (" + s.dir / "bin/sox" + ") does not exist"; },
         "/config/tools.html#sox"},
        {"missing verify tool", [](Installation& s) { ::unlink((s.dir / "bin/verify").c_str()); },
         [](Installation& s) { return "The tool verify (" + s.dir / "bin/verify" + ") does not exist"; },
         "/config/tools.html#verify"},
        {"verify turned off needs no verify tool",
         [](Installation& s) {
             ::unlink((s.dir / "bin/verify").c_str());
             s.settings["verify"] = "0";
         },
         is(""), ""},
        {"growisofs 5.9", [](Installation& s) { FakeTool(s.dir / "bin/growisofs").on("-version", "growisofs 5.9\n"); },
         is("growisofs 5.9 is to old"), "/config/error/dvd+rw-tools.html"},
        {"growisofs 5.21",
         [](Installation& s) { FakeTool(s.dir / "bin/growisofs").on("-version", "growisofs 5.21, something\n"); },
         is(""), ""},
        {"growisofs 6.0",
         [](Installation& s) {
             // The growisofs rows cover two output forms, with the version right after the name or
             // after the word "version". They also fix how versions compare: 5.9 is refused but
             // 5.21 passes, so the part after the point counts as the number 21, which is more
             // than 9, and not as decimals.
             FakeTool(s.dir / "bin/growisofs").on("-version", "* growisofs by <x>, version 6.0,\n");
         },
         is(""), ""},
        {"growisofs says nothing", [](Installation& s) { FakeTool(s.dir / "bin/growisofs").on("-version", ""); },
         [](Installation& s) { return "Cannot run growisofs (" + s.dir / "bin/growisofs" + ")"; },
         "/config/error/dvd+rw-tools.html"},
        {"growisofs says nonsense",
         [](Installation& s) { FakeTool(s.dir / "bin/growisofs").on("-version", "hello world\n"); },
         is("Unexpected output of \"growisofs -version\""), "/config/error/dvd+rw-tools.html"},
        {"growisofs hangs",
         [](Installation& s) {
             // Shortened from 10 seconds so that the table stays quick. The expected message
             // repeats this number and has the singular "second".
             s.environment.limits.timeoutSeconds = 1;
             // Sleeping for 30 seconds goes well beyond the 8 seconds the loop below allows, so a
             // reload that waited for the tool to end would fail the row.
             FakeTool(s.dir / "bin/growisofs").on("-version", "", 0, "sleep 30");
         },
         is("\"growisofs -version\" did not finish within 1 second"), "/config/error/dvd+rw-tools.html"},
        {"no DVD support needs no growisofs",
         [](Installation& s) {
             ::unlink((s.dir / "bin/growisofs").c_str());
             // Without this setting the deleted growisofs would be reported, as the deleted sox is
             // in the "missing tool" row.
             s.settings["DVDSupport"] = "off";
         },
         is(""), ""},
        {"a DVD-patched cdrecord",
         [](Installation& s) { s.cdrecord.on("-version", "cdrecord-ProDVD-Clone 2.01b31\n"); },
         is("no original cdrecord"), "/config/error/noOriginalCdrecord.html"},
        {"a DVD-patched cdrecord that is allowed",
         [](Installation& s) {
             // The same version text as in the row before, so the setting below is the sole
             // difference between refusal and success.
             s.cdrecord.on("-version", "cdrecord-ProDVD-Clone 2.01b31\n");
             s.settings["tryPatchedCdrecord"] = "on";
         },
         is(""), ""},
        {"cdrecord says nothing", [](Installation& s) { s.cdrecord.on("-version", ""); }, is("Cannot run cdrecord"),
         ""},
        {"cdrecord says one word", [](Installation& s) { s.cdrecord.on("-version", "cdrecord\n"); },
         is("Cannot get version of cdrecord"), ""},
        {"cdrecord -version fails", [](Installation& s) { s.cdrecord.on("-version", "cdrecord 2.01\n", 1); },
         is("Error running \"cdrecord -version\""), ""},
        {"mkisofs says nothing", [](Installation& s) { FakeTool(s.dir / "bin/mkisofs").on("-version", ""); },
         is("Cannot run mkisofs"), "/config/error/mkisofs.html"},
        {"ogg123 1.0rc",
         [](Installation& s) {
             // The default settings do not mention this key, so the row turns it on itself. The
             // expected message begins with "from" because the first word of the tool's output is
             // left out.
             s.settings["oggDecoding"] = "on";
             FakeTool(s.dir / "bin/ogg123").on("--version", "ogg123 from vorbis-tools 1.0rc3\n");
         },
         is("from vorbis-tools 1.0rc3 does not work with Emberdeck. Get 1.0!"), "/config/error/ogg123.html"},
        {"mpg123 says nothing",
         [](Installation& s) {
             // Decoding is switched on first, so that an mpg123 without a version is an error.
             s.settings["MP3decoding"] = "on";
             // Relies on a new FakeTool at this path starting empty: the --longhelp answer given
             // by the constructor must be gone, or a version would still be found.
             FakeTool(s.dir / "bin/mpg123").otherwise("");
         },
         [](Installation& s) { return "Cannot run mpg123 (" + s.dir / "bin/mpg123" + ")"; },
         "/config/error/mpg123.html"},
        {"sox that prints another version line", [](Installation& s) { FakeTool(s.dir / "bin/sox").otherwise("sox: SoX v14\n", 1); },
         is(""), ""},
        {"no writer", [](Installation& s) { s.cdrecord.on("-scanbus", "scsibus0:\n"); },
         is("Cannot autodetect a writer."),
         "Install a CD- or DVD-writer or try the <a href=\"/config/general.html\">simulation mode</a>!"},
        // Without simulation the writer tool runs from its internal copy.
        {"no internal cdrecord",
         [](Installation& s) {
             s.runForReal();
             // Nothing creates this file. The message differs from the "missing tool" row, since
             // this path is read and not just looked up.
             s.settings["cdrecordInternalPath"] = s.dir / "bin/none";
         },
         [](Installation& s) { return "Cannot read the required tool " + s.dir / "bin/none"; },
         "/config/error/cdrecord.html"},
        {"a cdrecord with the resource manager patch",
         [](Installation& s) {
             // The third argument is shell text, and a command that begins with a colon does
             // nothing. The fake therefore answers as before, and only the content of its file
             // gives the patch away.
             s.runForReal();
             // The program file itself holds the word.
             s.cdrecord.otherwise("", 0, ": built with resmgr support");
         },
         is("cdrecord with resmgr patch"), "/config/error/resmgrPatch.html"},
        {"a raw device that is gone",
         [](Installation& s) {
             s.runForReal();
             // Has to follow runForReal(), which would otherwise put the existing sr0 back. No sr9
             // is ever written.
             s.settings["devices"] = "0,0,0(" + s.dir / "dev/sr9" + ")";
         },
         [](Installation& s) { return "The raw device " + s.dir / "dev/sr9" + " does not exist!"; }, ""},
        {"a missing root gate program",
         [](Installation& s) {
             s.runForReal();
             // The gate is needed only without simulation here, which is why runForReal() comes
             // first.
             s.settings["rootGatePath"] = s.dir / "bin/no-gate";
         },
         [](Installation& s) { return "Cannot find " + s.dir / "bin/no-gate"; }, "/config/tools.html#rootGatePath"},
        {"a root gate that hangs over the raw device",
         [](Installation& s) {
             s.runForReal();
             s.environment.limits.timeoutSeconds = 1;
             // The fake sleeps only for exactly these arguments. They name the device made by
             // runForReal() and uid 0, the root user of config-root, while the expected message
             // shortens them to -prepareDevice.
             FakeTool(s.dir / "bin/gate").on("-prepareDevice dev=" + s.dir / "dev/sr0" + " uid=0", "", 0, "sleep 30");
         },
         [](Installation& s) { return "\"" + s.dir / "bin/gate" + " -prepareDevice\" did not finish within 1 second"; },
         ""},
        {"without simulation all is well", [](Installation& s) { s.runForReal(); }, is(""), ""},
    };
    for (const ProblemCase& c : cases) {
        // A fresh installation for each row, so that deleted files and changed settings of one row
        // cannot reach the next.
        Installation site;
        c.breakIt(site);
        // Taken after breakIt, so the time measured is that of the reload and not of writing the
        // fakes.
        auto start = std::chrono::steady_clock::now();
        Config::ErrorState error = site.reload();
        // The message is worked out from the same site, because its paths differ from row to row.
        // The row's name is printed on failure, as the line number is the same for all rows.
        EXPECT_EQ(error.text, c.message(site)) << c.name;
        EXPECT_EQ(error.help, c.help) << c.name;
        EXPECT_EQ(error.level, error.text.empty() ? 0 : Config::fileErrorLevel) << c.name;
        // The limit lies between the 1 second allowed to a hanging tool and the 10 seconds of the
        // default, so it also shows that the shortened limit was the one obeyed.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << c.name;
    }
}

// The outside programs of the distribution, run for real: their version
// texts today must not be taken for faults.
TEST(Reload, TheInstalledProgramsPass) {
    const char* programs[] = {"/usr/bin/genisoimage", "/usr/bin/growisofs", "/usr/bin/sox", "/usr/bin/mpg123",
                              "/usr/bin/ogg123", "/usr/bin/dvd+rw-format", "/usr/bin/dvd+rw-mediainfo"};
    for (const char* program : programs) {
        if (::access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed";
    }
    Installation site;
    // With simulation off the real paths set below are used. The writer tool, the verify tool, the
    // scheduler and the gate stay fakes, so no drive is needed.
    site.runForReal();
    site.settings["mkisofsInternalPath"] = "/usr/bin/genisoimage";
    site.settings["growisofsPath"] = "/usr/bin/growisofs";
    site.settings["dvd+rw-formatPath"] = "/usr/bin/dvd+rw-format";
    site.settings["dvd+rw-mediainfoPath"] = "/usr/bin/dvd+rw-mediainfo";
    site.settings["soxPath"] = "/usr/bin/sox";
    site.settings["mpg123Path"] = "/usr/bin/mpg123";
    site.settings["ogg123Path"] = "/usr/bin/ogg123";
    site.settings["MP3decoding"] = "on";
    site.settings["oggDecoding"] = "on";
    // Real programs may start more slowly than the fakes, hence twice the usual limit.
    site.environment.limits.timeoutSeconds = 20;
    Config::ErrorState error = site.reload();
    EXPECT_EQ(error.text, "");
    EXPECT_EQ(error.help, "");
    // Only the beginning is compared, so a newer release does not break the test.
    EXPECT_EQ(site.config.mkisofsVersion.rfind("genisoimage ", 0), 0u) << site.config.mkisofsVersion;
    EXPECT_NE(site.config.dvdToolsVersion, "");
    // Looks for a comma because growisofs prints one right after its version.
    EXPECT_EQ(site.config.dvdToolsVersion.find(','), std::string::npos);
    EXPECT_EQ(site.config.ogg123Version.find("1.0rc"), std::string::npos);
}

// The simulated drives of the package, found through the simulated writer tool.
TEST(Reload, SimulatedDrivesAreFound) {
    const char* bin = std::getenv("KILN_BINDIR");
    // The null test must come first, since a std::string cannot be made from a null pointer.
    if (bin == nullptr || ::access((std::string(bin) + "/cdrecord-dummy").c_str(), X_OK) != 0)
        GTEST_SKIP() << "KILN_BINDIR with cdrecord-dummy is not set";
    Installation site;
    site.env.set("KILNSIM_DIR", site.dir / "sim");
    // Simulation stays on, so this is the path that counts. The internal path keeps pointing to
    // the fake.
    site.settings["cdrecordSimulationPath"] = std::string(bin) + "/cdrecord-dummy";
    Config::ErrorState error = site.reload();
    EXPECT_EQ(error.text, "");
    // Stops here on any other number, because both entries are read below.
    ASSERT_EQ(site.config.writerCount, 2);
    // The DVD writer writes CD-R at the same default speed; both serve.
    std::set<std::string> descriptions{site.config.writers[0].description, site.config.writers[1].description};
    // Looked up in a set, so the test does not depend on which of the two drives is listed first.
    EXPECT_EQ(descriptions.count("KILNSIM CD-RW 52X 1.00"), 1u) << *descriptions.begin();
    EXPECT_NE(site.config.writers[0].mediaList, "-");
    EXPECT_NE(site.config.writers[1].mediaList, "-");
    EXPECT_EQ(site.config.cdrecordVersion.rfind("cdrecord-dummy", 0), 0u) << site.config.cdrecordVersion;
}

// ---- permission checks for a server user other than root ----

class Permissions : public ::testing::Test {
protected:
    // The process keeps running as root and only the configuration names another user. The checks
    // must therefore work from owner, group and mode of a file: simply trying to open it would
    // succeed for root.
    void SetUp() override {
        config.uid = 65534;
        config.gid = 65534;
        config.user = "nobody";
        config.group = "nogroup";
    }
    // Turns the exception of a failed check into its message, and a check that passes into an
    // empty text. The help is written only on failure, so after a pass the caller's string still
    // holds what it had before.
    std::string problem(const std::function<void()>& check, std::string* help = nullptr) {
        try {
            check();
        } catch (const Exception& e) {
            if (help) *help = e.help();
            return e.message();
        }
        return "";
    }
    TempDir dir;
    Config config;
};

// The tool always belongs to root, and the rows vary mode and group. Two things are needed
// together: the set-uid bit, and the right to execute for uid 65534 or gid 65534.
TEST_F(Permissions, AToolMustBeSetUidRootForTheServerUser) {
    std::string tool = dir / "tool";
    struct Case {
        mode_t mode;
        gid_t group;
        bool passes;
    };
    const Case cases[] = {
        {0755, 0, false},       // not set-uid
        {04755, 0, true},       // set-uid, others may run it
        {04750, 0, false},      // group root is not the server's group
        {04750, 65534, true},   // the server's group may run it
        {04740, 65534, false},  // the group may not execute
    };
    for (const Case& c : cases) {
        writeFile(tool, "#!/bin/sh\n");
        ASSERT_EQ(::chown(tool.c_str(), 0, c.group), 0);
        // The mode is set last, because a change of owner or group can clear the set-uid bit. With
        // the two calls swapped, the rows expected to pass could fail.
        ASSERT_EQ(::chmod(tool.c_str(), c.mode), 0);
        std::string help;
        std::string message = problem([&] { checkSetuidRoot(config, tool); }, &help);
        if (c.passes) {
            EXPECT_EQ(message, "") << std::oct << c.mode;
        } else {
            EXPECT_EQ(message, "Cannot run " + tool + " as root") << std::oct << c.mode;
            // The advice is the combination of the fourth row, group of the server and mode 4750,
            // so following it makes the check pass.
            EXPECT_EQ(help, "Try\n<ul>\n<li>run<br>[chown root.nogroup " + tool + "<br>\nchmod 4750 " + tool +
                                "]</li></ul>");
        }
    }
    EXPECT_EQ(problem([&] { checkSetuidRoot(config, dir / "none"); }), "Cannot find " + dir / "none");
    // A server that runs as root runs every tool as root.
    config.uid = 0;
    ::chmod(tool.c_str(), 0700);
    EXPECT_EQ(problem([&] { checkSetuidRoot(config, tool); }), "");
}

TEST_F(Permissions, ToolsThatRunAsRootAreCheckedOnlyWithoutSimulation) {
    std::string tool = dir / "tool";
    // Mode 0755 has no set-uid bit, so the tool is refused wherever the check for root applies.
    // One file stands for all the tools, which leaves name, flags and simulation as the
    // differences.
    writeFile(tool, "#!/bin/sh\n", 0755);
    config.item("setSchedulerPath").setActiveValue(tool);
    config.item("cdrecordSimulationPath").setActiveValue(tool);
    config.item("cdrecordInternalPath").setActiveValue(tool);
    config.item("soxPath").setActiveValue(tool);
    struct Case {
        bool simulation;
        const char* name;
        int flags;
        bool refused;
    };
    // Sox with flags 0 passes even without simulation, although its file is the same one that is
    // refused for setScheduler and cdrecord.
    const Case cases[] = {
        {false, "setScheduler", 4, true}, {false, "cdrecord", 3, true}, {false, "sox", 0, false},
        {true, "setScheduler", 4, false}, {true, "cdrecord", 3, false},
    };
    for (const Case& c : cases) {
        config.item("simulation").setActiveValue(c.simulation ? "on" : "off");
        // Created after the simulation setting is changed and anew for each row, so nothing is
        // carried over from the row before.
        ToolChecks tools(config);
        std::string message = problem([&] { tools.checkTool(c.name, c.flags); });
        EXPECT_EQ(message, c.refused ? "Cannot run " + tool + " as root" : "") << c.name << c.simulation;
    }
}

TEST_F(Permissions, TheServerUserMustReadAndWriteItsFiles) {
    std::string file = dir / "accounts";
    writeFile(file, "x", 0600);
    std::string help;
    // The file belongs to root with mode 0600. For uid 65534 that leaves the bits for others,
    // which are zero.
    EXPECT_EQ(problem([&] { checkFileAccess(config, "accounts", file); }, &help),
              "The user \"nobody\" cannot read and/or write the accounts \"" + file + "\"");
    EXPECT_EQ(help, "Try\n<ul>\n<li>run<br>[chown nobody " + file + "]</li></ul>");
    ASSERT_EQ(::chown(file.c_str(), 65534, 0), 0);
    EXPECT_EQ(problem([&] { checkFileAccess(config, "accounts", file); }), "");
    ::chmod(file.c_str(), 0400);  // the owner's bits apply: read only
    EXPECT_NE(problem([&] { checkFileAccess(config, "accounts", file); }), "");
    // The file is still mode 0400 and owned by 65534, yet a server running as root gets no
    // complaint.
    config.uid = 0;
    EXPECT_EQ(problem([&] { checkFileAccess(config, "accounts", file); }), "");
}

TEST_F(Permissions, TheServerUserOwnsItsDirectories) {
    // Gives each directory a private file of the server user, so the first check passes because of
    // ownership and not because of generous modes.
    for (const char* key : {"logDir", "projectsDir", "spoolDir"}) {
        std::string path = dir / key;
        writeFile(path + "/file", "x", 0600);
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown((path + "/file").c_str(), 65534, 65534), 0);
        config.item(key).setActiveValue(path);
    }
    EXPECT_EQ(problem([&] { checkDirectoryPermissions(config); }), "");

    std::string help;
    // Written by the root process and not handed over, so uid 65534 cannot read it. The message
    // names the configured directory and not the file that caused it.
    writeFile(dir / "projectsDir/root-file", "x", 0600);
    EXPECT_EQ(problem([&] { checkDirectoryPermissions(config); }, &help),
              dir / "projectsDir" + " or a file below it is not read and/or writable by the user \"nobody\"");
    EXPECT_EQ(help, "Try one of\n<ul>\n<li>change <a href=\"/config/directories.html\">projectsDir</a></li>\n"
                    "<li>run<br>[chown nobody " + dir / "projectsDir" + " -R]</li></ul>");
    ::unlink((dir / "projectsDir/root-file").c_str());

    // The spool directory must be owned, readable is not enough.
    writeFile(dir / "spoolDir/root-file", "x", 0666);
    // Mode 0666 would satisfy the check of projectsDir. The file left there was removed above, so
    // the error can come only from the spool directory.
    EXPECT_EQ(problem([&] { checkDirectoryPermissions(config); }, &help),
              dir / "spoolDir" + " or a file below it is not owned by the user \"nobody\"");
    EXPECT_NE(help.find("spoolDir</a>"), std::string::npos);
    config.uid = 0;
    // The offending spool file is still in place: with uid 0 it is no longer an objection.
    EXPECT_EQ(problem([&] { checkDirectoryPermissions(config); }), "");
}

TEST_F(Permissions, TreesAreCheckedToTheBottom) {
    std::string top = dir / "log";
    writeFile(top + "/sub/deep/file", "x", 0666);
    // The directories are opened to everybody too, because a user who may not enter them cannot
    // reach the file, whatever its own mode.
    for (const char* d : {"/log", "/log/sub", "/log/sub/deep"}) ::chmod((dir.path() + d).c_str(), 0777);
    EXPECT_TRUE(canReadWrite(top, 65534, 65534, 1024));
    ::chmod((top + "/sub/deep/file").c_str(), 0600);  // root's alone
    EXPECT_FALSE(canReadWrite(top, 65534, 65534, 1024));
    // The file lies three levels below the top, as sub, deep and file. A limit of 2 ends the walk
    // before it, so its mode is not seen.
    EXPECT_TRUE(canReadWrite(top, 65534, 65534, 2));  // not that deep
    EXPECT_FALSE(canReadWrite(dir / "missing", 65534, 65534, 1));
    // A link loop below the top does not make the walk endless.
    ::chmod((top + "/sub/deep/file").c_str(), 0666);
    // From inside deep the first link leads back to sub and the second to the top directory.
    // Following them without a limit would go round forever.
    ASSERT_EQ(::symlink("..", (top + "/sub/deep/up").c_str()), 0);
    ASSERT_EQ(::symlink("../..", (top + "/sub/deep/up2").c_str()), 0);
    EXPECT_TRUE(canReadWrite(top, 65534, 65534, 1024));

    std::string spool = dir / "spool";
    writeFile(spool + "/session/file", "x");
    // Ownership is needed at every level, so the top, the session directory and the file are all
    // handed over.
    for (const char* p : {"/spool", "/spool/session", "/spool/session/file"})
        ASSERT_EQ(::chown((dir.path() + p).c_str(), 65534, 65534), 0);
    EXPECT_TRUE(isOwnedBy(spool, 65534));
    // Created by root after the change of owner, so a single foreign file deep in the tree is
    // enough to turn the answer.
    writeFile(spool + "/session/root-file", "x");
    EXPECT_FALSE(isOwnedBy(spool, 65534));
}

}  // namespace
