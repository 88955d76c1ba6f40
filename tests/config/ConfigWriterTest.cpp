/*
 * Checks the text a configuration is written as, in the file form and the HTML form, and that a
 * written file reads back to the same settings. The fixture points the directory variables into
 * the sandbox before it constructs its configuration, so the expected paths can be built from the
 * sandbox's own path. The round trips use a second configuration, constructed in the same
 * environment, which reads what the first one wrote. The last test makes the creation of two
 * companion files fail.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "base/Exception.h"
#include "config/Config.h"
#include "config/ToolPath.h"
#include "Sandbox.h"

namespace {

// A sandbox in which every installed program exists in $BINDIR, so that
// no program of the machine leaks into the defaults.
class ConfigWriter : public ConfigSandbox {
protected:
    // The base class goes first, so that the variables set here replace its choices. construct()
    // goes last because it takes the defaults from the environment: EXPORTDIR, for example, comes
    // back as the exportDir line of the default file.
    void SetUp() override {
        ConfigSandbox::SetUp();
        std::filesystem::create_directory(bin());
        for (const char* program : {"cdrdao", "cdrecord", "dvd+rw-format", "dvd+rw-mediainfo", "growisofs",
                                    "mkisofs", "mpg123", "ogg123", "readcd", "sox"}) {
            // Empty files will do, since the tests compare paths and run none of these programs.
            writeFile(bin() + "/" + program, "");
        }
        env.set("BINDIR", bin());
        env.set("TOOLSDIR", (dir / "tools"));
        env.set("EXPORTDIR", (dir / "export"));
        env.set("LOGDIR", (dir / "log"));
        env.set("PROJECTSDIR", (dir / "projects"));
        env.set("SPOOLDIR", (dir / "spool"));
        config.construct("");
    }
    std::string bin() const { return (dir / "bin"); }

    // GoogleTest builds a new fixture object for each test, so a setting changed in one test does
    // not reach the next.
    Config config;
};

// Compares the whole file as one string, so a change to a default, a heading, a blank line or the
// order of the keys fails here and has to be repeated in the expected text.
TEST_F(ConfigWriter, DefaultConfigurationFile) {
    config.writeConfigFile();
    // cdrdao, cdrecord, mkisofs and readcd are expected under the tools directory although files
    // of the same names exist in bin(); the other programs are expected in bin().
    const std::string b = bin(), t = (dir / "tools"), d = dir.path();
    EXPECT_EQ(readFile(configFile()),
              "# Configuration of Kilnserver\n"
              "# See config.html for details\n"
              "\n"
              "\n# 1. Features\n\n"
              "audioCDSupport=on\n"
              "cdrdao=off\n"
              "copySupport=on\n"
              "imageOnTheFly=on\n"
              "laser=on\n"
              "MP3decoding=off\n"
              "simulation=off\n"
              "useUTF8=off\n"
              "verify=2\n"
              "\n# 2. Server\n\n"
              "group=root\n"
              "user=root\n"
              "portNo=12411\n"
              "statusPortNo=0\n"
              "maxOpenConnections=10\n"
              "\n# 3. Directories\n\n"
              "exportDir=" + d + "/export\n"
              "logDir=" + d + "/log\n"
              "projectsDir=" + d + "/projects\n"
              "spoolDir=" + d + "/spool\n"
              "\n# 4. Cache\n\n"
              "maxMBytesInSpoolDir=4000\n"
              "maxMBytesPerSession=800\n"
              "maxOpenSessions=3\n"
              "reservedMBytes=100\n"
              "\n# 5. CD-ROM(s) and CD-writer(s)\n\n"
              "defaultSpeed=8\n"
              "maxSpeed=8\n"
              "useBurnFree=on\n"
              "\n# 6. Programs\n\n"
              "cdrdaoPath=" + t + "/cdrdao\n"
              "cdrecordPath=" + t + "/cdrecord\n"
              "dvd+rw-formatPath=" + b + "/dvd+rw-format\n"
              "dvd+rw-mediainfoPath=" + b + "/dvd+rw-mediainfo\n"
              "growisofsPath=" + b + "/growisofs\n"
              "mkisofsPath=" + t + "/mkisofs\n"
              "mpg123Path=" + b + "/mpg123\n"
              "ogg123Path=" + b + "/ogg123\n"
              "readcdPath=" + t + "/readcd\n"
              "soxPath=" + b + "/sox\n"
              "\n# 7. Options\n\n"
              "anonymousUse=on\n"
              "cdrecordArgs=\n"
              "debug=\n"
              "defaultFilesDir=" + d + "/default_files\n"
              "ejectOnDone=on\n"
              "ejectOnReservation=on\n"
              "#eMailOnError=root@localhost\n"
              "logLevel=1\n"
              "logoURL=http://@SERVER@:@PORT@/penguin.png\n"
              "maxCopies=10\n"
              "mkisofsArgs=-disable-deep-relocation\n"
              "organization=unknown\n"
              "removeSessions=off\n"
              "showUsers=on\n"
              "waitForCD=10\n");
}

// The file holds what is effective, not the plain defaults, so the comparison has two branches:
// one for tools with an internal copy and one for the remaining keys.
TEST_F(ConfigWriter, DefaultFileReadsBackAsTheDefaults) {
    config.writeConfigFile();
    Config back;
    back.construct("");
    back.read();
    EXPECT_EQ(back.error().level, 0) << back.error().text;
    for (int i = 0; i < back.keyCount(); ++i) {
        const ConfigItem& item = back.itemAt(i);
        std::string value = ConfigItem::settingText(*item.fileValue);
        // The program lines name the program that is run, which for these
        // tools is the internal copy.
        if (item.name == "cdrdaoPath" || item.name == "cdrecordPath" || item.name == "mkisofsPath" ||
            item.name == "readcdPath") {
            // Cuts the four letters of "Path" off the key: "cdrdaoPath" gives "cdrdao", whose
            // value is then looked up under "cdrdaoInternalPath".
            std::string tool = item.name.substr(0, item.name.size() - 4);
            EXPECT_EQ(value, back.getActiveValue(tool + "InternalPath")) << item.name;
        } else {
            EXPECT_EQ(value, ConfigItem::settingText(*item.defaultValue)) << item.name;
        }
    }
    // The default file carries eMailOnError behind a comment sign, so reading it back must leave
    // the setting without a value rather than with root@localhost.
    EXPECT_EQ(back.eMailOnError, std::nullopt);
    EXPECT_EQ(back.maxCopies, 10);
    EXPECT_EQ(back.statusPortNo, 0);
    EXPECT_TRUE(back.laser);
    EXPECT_EQ(back.organization, "unknown");
}

// Takes settings through a full circle: text to configuration, configuration to a new file, and
// that file to a second configuration. The values differ from the defaults, as in defaultSpeed 12
// against 8, so a setting lost on the way shows up as its default.
TEST_F(ConfigWriter, ChangedSettingsSurviveWritingAndReading) {
    writeFile(configFile(),
              "simulation=on\ndefaultSpeed=12\nlogLevel=3\ndebug=Process\nmaxMBytesPerSession=650\n"
              "organization=The Burning Shop\neMailOnError=ops@example.org\nlaser=off\nstatusPortNo=8080\n"
              "waitForCD=5\nejectOnDone=off\n");
    config.read();
    // Stops the test here if the input is refused, because the checks below would then say nothing
    // about the writer.
    ASSERT_EQ(config.error().level, 0) << config.error().text;
    // With the handmade file gone, what the second configuration reads can come from
    // writeConfigFile() alone.
    std::filesystem::remove(configFile());
    config.writeConfigFile();

    Config back;
    back.construct("");
    back.read();
    EXPECT_EQ(back.error().level, 0) << back.error().text;
    EXPECT_TRUE(back.getActiveBoolean("simulation"));
    EXPECT_EQ(back.getActiveInt("defaultSpeed"), 12);
    EXPECT_EQ(back.logLevel, 3);
    EXPECT_EQ(back.debug, "Process");
    EXPECT_EQ(back.maxMBytesPerSession, 650);
    EXPECT_EQ(back.organization, "The Burning Shop");
    EXPECT_EQ(back.eMailOnError, "ops@example.org");
    EXPECT_FALSE(back.laser);
    EXPECT_EQ(back.statusPortNo, 8080);
    EXPECT_EQ(back.waitForCD, 5);
    EXPECT_FALSE(back.getActiveBoolean("ejectOnDone"));
    // With simulation on the substitute is what runs.
    EXPECT_EQ(back.getActiveValue("cdrecordPath"), back.getActiveValue("cdrecordSimulationPath"));
}

// Works on the text without a file. Search strings that begin and end with a line break match a
// whole line, so a longer key or value cannot satisfy them by accident.
TEST_F(ConfigWriter, ProgramLinesAndEffectiveFlags) {
    config.item("DVDSupport").setActiveValue("off");
    config.item("simulation").setActiveValue("on");
    // Set through the field instead of the item, to show that the written line follows the value
    // in effect.
    config.useUTF8 = true;
    std::string text = config.toText(false);
    // With DVDSupport off the lines of the DVD programs are left out altogether, not written with
    // an empty value.
    EXPECT_EQ(text.find("dvd+rw-formatPath"), std::string::npos);
    EXPECT_EQ(text.find("growisofsPath"), std::string::npos);
    EXPECT_NE(text.find("\nuseUTF8=on\n"), std::string::npos);
    EXPECT_NE(text.find("\ncdrecordPath=" + getToolPath(config, "cdrecord") + "\n"), std::string::npos);
    EXPECT_NE(text.find("\ncdrdaoPath=" + config.getActiveValue("cdrdaoSimulationPath") + "\n"), std::string::npos);
    // mkisofs has no simulation substitute, so its internal copy is named even while simulation is
    // on.
    EXPECT_NE(text.find("\nmkisofsPath=" + config.getActiveValue("mkisofsInternalPath") + "\n"), std::string::npos);
    EXPECT_NE(text.find("\nsoxPath=" + bin() + "/sox\n"), std::string::npos);
}

// The HTML form differs from the file in more than its tags: it puts blanks around the equals
// sign, leaves out group and user, and has no empty lines between the sections.
TEST_F(ConfigWriter, HtmlForm) {
    // Holds the three characters that HTML needs escaped, so a value written raw would fail the
    // search below.
    config.organization = "<Burn & Co>";
    std::string html = config.toText(true);
    // rfind() with position 0 can match at the very start only, which makes this a test for a
    // prefix.
    EXPECT_EQ(html.rfind("<h2># 1. Features</h2>\naudioCDSupport = on<br>\ncdrdao = off<br>\n", 0), 0u);
    EXPECT_NE(html.find("<h2># 2. Server</h2>\nportNo = 12411<br>\nstatusPortNo = 0<br>\n"), std::string::npos);
    EXPECT_EQ(html.find("group"), std::string::npos);
    EXPECT_EQ(html.find("user ="), std::string::npos);
    EXPECT_NE(html.find("organization = &lt;Burn &amp; Co&gt;<br>\n"), std::string::npos);
    EXPECT_NE(html.find("<h2># 7. Options</h2>\n"), std::string::npos);
    EXPECT_EQ(html.find("\n\n"), std::string::npos);
}

// Nothing creates the directory "missing", so opening a file inside it fails and each writer has
// to report that with an exception.
TEST_F(ConfigWriter, CompanionFileThatCannotBeCreated) {
    config.greetingFile = (dir / "missing/greeting");
    config.waitForCDFile = (dir / "missing/waitForCD");
    for (auto write : {&Config::writeDefaultGreeting, &Config::writeDefaultWaitForCD}) {
        try {
            (config.*write)();
            // ADD_FAILURE lets the loop go on, so the second writer is tried even if the first one
            // did not throw.
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            // Compares the message up to the directory only, so one check fits both file names and
            // whatever follows them.
            EXPECT_EQ(e.message().rfind("Cannot create " + (dir / "missing/"), 0), 0u) << e.message();
        }
    }
}

}  // namespace
