/*
 * Exercises Config and the helpers around it: key registration, typed getters, defaults taken from
 * the environment, error state, log settings and account file lookups. Many tests share a fixture
 * holding a freshly constructed Config, while others set environment variables first and then
 * build their own. Each setting has default, editor, file and active slots, and an edited value
 * moves from editor to file to active. Refused operations are checked by the text of the thrown
 * exception.
 */
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "base/Exception.h"
#include "config/AccountFiles.h"
#include "config/Config.h"
#include "config/Settings.h"
#include "Sandbox.h"

namespace {

// Turns a refusal into text that can be compared. A call that does not throw yields the
// placeholder, so a missing exception shows up as an ordinary mismatch; anything other than
// Exception passes through and fails the test.
std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Exception& e) {
        return e.message();
    }
    return "(nothing thrown)";
}

// The registered keys of the one table.
int tableKeyCount() {
    // Entries with another handling are left out because they do not become keys of Config.
    int keys = 0;
    for (const Setting& setting : settings())
        if (setting.handling == Handling::Key) ++keys;
    return keys;
}

class ConfigModel : public ConfigSandbox {
protected:
    void SetUp() override {
        ConfigSandbox::SetUp();
        config.construct("");
    }
    Config config;
};

TEST_F(ConfigModel, RegistersEightyKeysInCaseInsensitiveOrder) {
    ASSERT_EQ(config.keyCount(), tableKeyCount());
    // Strictly less than zero rules out equal neighbours as well as wrong order, so two keys
    // differing only in case would fail here.
    for (int i = 1; i < config.keyCount(); ++i) {
        EXPECT_LT(compareIgnoreCase(config.itemAt(i - 1).name, config.itemAt(i).name), 0)
            << config.itemAt(i - 1).name << " before " << config.itemAt(i).name;
    }
    for (int i = 0; i < config.keyCount(); ++i) {
        const ConfigItem& item = config.itemAt(i);
        EXPECT_EQ(config.indexOf(item.name), i);
        EXPECT_EQ(item.setInLine, -1);
        EXPECT_EQ(item.editorNote, "");
        EXPECT_EQ(ConfigItem::settingText(*item.defaultValue), ConfigItem::settingText(*item.activeValue));
    }
}

TEST_F(ConfigModel, LookupIgnoresCase) {
    EXPECT_EQ(config.getActiveValue("HttpDir"), "/var/Kilnserver/http");
    EXPECT_EQ(config.getActiveInt("PORTNO"), 12411);
    EXPECT_TRUE(config.getActiveBoolean("dvdsupport"));
    EXPECT_EQ(config.indexOf("httpdir"), config.indexOf("httpDir"));
    EXPECT_EQ(config.indexOf("noSuchKey"), -1);
}

// A getter fails in two ways: the name is unknown, or the key has another type. Nothing is
// converted, so the integer portNo is refused by the text and boolean getters alike. getIndex
// throws for an unknown name where indexOf returns -1.
TEST_F(ConfigModel, AccessorFaults) {
    struct Case {
        std::function<void()> call;
        const char* message;
    };
    const Case cases[] = {
        {[&] { config.getActiveValue("noSuchKey"); }, "noSuchKey does not exist"},
        {[&] { config.getActiveBoolean("noSuchKey"); }, "noSuchKey does not exist"},
        {[&] { config.getActiveInt("Missing"); }, "Missing does not exist"},
        {[&] { config.getEditorBoolean("Missing"); }, "Missing does not exist"},
        {[&] { config.getDefaultValue("Missing"); }, "Missing does not exist"},
        {[&] { config.getIndex("Missing"); }, "Missing does not exist"},
        {[&] { config.getActiveValue("portNo"); }, "invalid item in getActiveValue"},
        {[&] { config.getActiveValue("simulation"); }, "invalid item in getActiveValue"},
        {[&] { config.getActiveBoolean("portNo"); }, "invalid item in getActiveBoolean"},
        {[&] { config.getActiveBoolean("logDir"); }, "invalid item in getActiveBoolean"},
        {[&] { config.getActiveInt("simulation"); }, "invalid item in getActiveInt"},
        {[&] { config.getEditorBoolean("verify"); }, "invalid item in getEditorBoolean"},
        {[&] { config.getDefaultValue("verify"); }, "invalid item in getDefaultValue"},
    };
    for (const auto& c : cases) EXPECT_EQ(messageOf(c.call), c.message);
}

