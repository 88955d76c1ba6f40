/*
 * Tests how the server's configuration is read from an ordinary file and an optional root file,
 * and how a first start creates the files it needs. The reading tests write the files, call
 * construct and then read, and look at active values, copied fields and the one recorded error.
 * The loading tests go through Config::load, which also writes default files and a password. Each
 * fixture holds a Config, and a second read without construct shows what carries over from the
 * first. One test also sets up the global log and puts its settings back at the end.
 */
#include <filesystem>
#include <pwd.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/Exception.h"
#include "base/Log.h"
#include "config/Config.h"
#include "Sandbox.h"

namespace {

// construct precedes every read here, so a loop can use the same Config for many texts without
// values or errors of one case reaching the next. Tests about carried-over values call read()
// directly instead.
class ConfigFileReading : public ConfigSandbox {
protected:
    // Reads `mainText` as the configuration file and, when given, `rootText`
    // as the root configuration file.
    void readConfig(const std::string& mainText, const std::optional<std::string>& rootText = std::nullopt) {
        writeFile(configFile(), mainText);
        // A root file written by one call is not removed by the next, so tests that use both forms
        // call the one without it first.
        if (rootText) writeFile(rootFile(), *rootText);
        config.construct("");
        config.read();
    }
    std::string rootFile() const { return configFile() + "-root"; }
    // Builds the full expected message, so the tests compare file, line number, pair and reason in
    // one step.
    std::string errorIn(const std::string& file, int line, const std::string& pair, const std::string& message) {
        return "Error in " + file + ": line " + std::to_string(line) + ": \"" + pair + "\": " + message;
    }