// Writing one slot leaves the others alone. The editor value on is invisible to getActiveBoolean,
// and the file value of logDir becomes active once activateFileValues has run, with the default
// still readable afterwards.
TEST_F(ConfigModel, AccessorsReadTheirOwnSlot) {
    ConfigItem& simulation = config.item("simulation");
    simulation.setEditorValue("on");
    EXPECT_TRUE(config.getEditorBoolean("simulation"));
    EXPECT_FALSE(config.getActiveBoolean("simulation"));

    config.item("logDir").setFileValue("/somewhere/else");
    config.activateFileValues();
    EXPECT_EQ(config.getActiveValue("logDir"), "/somewhere/else");
    EXPECT_EQ(config.getDefaultValue("logDir"), "/var/log/Kilnserver");
}

TEST_F(ConfigModel, SomeDefaults) {
    EXPECT_EQ(config.getActiveInt("maxMBytesInSpoolDir"), 4000);
    EXPECT_EQ(config.getActiveInt("feature.calculateMD5"), 2);
    EXPECT_EQ(config.getActiveInt("defaultSpeedCD-RW"), 4);
    EXPECT_EQ(config.getActiveValue("cdrdaoArgs"), "--source-driver generic-mmc-raw --driver generic-mmc");
    EXPECT_EQ(config.getActiveValue("logoURL"), "http://@SERVER@:@PORT@/penguin.png");
    EXPECT_EQ(config.getActiveValue("password"), "");
    EXPECT_TRUE(config.getActiveBoolean("supportForm"));
    EXPECT_FALSE(config.getActiveBoolean("ATAPIRawDeviceSupport"));  // not a 2.6 kernel here
    // The copies follow the registered values.
    EXPECT_EQ(config.logLevel, 1);
    EXPECT_EQ(config.maxMBytesInSpoolDir, 4000);
    EXPECT_EQ(config.maxMBytesPerSession, 800);
    EXPECT_EQ(config.reservedMBytes, 100);
    EXPECT_TRUE(config.supportForm);
    EXPECT_EQ(config.debug, "");
}

// The clash is found without regard to case, and the exception leaves the table untouched: portNo
// keeps 12411 instead of taking 1, and the count does not grow.
TEST_F(ConfigModel, DuplicateKeysAreRefused) {
    EXPECT_EQ(messageOf([&] { config.addItem(ConfigItem("PORTNO", Integer(1))); }), "PORTNO already exists");
    EXPECT_EQ(config.getActiveInt("portNo"), 12411);
    EXPECT_EQ(config.keyCount(), tableKeyCount());
}

// Unlike addItem, registerDeviceKey reports a duplicate by returning false. The first registration
// wins, so all four slots hold 12 and not the 4 of the second call.
TEST_F(ConfigModel, DeviceKeysJoinTheSortedTable) {
    EXPECT_TRUE(config.registerDeviceKey("device.PX-W1210A-1.CD-R", 12));
    EXPECT_FALSE(config.registerDeviceKey("DEVICE.px-w1210a-1.cd-r", 4));
    const ConfigItem& item = config.item("device.PX-W1210A-1.CD-R");
    for (const auto* slot : {&item.defaultValue, &item.editorValue, &item.fileValue, &item.activeValue}) {
        EXPECT_EQ(ConfigItem::settingText(**slot), "12");
    }
    EXPECT_EQ(item.setInLine, -1);
    // Both neighbours must exist for the lookups below. They do because the new key falls inside
    // the table: debug sorts before it and httpDir after it.
    int index = config.indexOf("device.PX-W1210A-1.CD-R");
    EXPECT_LT(compareIgnoreCase(config.itemAt(index - 1).name, item.name), 0);
    EXPECT_GT(compareIgnoreCase(config.itemAt(index + 1).name, item.name), 0);
}

TEST_F(ConfigModel, KeyTableHoldsTwoHundredKeys) {
    // Starting at the current count adds exactly as many keys as there are free places. The index
    // keeps the names distinct, since a duplicate would return false.
    for (int i = config.keyCount(); i < Config::maxKeys; ++i) {
        ASSERT_TRUE(config.registerDeviceKey("device.W-" + std::to_string(i) + ".CD", 1));
    }
    EXPECT_EQ(messageOf([&] { config.registerDeviceKey("device.W-last.CD", 1); }),
              "cannot add device.W-last.CD: the key table holds at most 200 keys");
    EXPECT_EQ(config.keyCount(), Config::maxKeys);
}

TEST_F(ConfigModel, ItemTextsAndTransfers) {
    ConfigItem& eject = config.item("ejectOnDone");
    // lineText writes the file slot and spells booleans as on or off whatever the input was: false
    // goes in and off comes out.
    EXPECT_EQ(eject.lineText(), "ejectOnDone=on");
    eject.setFileValue("false");
    EXPECT_EQ(eject.lineText(), "ejectOnDone=off");
    eject.editorFromFile();
    EXPECT_FALSE(config.getEditorBoolean("ejectOnDone"));
    EXPECT_EQ(config.item("mkisofsArgs").lineText(), "mkisofsArgs=-disable-deep-relocation");

    // A refused text leaves the value as it was.
    ConfigItem& port = config.item("portNo");
    // The whole text has to be a number, so 12x is refused instead of being read as 12.
    EXPECT_EQ(messageOf([&] { port.setFileValue("12x"); }), "invalid integer <12x>");
    EXPECT_EQ(messageOf([&] { eject.setFileValue("yes"); }), "invalid boolean");
    EXPECT_EQ(port.lineText(), "portNo=12411");
    EXPECT_EQ(eject.lineText(), "ejectOnDone=off");

    // The order matters, as each step copies what the slot before it holds at that moment: 4000
    // goes from editor to file to active. Activating before fileFromEditor would copy the old
    // 12411.
    port.setEditorValue("4000");
    port.fileFromEditor();
    port.activeFromFile();
    EXPECT_EQ(config.getActiveInt("portNo"), 4000);
    EXPECT_EQ(ConfigItem::settingText(*port.defaultValue), "12411");
}

struct EnvironmentCase {
    const char* key;
    const char* variable;
    const char* value;     // nullptr: unset
    const char* expected;  // "@" stands for the sandbox directory
};

TEST_F(ConfigModel, DirectoryAndProgramDefaultsFromEnvironment) {
    // Puts the dummy program into the sandbox so that the cdrecordSimulationPath row finds it
    // there. This test does not create the directory named empty, so lookups in it fail.
    writeFile(dir / "cdrecord-dummy", "");
    const EnvironmentCase cases[] = {
        {"exportDir", "EXPORTDIR", nullptr, "/var/Kilnserver/export"},
        {"exportDir", "EXPORTDIR", "/srv/export", "/srv/export"},
        {"httpDir", "HTTPDIR", nullptr, "/var/Kilnserver/http"},
        {"httpDir", "HTTPDIR", "/srv/web", "/srv/web"},
        {"logDir", "LOGDIR", nullptr, "/var/log/Kilnserver"},
        {"logDir", "LOGDIR", "/srv/log", "/srv/log"},
        {"projectsDir", "PROJECTSDIR", nullptr, "/var/Kilnserver/projects"},
        {"projectsDir", "PROJECTSDIR", "/srv/projects", "/srv/projects"},
        {"spoolDir", "SPOOLDIR", nullptr, "/var/spool/Kilnserver"},
        {"spoolDir", "SPOOLDIR", "/srv/spool", "/srv/spool"},
        {"binDir", "BINDIR", nullptr, "/usr/bin"},
        {"binDir", "BINDIR", "/opt/bin", "/opt/bin"},
        {"cdrecordInternalPath", "TOOLSDIR", nullptr, "/var/Kilnserver/bin/cdrecord"},
        {"mkisofsInternalPath", "TOOLSDIR", "/opt/tools/", "/opt/tools/mkisofs"},
        // Found in $BINDIR.
        {"cdrecordSimulationPath", "BINDIR", "@", "@/cdrecord-dummy"},
        // Not in $BINDIR: the copy in /usr/bin is taken.
        {"soxPath", "BINDIR", "@/empty", "/usr/bin/sox"},
        // Nowhere: the path in $BINDIR stays.
        {"growisofsSimulationPath", "BINDIR", "@/empty", "@/empty/growisofs-dummy"},
        {"defaultFilesDir", "CONFIGDIR", "@", "@/default_files"},
    };
    auto expand = [this](std::string text) {
        if (size_t at = text.find('@'); at != std::string::npos) text.replace(at, 1, dir.path());
        return text;
    };
    for (const auto& c : cases) {
        ScopedEnv scoped;
        // A null value has to be tested before expand, because building a std::string from a null
        // pointer is undefined.
        if (c.value) scoped.set(c.variable, expand(c.value));
        else scoped.unset(c.variable);
        Config fresh;
        fresh.construct("");
        EXPECT_EQ(fresh.getActiveValue(c.key), expand(c.expected))
            << c.key << " with " << c.variable << "=" << (c.value ? c.value : "(unset)");
    }
}