    Config config;
};

// One faulty line together with the pair and reason that the recorded error must show.
struct FaultCase {
    const char* line;
    const char* shownPair;  // name=value as recorded
    const char* message;
};

TEST_F(ConfigFileReading, EachFaultIsRecordedWithFileLineAndReason) {
    const FaultCase cases[] = {
        {"noSuchName = 1", "noSuchName=1", "unknown symbol"},
        {"  # an indented comment", "#=an indented comment", "unknown symbol"},
        {"=5", "=5", "unknown symbol"},
        {"simulation=maybe", "simulation=maybe", "invalid boolean"},
        {"laser  perhaps", "laser=perhaps", "invalid boolean"},
        {"logRequests=sometimes", "logRequests=sometimes", "invalid boolean"},
        {"verify=2x", "verify=2x", "invalid integer <2x>"},
        {"device.W-1.CD=fast", "device.W-1.CD=fast", "invalid integer <fast>"},
        {"maxCopies=ten", "maxCopies=ten", "invalid integer value"},
        {"waitForCD=", "waitForCD=", "invalid integer value"},
        {"statusPortNo=70000", "statusPortNo=70000", "invalid integer value"},
        {"statusPortNo=-1", "statusPortNo=-1", "invalid integer value"},
        {"imageFile=/tmp/image", "imageFile=/tmp/image", "now internal, remove line"},
        {"maxStoreMBs=100", "maxStoreMBs=100", ": use maxMBytesInSpoolDir (see Kilnserver/config.eg)"},
        {"PORTNO 4000", "PORTNO=4000", "PORTNO already set in line 1"},
        {"maxOpenSessions=0", "maxOpenSessions=0", "must be at least 1"},
        {"maxOpenSessions=-1", "maxOpenSessions=-1", "must be at least 1"},
        {"maxOpenConnections 0", "maxOpenConnections=0", "must be at least 1"},
        {"maxCopies=0", "maxCopies=0", "must be at least 1"},
        {"maxMBytesPerSession=0", "maxMBytesPerSession=0", "must be at least 1"},
        {"maxLoginFailures=0", "maxLoginFailures=0", "must be at least 1"},
        {"idleTimeout=-5", "idleTimeout=-5", "must be at least 0"},
        {"loginFailureDelay=600000", "loginFailureDelay=600000", "must be between 0 and 60000"},
    };
    for (const auto& c : cases) {
        readConfig(std::string("portNo=12411\n") + c.line + "\nmaxCopies 7\n");
        Config::ErrorState error = config.error();
        EXPECT_EQ(error.text, errorIn(configFile(), 2, c.shownPair, c.message)) << c.line;
        EXPECT_EQ(error.level, 100) << c.line;
        // The faulty line is skipped and reading goes on.
        EXPECT_EQ(config.maxCopies, 7) << c.line;
        EXPECT_EQ(config.getActiveInt("portNo"), 12411) << c.line;
    }
}

TEST_F(ConfigFileReading, OnlyTheFirstFaultIsShownAndBothAreSkipped) {
    readConfig("simulation=perhaps\ndefaultSpeed=4\nnoSuchName=1\nverify=0\n");
    EXPECT_EQ(config.error().text, errorIn(configFile(), 1, "simulation=perhaps", "invalid boolean"));
    EXPECT_FALSE(config.getActiveBoolean("simulation"));
    EXPECT_EQ(config.getActiveInt("defaultSpeed"), 4);
    EXPECT_EQ(config.getActiveInt("verify"), 0);
}

TEST_F(ConfigFileReading, LineErrorReplacesALowerNotice) {
    writeFile(configFile(), "bogus=1\n");
    config.construct("");
    // Level 50 is below the 100 of a line fault, so the fault takes over. It replaces the whole
    // state: the help page of the notice is cleared along with its text.
    config.setError(50, "a lesser notice", "/config/error/sox.html");
    config.read();
    Config::ErrorState error = config.error();
    EXPECT_EQ(error.text, errorIn(configFile(), 1, "bogus=1", "unknown symbol"));
    EXPECT_EQ(error.help, "");
    EXPECT_EQ(error.level, 100);
}

TEST_F(ConfigFileReading, NameAndValueSeparators) {
    // Blanks, tabs and equals signs between name and value are skipped together, even when
    // doubled, and blanks around the line are dropped. A name may thus be indented, unlike a
    // comment.
    for (const char* line : {"portNo 4000", "portNo=4000", "portNo = 4000", "portNo==4000", "\tportNo\t4000\t "}) {
        readConfig(std::string(line) + "\n");
        EXPECT_EQ(config.getActiveInt("portNo"), 4000) << line;
        EXPECT_EQ(config.error().level, 0) << line;
    }
}

TEST_F(ConfigFileReading, ValuesByType) {
    // Covers what each kind of setting accepts. Booleans take words or digits, and an integer
    // setting accepts "on" as 1. A text keeps its inner double blank but loses those at the end,
    // and a name without a value is set to the empty text. Comments and empty lines cause no
    // fault.
    readConfig(
        "# 1. Features\n"
        "\n"
        "simulation=TRUE\n"
        "audioCDSupport 0\n"
        "logLevel=-2\n"
        "maxOpenConnections=on\n"
        "organization = The  Burning Shop  \n"
        "debug\n"
        "eMailOnError=admin@example.org\n"
        "laser=off\n"
        "imageOnTheFly 0\n"
        "removeSessions=true\n"
        "maxCopies=3\n"
        "statusPortNo=8080\n"
        "waitForCD=20\n");
    EXPECT_EQ(config.error().level, 0) << config.error().text;
    EXPECT_TRUE(config.getActiveBoolean("simulation"));
    EXPECT_FALSE(config.getActiveBoolean("audioCDSupport"));
    EXPECT_EQ(config.getActiveInt("logLevel"), -2);
    EXPECT_EQ(config.getActiveInt("maxOpenConnections"), 1);
    EXPECT_EQ(config.organization, "The  Burning Shop");
    EXPECT_EQ(config.getActiveValue("debug"), "");
    EXPECT_EQ(config.eMailOnError, "admin@example.org");
    EXPECT_FALSE(config.laser);
    EXPECT_FALSE(config.imageOnTheFly);
    EXPECT_TRUE(config.removeSessions);
    EXPECT_EQ(config.maxCopies, 3);
    EXPECT_EQ(config.statusPortNo, 8080);
    EXPECT_EQ(config.waitForCD, 20);
    // The copies follow the new active values.
    EXPECT_EQ(config.logLevel, -2);
}

TEST_F(ConfigFileReading, PortOutsideItsRangeIsAFaultAndTheDefaultStays) {
    // The values lie just outside the limits or far beyond them. After each fault the default
    // 12411 is active, not a value cut to the nearest limit.
    for (const char* value : {"99999", "-1", "0", "65536"}) {
        readConfig(std::string("portNo=") + value + "\n");
        Config::ErrorState error = config.error();
        EXPECT_EQ(error.level, Config::fileErrorLevel) << value;
        EXPECT_EQ(error.text, errorIn(configFile(), 1, std::string("portNo=") + value, "must be between 1 and 65535"));
        EXPECT_EQ(config.getActiveInt("portNo"), 12411) << value;
    }
    for (const char* value : {"1", "65535"}) {
        // The other lines hold the lowest accepted values of their settings, so the limits
        // themselves must not be reported: 1 for the sessions, 0 for the other two.
        readConfig(std::string("portNo=") + value + "\nmaxOpenSessions=1\nidleTimeout=0\nmaxConnectionsPerIP 0\n");
        EXPECT_EQ(config.error().level, 0) << config.error().text;
        EXPECT_EQ(config.getActiveInt("portNo"), std::stoi(value));
    }
}

TEST_F(ConfigFileReading, MaxOpenSessionsAutoMeansThree) {
    for (const char* value : {"auto", "AUTO", "Auto"}) {
        // The word is accepted in any case and stored as the number 3, so readers of the setting
        // only ever see an integer.
        readConfig(std::string("maxOpenSessions=") + value + "\n");
        EXPECT_EQ(config.getActiveInt("maxOpenSessions"), 3) << value;
        EXPECT_EQ(config.error().level, 0);
    }
    readConfig("maxOpenSessions=5\n");
    EXPECT_EQ(config.getActiveInt("maxOpenSessions"), 5);
}

TEST_F(ConfigFileReading, ObsoleteAndIgnoredNames) {
    // These names are accepted without an error so that old files still load. maxSpeed=52 has no
    // effect and the field stays 8, whereas homeDir does act: it sets HOME in the environment.
    readConfig(
        "maxSpeed=52\n"
        "maxVerifySpeed=4\n"
        "CDROM=/dev/hdc\n"
        "cdroms /dev/hdc\n"
        "cdrecordDevArg=0,0,0\n"
        "CDwriters 0,1,0\n"
        "homeDir=/home/burner\n");
    EXPECT_EQ(config.error().level, 0) << config.error().text;
    EXPECT_EQ(config.maxSpeed, 8);
    EXPECT_STREQ(std::getenv("HOME"), "/home/burner");
}

// A configuration text and the log level that must be active after reading it.
struct LogLevelCase {
    const char* text;
    int32_t logLevel;
};

TEST_F(ConfigFileReading, OldLogFlagsRaiseTheLogLevel) {
    // Each flag stands for a level: 3 for logRequests, 4 for logVerbose and 5 for logSubProcess.
    // Switching one on raises the level to at least that number, so the order of two flags does
    // not matter. Switching one off changes nothing.
    const LogLevelCase cases[] = {
        {"logRequests=on\n", 3},
        {"logVerbose=on\n", 4},
        {"logSubProcess=true\n", 5},
        {"logVerbose=off\n", 1},
        {"logRequests=on\nlogSubProcess=on\n", 5},
        {"logSubProcess=on\nlogRequests=on\n", 5},
        // A higher level set by its own line is not lowered.
        {"logLevel=6\nlogRequests=on\n", 6},
        // A later logLevel line still decides.
        {"logRequests=on\nlogLevel=2\n", 2},
    };
    for (const auto& c : cases) {
        readConfig(c.text);
        EXPECT_EQ(config.getActiveInt("logLevel"), c.logLevel) << c.text;
        EXPECT_EQ(config.error().level, 0) << c.text;
    }
}

TEST_F(ConfigFileReading, OldLogFlagsLookAtTheLevelInEffect) {
    writeFile(configFile(), "logLevel=4\n");
    config.construct("");
    config.read();
    // A second reading: the level in effect (4) already exceeds what
    // logRequests asks for.
    writeFile(configFile(), "logRequests=on\n");
    // construct is not called again, so level 4 survives from the first reading; the flag would
    // only raise it to 3.
    config.read();
    EXPECT_EQ(config.getActiveInt("logLevel"), 4);
}

TEST_F(ConfigFileReading, UserAndGroupOnlyFromTheRootFile) {
    // The expected ids come from the system's own account database, so the test needs a user and a
    // group of this name on the machine.
    const passwd* daemonUser = getpwnam("daemon");
    const group* daemonGroup = getgrnam("daemon");
    ASSERT_NE(daemonUser, nullptr);
    ASSERT_NE(daemonGroup, nullptr);

    // In the ordinary file both lines are passed over without an error, and root with id 0 stays
    // in effect. Someone who may edit only that file cannot choose the account.
    readConfig("user=daemon\ngroup daemon\n");
    EXPECT_EQ(config.user, "root");
    EXPECT_EQ(config.uid, 0u);
    EXPECT_EQ(config.group, "root");
    EXPECT_EQ(config.error().level, 0);

    readConfig("portNo=4000\n", "user=daemon\ngroup daemon\n");
    EXPECT_EQ(config.user, "daemon");
    EXPECT_EQ(config.uid, daemonUser->pw_uid);
    EXPECT_EQ(config.group, "daemon");
    EXPECT_EQ(config.gid, daemonGroup->gr_gid);
    EXPECT_EQ(config.error().level, 0);
    // The flag is off again once the root file has been read.
    EXPECT_FALSE(config.readingMainFile);
}

TEST_F(ConfigFileReading, UnknownUserInTheRootFileIsALineError) {
    readConfig("portNo=4000\n", "\nuser=nobody-here-xyz\ngroup=no-group-xyz\n");
    EXPECT_EQ(config.error().text, errorIn(rootFile(), 2, "user=nobody-here-xyz", "Unknown user: nobody-here-xyz"));
    EXPECT_EQ(config.uid, 0u);
    EXPECT_EQ(config.user, "root");
    EXPECT_EQ(config.gid, 0u);
}

TEST_F(ConfigFileReading, KeySetInBothFilesKeepsTheOrdinaryValue) {
    // The ordinary file is read first, so the root file's line is the repeated one and is
    // reported, with the line number from the ordinary file.
    readConfig("portNo=4000\n\ndefaultSpeed=4\n", "defaultSpeed=12\n");
    EXPECT_EQ(config.error().text, errorIn(rootFile(), 1, "defaultSpeed=12", "defaultSpeed already set in line 3"));
    EXPECT_EQ(config.getActiveInt("defaultSpeed"), 4);
}

TEST_F(ConfigFileReading, RootFileAloneMaySetKeys) {
    // A name missing from the ordinary file may be set in the root file; only setting it in both
    // is a fault.
    readConfig("portNo=4000\n", "defaultSpeed=12\n");
    EXPECT_EQ(config.getActiveInt("defaultSpeed"), 12);
    EXPECT_EQ(config.error().level, 0);
}

TEST_F(ConfigFileReading, RemovedLineKeepsTheLastFileValue) {
    readConfig("defaultSpeed=4\nverify=0\n");
    // The second file no longer mentions defaultSpeed. Its value of 4 stays active, and setInLine
    // becomes -1 because this reading did not set it. Deleting a line therefore does not bring
    // back the default while the same Config is in use.
    writeFile(configFile(), "verify=1\n");
    config.read();
    EXPECT_EQ(config.getActiveInt("defaultSpeed"), 4);
    EXPECT_EQ(config.getActiveInt("verify"), 1);
    EXPECT_EQ(config.item("defaultSpeed").setInLine, -1);
    EXPECT_EQ(config.item("verify").setInLine, 1);
}

TEST_F(ConfigFileReading, ReadingStartsEditorValuesFromTheFileValues) {
    readConfig("defaultSpeed=4\n");
    ConfigItem& speed = config.item("defaultSpeed");
    // Stands for a change made in the editor but not yet saved. Reading throws it away, sets the
    // editor value back to the 4 from the file and clears the note.
    speed.setEditorValue("16");
    speed.editorNote = "<b>note</b>";
    config.read();
    EXPECT_EQ(ConfigItem::settingText(*speed.editorValue), "4");
    EXPECT_EQ(speed.editorNote, "");
}

TEST_F(ConfigFileReading, DeviceLinesRegisterIntegerKeys) {
    readConfig("device.W-1.CD-R=16\ndevice.W-1.CD-R 8\ndevice.W-1.CD-R 4\nDevice.W-2.CD=4\n");
    EXPECT_EQ(config.getActiveInt("device.W-1.CD-R"), 8);
    EXPECT_EQ(ConfigItem::settingText(*config.item("device.W-1.CD-R").defaultValue), "16");
    // The prefix is case-sensitive: "Device." is no device key.
    EXPECT_EQ(config.indexOf("Device.W-2.CD"), -1);
    EXPECT_EQ(config.error().text,
              errorIn(configFile(), 3, "device.W-1.CD-R=4", "device.W-1.CD-R already set in line 2"));
}

TEST_F(ConfigFileReading, LongLinesAreReadInPieces) {
    std::string longValue(1500, 'x');
    readConfig("organization=" + longValue + "\nmaxCopies=nine\n");
    // 1023 characters make the first piece; the rest is a line of its own.
    EXPECT_EQ(config.organization, std::string(1023 - 13, 'x'));
    std::string rest(1500 - (1023 - 13), 'x');
    EXPECT_EQ(config.error().text, errorIn(configFile(), 2, rest + "=", "unknown symbol"));
}

TEST_F(ConfigFileReading, ReadingIsLogged) {
    const passwd* daemonUser = getpwnam("daemon");
    ASSERT_NE(daemonUser, nullptr);
    LogSettings settings;
    // Level 2 is needed for the lines marked L2. The log writes to standard output so that the
    // test can capture it.
    settings.logLevel = 2;
    settings.supportForm = false;
    settings.toStdout = true;
    Log::configure(settings);
    Log::open();
    testing::internal::CaptureStdout();
    readConfig("bogus=1\nCDROMs=/dev/hdc\nalso bogus\n", "user=daemon\n");
    std::string logged = testing::internal::GetCapturedStdout();
    Log::instance().close();
    // The settings belong to the whole process, so the defaults are put back for the tests that
    // follow.
    Log::configure(LogSettings{});

    for (const std::string& text : {
             "L2 Reading config file " + configFile() + "...\n",
             "L1 " + errorIn(configFile(), 1, "bogus=1", "unknown symbol") + "\n",
             std::string("L2 CDROMs line found\n"),
             // Later faults are not shown on the pages but still logged.
             "L1 " + errorIn(configFile(), 3, "also=bogus", "unknown symbol") + "\n",
             "L2 Reading root config file " + rootFile() + "...\n",
             "L2 user = daemon, uid = " + std::to_string(daemonUser->pw_uid) + "\n",
         }) {
        // Each text is looked for on its own, so the order of the log lines is not tested.
        EXPECT_NE(logged.find(text), std::string::npos) << text << "in\n" << logged;
    }
}

TEST_F(ConfigFileReading, MissingRootFileIsQuiet) {
    readConfig("portNo=4000\n");
    // The root file is optional: without one there is neither a text nor a level, not even a
    // lesser notice.
    EXPECT_EQ(config.error().level, 0);
    EXPECT_EQ(config.error().text, "");
}

// ---- first start and loading ----

class ConfigLoading : public ConfigSandbox {
protected:
    // Returns all permission bits, including set-id and sticky. It uses EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    mode_t modeOf(const std::string& path) {
        struct stat st;
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    Config config;
};

TEST_F(ConfigLoading, FirstStartWritesTheDefaultFilesAndAPassword) {
    // An empty path makes load use the default location, which here lies in the sandbox.
    Config::load("", config);
    EXPECT_EQ(config.error().level, 0) << config.error().text;

    std::string text = readFile(configFile());
    // rfind with position 0 can match only at the start, so this tests how the file begins.
    EXPECT_EQ(text.rfind("# Configuration of Kilnserver\n# See config.html for details\n\n", 0), 0u);
    // The mask can be read only by setting it, so it is changed for a moment and put back at once.
    // The configuration file follows the mask, while the password file must have mode 0600 in any
    // case.
    mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(modeOf(configFile()), 0644u & ~mask);

    // Each text names its own path, so an operator who sees the message knows which file to edit.
    EXPECT_EQ(readFile(dir / "greeting"),
              "Welcome to Kilnserver.\n\nThis is the contents of " + (dir / "greeting") + ".\n");
    EXPECT_EQ(readFile(dir / "waitForCD"),
              "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes minutes.\n"
              "Please insert a CD-R(W) and wait until it is ejected!\n\n"
              "This is the contents of " + (dir / "waitForCD") + ".\n");

    std::string password = readFile(dir / "password");
    ASSERT_EQ(password.size(), 8u);
    for (char c : password) EXPECT_TRUE(c >= 'A' && c <= 'Z') << password;
    EXPECT_EQ(modeOf(dir / "password"), 0600u);
    EXPECT_EQ(config.getPassword(), password);

    // A second start keeps every file as it is.
    writeFile(dir / "greeting", "Hello\n");
    // A new object is used so that the password must come from the file and not from memory.
    Config again;
    Config::load("", again);
    EXPECT_EQ(readFile(dir / "password"), password);
    EXPECT_EQ(readFile(configFile()), text);
    EXPECT_EQ(readFile(dir / "greeting"), "Hello\n");
}

TEST_F(ConfigLoading, EmptyFilesAreWrittenAnew) {
    // An empty file is treated like a missing one and filled with the default text. For the
    // password file this rule does not hold, as an empty password is valid.
    writeFile(configFile(), "");
    writeFile(dir / "greeting", "");
    writeFile(dir / "waitForCD", "");
    Config::load("", config);
    EXPECT_NE(readFile(configFile()).find("# 7. Options"), std::string::npos);
    EXPECT_NE(readFile(dir / "greeting").find("Welcome"), std::string::npos);
    EXPECT_NE(readFile(dir / "waitForCD").find("$writerNo"), std::string::npos);
}

TEST_F(ConfigLoading, PasswordFileContents) {
    struct Case {
        const char* stored;
        const char* password;
    };
    // The password ends at the first newline or tab, but a blank belongs to it. The file itself is
    // never rewritten on loading, even when only part of it is used.
    const Case cases[] = {
        {"", ""},  // an empty password is a password: nothing new is made
        {"secret", "secret"},
        {"secret\nsecond line", "secret"},
        {"with blank\tand tab", "with blank"},
    };
    for (const auto& c : cases) {
        writeFile(dir / "password", c.stored);
        Config fresh;
        Config::load("", fresh);
        EXPECT_EQ(fresh.getPassword(), c.password);
        EXPECT_EQ(readFile(dir / "password"), c.stored);
    }
}

TEST_F(ConfigLoading, SetPasswordReplacesTheFileAndTightensItsMode) {
    // The old text is longer than the new one, so leftover characters would show if the file were
    // not cut. The file is also made readable to others first, because a mode given at creation
    // has no effect on an existing file.
    writeFile(dir / "password", "a much longer old password");
    ::chmod((dir / "password").c_str(), 0644);
    config.construct("");
    config.setPassword("NEWPASS");
    EXPECT_EQ(readFile(dir / "password"), "NEWPASS");
    EXPECT_EQ(modeOf(dir / "password"), 0600u);
}

TEST_F(ConfigLoading, UnwritablePasswordIsReportedAndStartGoesOn) {
    // A link into a missing directory can be neither read nor created, even by root.
    ASSERT_EQ(::symlink((dir / "missing/password").c_str(), (dir / "password").c_str()), 0);
    testing::internal::CaptureStdout();
    Config::load("", config);
    std::string output = testing::internal::GetCapturedStdout();
    // The comparison covers the whole output, so nothing else may be printed. The failure is not a
    // configuration error: the level stays 0 and the defaults are active.
    EXPECT_EQ(output, "Config::load(): Cannot write password to " + (dir / "password") + "\n");
    EXPECT_EQ(config.getActiveInt("portNo"), 12411);
    EXPECT_EQ(config.error().level, 0);
}

TEST_F(ConfigLoading, UncreatableConfigFileBecomesTheConfigurationError) {
    // The default file cannot be written because its directory does not exist. The path is kept,
    // the error gets the level of a line fault, and the start goes on with default values.
    std::string path = (dir / "missing/config");
    Config::load(path, config);
    EXPECT_EQ(config.configFile, path);
    EXPECT_EQ(config.error().text, "Cannot create configFile " + path);
    EXPECT_EQ(config.error().level, 100);
    EXPECT_EQ(config.getActiveInt("portNo"), 12411);
}

TEST_F(ConfigLoading, UnreadableConfigFileBecomesTheConfigurationError) {
    // Even root cannot read a directory as a file.
    std::filesystem::create_directory(dir / "config.d");
    writeFile(dir / "config.d/x", "keeps the directory from looking empty");
    Config::load(dir / "config.d", config);
    EXPECT_EQ(config.error().text, "Cannot read the config file " + (dir / "config.d"));
    EXPECT_EQ(config.error().level, 100);
    // Nothing could be read from the file, so the port is still the default.
    EXPECT_EQ(config.getActiveInt("portNo"), 12411);
}

TEST_F(ConfigLoading, FaultyFileIsReadToTheEnd) {
    // The fault stands between two good lines, and both must take effect. Loading also goes on
    // after reading, which the newly made password of eight letters shows.
    writeFile(configFile(), "portNo=4000\nbogus=1\nverify=0\n");
    Config::load("", config);
    EXPECT_EQ(config.error().text, "Error in " + configFile() + ": line 2: \"bogus=1\": unknown symbol");
    EXPECT_EQ(config.getActiveInt("portNo"), 4000);
    EXPECT_EQ(config.getActiveInt("verify"), 0);
    EXPECT_EQ(readFile(dir / "password").size(), 8u);
}

}  // namespace