// The last argument replaces the file system check, so the search needs no installed programs. For
// BINDIR the chosen directory is tried first, then places such as /usr/local/bin; if nothing is
// found, the path in the chosen directory is returned. TOOLSDIR gets no search: /opt/tools/sox
// comes back although the check rejects it.
TEST(DefaultToolPath, FallsBackOnlyForBinDir) {
    ScopedEnv env;
    env.unset("BINDIR");
    env.set("TOOLSDIR", "/opt/tools");
    auto onlyLocal = [](const std::string& path) { return path == "/usr/local/bin/sox"; };
    auto onlyUsrBin = [](const std::string& path) { return path == "/usr/bin/sox" || path == "/usr/local/bin/sox"; };
    auto nothing = [](const std::string&) { return false; };

    EXPECT_EQ(defaultToolPath("BINDIR", "/usr/bin", "sox", onlyLocal), "/usr/local/bin/sox");
    EXPECT_EQ(defaultToolPath("BINDIR", "/usr/bin", "sox", onlyUsrBin), "/usr/bin/sox");
    EXPECT_EQ(defaultToolPath("BINDIR", "/usr/bin", "sox", nothing), "/usr/bin/sox");
    EXPECT_EQ(defaultToolPath("TOOLSDIR", "/var/Kilnserver/bin", "sox", onlyLocal), "/opt/tools/sox");
    env.set("BINDIR", "/opt/bin/");
    EXPECT_EQ(defaultToolPath("BINDIR", "/usr/bin", "sox", onlyLocal), "/usr/local/bin/sox");
    EXPECT_EQ(defaultToolPath("BINDIR", "/usr/bin", "sox", nothing), "/opt/bin/sox");
}

struct LocationCase {
    const char* configDirVariable;  // nullptr: unset
    const char* namedFile;          // KilnserverConfig, nullptr: unset
    const char* commandLine;
    const char* configDir;
    const char* configFile;
};

// KilnserverConfig outranks CONFIGDIR: it names the file and its parent becomes configDir, so
// /x/y/kiln.conf/ gives /x/y. A command line path replaces configFile but not configDir: with
// CONFIGDIR at /srv/conf and /tmp/other/config on the command line, the accounts file is still
// /srv/conf/accounts.
TEST(ConfigLocation, FromEnvironmentAndCommandLine) {
    const LocationCase cases[] = {
        {nullptr, nullptr, "", "/etc/Kilnserver", "/etc/Kilnserver/config"},
        {"/srv/conf", nullptr, "", "/srv/conf", "/srv/conf/config"},
        {"/srv/conf", "/x/y/kiln.conf/", "", "/x/y", "/x/y/kiln.conf"},
        {nullptr, "/kiln.conf", "", "/", "/kiln.conf"},
        {"/srv/conf", nullptr, "/tmp/other/config", "/srv/conf", "/tmp/other/config"},
        {nullptr, "/x/y/kiln.conf", "/tmp/other", "/x/y", "/tmp/other"},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        if (c.configDirVariable) env.set("CONFIGDIR", c.configDirVariable);
        else env.unset("CONFIGDIR");
        if (c.namedFile) env.set("KilnserverConfig", c.namedFile);
        else env.unset("KilnserverConfig");
        Config config;
        config.construct(c.commandLine);
        EXPECT_EQ(config.configDir, c.configDir);
        EXPECT_EQ(config.configFile, c.configFile);
        // For the root directory the prefix is dropped, giving /accounts instead of a doubled
        // slash.
        EXPECT_EQ(config.accountsFile, std::string(c.configDir == std::string("/") ? "" : c.configDir) + "/accounts");
        EXPECT_EQ(config.passwordFile(), std::string(c.configDir == std::string("/") ? "" : c.configDir) + "/password");
    }
}

TEST(ConfigLocation, BeforeLoadingTheAccountsFileIsTheSystemOne) {
    ScopedEnv env;
    env.set("CONFIGDIR", "/srv/conf");
    Config config;
    EXPECT_EQ(config.accountsFile, "/etc/Kilnserver/accounts");
    // The constructor alone already registers the keys, so defaults can be read, but CONFIGDIR has
    // no effect on accountsFile until construct runs.
    EXPECT_EQ(config.getActiveInt("portNo"), 12411);
}

TEST_F(ConfigModel, UnknownServerIdentityFallsBackToIdZero) {
    // The built-in "kilnserve" user and group do not exist on a test machine.
    EXPECT_EQ(config.gid, 0u);
    EXPECT_EQ(config.group, "root");
    EXPECT_EQ(config.uid, 0u);
    EXPECT_EQ(config.user, "root");
}

// Only a strictly higher level replaces the stored error. After 95, both 50 and a second 95 are
// dropped, so the first cause stays visible, and 100 takes over. clearError resets the level to 0.
TEST_F(ConfigModel, SetErrorKeepsTheHigherLevel) {
    config.setError(95, "Reload config pending", "Close all connections to Kilnserver!");
    config.setError(50, "lower", "ignored");
    config.setError(95, "same level", "ignored");
    Config::ErrorState state = config.error();
    EXPECT_EQ(state.text, "Reload config pending");
    EXPECT_EQ(state.help, "Close all connections to Kilnserver!");
    EXPECT_EQ(state.level, 95);
    config.setError(100, "broken", "/config/error/sox.html");
    EXPECT_EQ(config.error().text, "broken");
    config.clearError();
    EXPECT_EQ(config.error().level, 0);
    EXPECT_EQ(config.error().text, "");
}

TEST_F(ConfigModel, LogSettingsFollowTheConfiguration) {
    config.item("logLevel").setFileValue("4");
    config.item("debug").setFileValue("Process HTTPRequest");
    config.item("supportForm").setFileValue("off");
    config.item("logDir").setFileValue("/srv/log");
    config.activateFileValues();
    LogSettings settings = logSettingsFrom(config);
    EXPECT_EQ(settings.logLevel, 4);
    EXPECT_EQ(settings.debug, "Process HTTPRequest");
    EXPECT_FALSE(settings.supportForm);
    EXPECT_EQ(settings.logDir, "/srv/log");
    EXPECT_FALSE(settings.toStdout);
}

TEST(AccountFiles, LookupsByNameAndById) {
    TempDir dir;
    std::string groups = (dir / "group");
    // The rows probe partial matches: burn is the beginning of burners yet must yield 77, and
    // burner matches neither. The row broken has no id field and is reported like an absent name.
    writeFile(groups, "root:x:0:\nburners:x:1234:alice,bob\nburn:x:77\nbroken\n");
    EXPECT_EQ(lookupGroupId("burners", groups), 1234u);
    EXPECT_EQ(lookupGroupId("burn", groups), 77u);
    EXPECT_EQ(groupNameOf(1234, groups), "burners");
    EXPECT_EQ(groupNameOf(0, groups), "root");
    EXPECT_EQ(groupNameOf(5, groups), "");
    // Fields are counted from 0: the key is matched in field 0 and field 3 is returned. The burn
    // row ends after field 2, so its result is empty.
    EXPECT_EQ(lookupColonFile(groups, 0, "burners", 3), "alice,bob");
    EXPECT_EQ(lookupColonFile(groups, 0, "burn", 3), "");
    EXPECT_EQ(messageOf([&] { lookupGroupId("burner", groups); }), "Unknown group: burner");
    EXPECT_EQ(messageOf([&] { lookupGroupId("broken", groups); }), "Unknown group: broken");
    // A missing file is treated as one without entries: the lookup by name throws, while the
    // lookup by id returns an empty text.
    EXPECT_EQ(messageOf([&] { lookupUserId("root", (dir / "missing")); }), "Unknown user: root");
    EXPECT_EQ(userNameOf(0, (dir / "missing")), "");
}

// Names are lowered before insertion because key lookup ignores case. The check covers the whole
// table, including entries that are not keys.
TEST(SettingsTable, EveryNameOnce) {
    std::set<std::string> seen;
    for (const Setting& setting : settings()) {
        std::string lower(setting.name);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_TRUE(seen.insert(lower).second) << setting.name;
    }
}

}  // namespace
