// The web editor's side of the configuration: the in-place rewrite of the
// configuration file, the editor form and the writer speed choices.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "base/Exception.h"
#include "config/Config.h"
#include "../config/Sandbox.h"

namespace {

// Gives each test a fresh configuration inside the sandbox directory. Tests either set file values
// directly and look at the rewritten text, or send form text through the password check and look
// at the file on disk.
class Editor : public ConfigSandbox {
protected:
    void SetUp() override {
        // This override replaces the base version, so the sandbox has to be set up by an explicit
        // call, before the configuration is constructed.
        ConfigSandbox::SetUp();
        config.construct("");
    }
    // Stands for a value that came from the file or the form; it changes the configuration object
    // and leaves the file on disk to the later rewrite.
    void setFile(const char* key, const char* value) { config.item(key).setFileValue(value); }

    Config config;
};

// Every case starts from the defaults; `changes` are file values set before
// the rewrite.
TEST_F(Editor, RewritesTheFileInPlace) {
    // The text before and after shows the matching rules. A key may be followed by a blank, a tab
    // or an equals sign, its capitals do not matter, and a "#" directly before it still counts as
    // its line. The first such line becomes "key=value" and later ones stay as they are. A changed
    // key without a line is appended, while an unchanged default is not.
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> changes;
        std::string before;
        std::string after;
    } cases[] = {
        {"unchangedDefaultStaysAbsent", {}, "# comment\nportNo 12411\n", "# comment\nportNo=12411\n"},
        {"lineRewrittenInItsPlace", {{"portNo", "5000"}}, "a line\nportNo 1\n# end\n", "a line\nportNo=5000\n# end\n"},
        {"missingNewlineAdded", {{"portNo", "5000"}}, "portNo 1", "portNo=5000\n"},
        {"commentedKeyUncommented", {{"ejectOnDone", "off"}}, "#ejectOnDone on\nx\n", "ejectOnDone=off\nx\n"},
        {"commentWithBlankIsNotTheKey", {{"ejectOnDone", "off"}}, "# ejectOnDone on\n",
         "# ejectOnDone on\nejectOnDone=off\n"},
        {"changedKeyAppended", {{"logLevel", "4"}}, "x\n", "x\nlogLevel=4\n"},
        {"longerNameIsNotTheKey", {{"verify", "3"}, {"verifyPath", "/bin/v"}}, "verifyPath=/bin/v\nverify 1\n",
         "verifyPath=/bin/v\nverify=3\n"},
        {"capitalsMatch", {{"portNo", "7"}}, "PORTNO=1\n", "portNo=7\n"},
        {"firstLineOnly", {{"portNo", "7"}}, "portNo 1\nportNo 2\n", "portNo=7\nportNo 2\n"},
        {"tabAfterName", {{"debug", "x y"}}, "debug\told\n", "debug=x y\n"},
        {"passwordAndGracetimeNeverWritten", {{"password", "secret"}, {"gracetime", "2"}}, "password old\n",
         "password old\n"},
        {"emptyFile", {{"portNo", "9"}}, "", "portNo=9\n"},
    };
    for (const Case& c : cases) {
        // Constructing again drops the previous case's changes; otherwise portNo 5000 from one
        // case would be written into the next one's text.
        config.construct("");
        for (const auto& [key, value] : c.changes) setFile(key, value);
        EXPECT_EQ(config.updatedConfigText(c.before), c.after) << c.name;
    }
}

// Lines of a writer's keys are taken out of their places and written again after the remaining
// text, so "# end" comes first here. CD-R at 0 leaves no line, but CD at 0 is still written as
// "device.W-1.CD=0".
TEST_F(Editor, PerWriterSpeedsMoveToTheEndAndZeroDisappears) {
    config.registerDeviceKey("device.W-1.CD", 40);
    config.registerDeviceKey("device.W-1.CD-R", 48);
    config.registerDeviceKey("device.W-1.DVD", 16);
    setFile("device.W-1.CD", "0");
    setFile("device.W-1.CD-R", "0");
    setFile("device.W-1.DVD", "8");
    EXPECT_EQ(config.updatedConfigText("device.W-1.CD=40\ndevice.W-1.CD-R=48\ndevice.W-1.DVD 16\n# end\n"),
              "# end\ndevice.W-1.CD=0\ndevice.W-1.DVD=8\n");
}

TEST_F(Editor, UpdateRewritesTheFileAndReportsMissingFiles) {
    setFile("portNo", "4711");
    try {
        // The sandbox has no configuration file yet, and the update must report that instead of
        // creating one. The same call succeeds below once the file exists, and the pending portNo
        // is still there to be written.
        config.updateConfigFile();
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), "Cannot open " + configFile());
    }
    writeFile(configFile(), "# mine\nunknown line\n");
    config.updateConfigFile();
    // A line the configuration does not know is kept unchanged, and the new key goes after it.
    EXPECT_EQ(readFile(configFile()), "# mine\nunknown line\nportNo=4711\n");
}

TEST_F(Editor, FormNeedsThePasswordAndCommitsEverything) {
    config.setPassword("pw");
    writeFile(configFile(), "portNo 12411\n");
    // The cases share one file, so the accepted form has to come last: the refused ones before it
    // expect the original "portNo 12411" with its blank. In the accepted form the later
    // ejectOnDone line wins, and the line without a name and the unknown key are passed over.
    struct Case {
        const char* name;
        std::string form;
        const char* error;  // nullptr: accepted
        std::string file;   // the configuration file afterwards
    } cases[] = {
        {"wrongPassword", "portNo=1\npassword=nope\n", "Invalid password", "portNo 12411\n"},
        {"missingPassword", "portNo=1\n", "Invalid password", "portNo 12411\n"},
        {"newPasswordsDiffer", "password=pw\nnewPassword=a\nnewPassword2=b\n", "Do not match", "portNo 12411\n"},
        {"badNumber", "portNo=12x\npassword=pw\n", "invalid integer <12x>", "portNo 12411\n"},
        {"accepted", "portNo=1\n= dropped line\nejectOnDone=on\nejectOnDone=off\npassword=pw\nnoSuchKey=1\n", nullptr,
         "portNo=1\nejectOnDone=off\n"},
    };
    for (const Case& c : cases) {
        // Values and messages left by the previous form are cleared, so a refused "12x" cannot
        // influence the next case.
        config.resetEditorValues();
        config.clearError();
        try {
            config.applyEditorForm(c.form);
            // Reaching this line means the form was accepted, so a case that names an error fails
            // here.
            EXPECT_EQ(c.error, nullptr) << c.name;
            EXPECT_EQ(config.error().text, "Reload config pending") << c.name;
            EXPECT_EQ(config.error().level, 95) << c.name;
        } catch (const Exception& e) {
            ASSERT_NE(c.error, nullptr) << c.name << ": " << e.message();
            EXPECT_EQ(e.message(), c.error) << c.name;
        }
        // Checked after success and failure alike: a refused form must leave the file exactly as
        // it was.
        EXPECT_EQ(readFile(configFile()), c.file) << c.name;
    }
    // The form with two different new passwords must not have replaced the stored one.
    EXPECT_EQ(config.getPassword(), "pw");
}

// The check made before any guard is taken agrees with the form's own, and
// a refused form is shown again from what was typed, changing nothing.
TEST_F(Editor, PasswordIsCheckedWithoutTouchingTheConfiguration) {
    // When the password is given twice, the last line counts: "nope" then "pw" matches, the other
    // way round does not. The key's capitals are ignored, and "pw2" shows that a matching
    // beginning is not enough.
    struct Case {
        const char* form;
        bool matches;
    } cases[] = {
        {"portNo=1\npassword=pw\n", true},
        {"PASSWORD=pw\n", true},
        {"password=nope\npassword=pw\n", true},
        {"password=pw\npassword=nope\n", false},
        {"password=pw2\n", false},
        {"password=\n", false},
        {"portNo=1\n", false},
        {"", false},
    };
    config.setPassword("pw");
    for (const Case& c : cases) EXPECT_EQ(config.editorPasswordMatches(c.form), c.matches) << c.form;
    // Without a password file nothing is accepted, not even its stand-in.
    ::unlink(config.passwordFile().c_str());
    EXPECT_FALSE(config.editorPasswordMatches(std::string("password=") + Config::passwordPlaceholder + "\n"));

    // The typed values come back under the configuration's own spelling, so LOGLEVEL becomes
    // logLevel. The unknown key is left out, and "12x" is kept as typed although it is no valid
    // number.
    RefusedForm refused = config.refusedForm("LOGLEVEL=4\nportNo=12x\nnoSuchKey=1\npassword=nope\n");
    EXPECT_EQ(refused.values, (std::map<std::string, std::string>{
                                  {"logLevel", "4"}, {"password", "nope"}, {"portNo", "12x"}}));
    EXPECT_EQ(refused.notes.at("password"), "<font color=\"#FF0000\">Invalid password</font>");
    // The typed 4 must not have reached the active value, nor left a note on the item itself.
    EXPECT_EQ(config.getActiveInt("logLevel"), 1);
    EXPECT_EQ(config.item("logLevel").editorNote, "");
}

// The root file's settings (as the package installs it) are never written
// into the ordinary file: the next reading must not find them "already set",
// and an edit of such a key in the form changes nothing.
TEST_F(Editor, KeysOfTheRootFileStayInTheRootFile) {
    config.setPassword("pw");
    writeFile(configFile(), "portNo 12411\n");
    writeFile(config.rootConfigFile(), "tryPatchedCdrecord on\ndevice.W-1.CD-R 16\n");
    // Reading both files tells the configuration which keys belong to the root file; the form
    // below relies on that.
    config.read();
    ASSERT_EQ(config.error().level, 0) << config.error().text;
    config.resetEditorValues();
    config.applyEditorForm("portNo=4000\ntryPatchedCdrecord=off\ndevice.W-1.CD-R=8\nejectOnDone=off\npassword=pw\n");
    // Of the four edited keys, portNo is rewritten in its line and ejectOnDone is appended. The
    // two root keys leave no trace.
    EXPECT_EQ(readFile(configFile()), "portNo=4000\nejectOnDone=off\n");
    // An accepted form leaves its reload message behind, so it is cleared to let the level below
    // speak for this reading alone.
    config.clearError();
    config.read();
    EXPECT_EQ(config.error().level, 0) << config.error().text;
    EXPECT_TRUE(config.getActiveBoolean("tryPatchedCdrecord"));
    EXPECT_EQ(config.getActiveInt("device.W-1.CD-R"), 16);
    EXPECT_EQ(config.getActiveInt("portNo"), 4000);

    // Moved from root into the ordinary file by the administrator, the key
    // is the editor's again.
    writeFile(config.rootConfigFile(), "");
    writeFile(configFile(), "portNo 4000\ntryPatchedCdrecord on\n");
    // The files must be read again before the form is applied, so that the key is no longer held
    // to be the root file's.
    config.read();
    config.resetEditorValues();
    config.applyEditorForm("tryPatchedCdrecord=off\npassword=pw\n");
    // ejectOnDone is neither in the file just written nor in this form. Its "off" from the earlier
    // form has outlived the reading, and so it is appended as a changed key.
    EXPECT_EQ(readFile(configFile()), "portNo=4000\ntryPatchedCdrecord=off\nejectOnDone=off\n");
}

TEST_F(Editor, NotesSayWhatWasWrong) {
    config.setPassword("pw");
    writeFile(configFile(), "");
    EXPECT_THROW(config.applyEditorForm("password=x"), Exception);
    EXPECT_EQ(config.item("password").editorNote, "<font color=\"#FF0000\">Invalid password</font>");
    config.resetEditorValues();
    // A new password without its repetition counts as a mismatch. The form's last line also needs
    // no line end.
    EXPECT_THROW(config.applyEditorForm("password=pw\nnewPassword=a"), Exception);
    EXPECT_EQ(config.item("password").editorNote, "<font color=\"#FF0000\">Do not match</font>");
    config.resetEditorValues();
    EXPECT_THROW(config.applyEditorForm("useBurnFree=<b>maybe</b>\npassword=pw"), Exception);
    // The refused value is typed text that ends up in a page, so its tags must not appear there as
    // markup.
    EXPECT_EQ(config.item("useBurnFree").editorNote.find("<b>"), std::string::npos);
}

TEST_F(Editor, NewPasswordIsStoredPrivately) {
    config.setPassword("old");
    writeFile(configFile(), "");
    config.applyEditorForm("password=old\nnewPassword=fresh\nnewPassword2=fresh\n");
    EXPECT_EQ(config.getPassword(), "fresh");
    struct stat info;
    ASSERT_EQ(stat(config.passwordFile().c_str(), &info), 0);
    // The mode also holds the file type, so it is masked down to the permission bits: reading and
    // writing for the owner, nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Two untouched (empty) fields leave the password as it is.
    config.applyEditorForm("password=fresh\nnewPassword=\nnewPassword2=\n");
    EXPECT_EQ(config.getPassword(), "fresh");
}

TEST_F(Editor, EmptyStoredPasswordAcceptsEmptyTypedPassword) {
    // An empty password that was stored differs from a missing password file: the first is matched
    // by an empty field, the second refuses the form.
    config.setPassword("");
    writeFile(configFile(), "");
    EXPECT_NO_THROW(config.applyEditorForm("password=\n"));
    // No password file at all is never a password.
    std::remove(config.passwordFile().c_str());
    config.resetEditorValues();
    EXPECT_THROW(config.applyEditorForm("password=resetnow\n"), Exception);
}

TEST_F(Editor, SpeedChoices) {
    struct Case {
        const char* key;
        int highest;
        int count;
    } cases[] = {{"x.CD-R", 64, 20}, {"x.DVD", 32, 12}, {"x.DVD-R", 16, 8}, {"x.DVD+RW", 16, 8}};
    for (const Case& c : cases) {
        // The part after the dot selects the list. The lists begin at 1 and end with the highest
        // speed, so the front, the back and the size describe each one.
        std::vector<int> speeds = Config::offeredSpeeds(c.key);
        EXPECT_EQ(speeds.back(), c.highest) << c.key;
        EXPECT_EQ(static_cast<int>(speeds.size()), c.count) << c.key;
        EXPECT_EQ(speeds.front(), 1) << c.key;
    }
    EXPECT_EQ(Config::offeredSpeeds("x.CD"), (std::vector<int>{1, 2, 4, 6, 8, 10, 12, 16, 20, 24, 28, 32, 36, 40,
                                                                44, 48, 52, 56, 60, 64}));

    // A writer is entered by hand. Its prefix, a dot and the medium make the key, so writer 0 and
    // "DVD-R" lead to "device.W-1.DVD-R", registered with 8 and therefore selected below. Speed 0
    // is shown as "-".
    config.writerCount = 1;
    config.writers[0].keyPrefix = "device.W-1";
    config.writers[0].description = "Writer <1>";
    config.registerDeviceKey("device.W-1.DVD-R", 8);
    EXPECT_EQ(config.speedSelect(0, "DVD-R"),
              "<select name=\"device.W-1.DVD-R\" size=\"1\"><option value=\"0\">-</option><option value=\"1\">1x"
              "</option><option value=\"2\">2x</option><option value=\"4\">4x</option><option value=\"6\">6x</option>"
              "<option selected value=\"8\">8x</option><option value=\"10\">10x</option><option value=\"12\">12x"
              "</option><option value=\"16\">16x</option></select>\n");
    try {
        // The key for this medium has not been registered yet, and asking for its choices must
        // throw.
        config.speedSelect(0, "CD");
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), "device.W-1.CD does not exist");
    }
    // Together with DVD-R from above these make the eight media that the rows need; a missing one
    // would throw as just seen.
    for (const char* medium : {"CD", "CD-R", "CD-RW", "DVD", "DVD-RW", "DVD+R", "DVD+RW"})
        config.registerDeviceKey(std::string("device.W-1.") + medium, 0);
    std::string rows = config.writerRows();
    EXPECT_TRUE(rows.starts_with("<tr><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">1</td>")) << rows;
    EXPECT_NE(rows.find("Writer &lt;1&gt;"), std::string::npos);
    // Each select ends with a line end, as the text above shows, so counting line ends counts
    // selects.
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 8);  // one select per medium
}

TEST_F(Editor, SettingsPage) {
    std::string page = config.toHTML();
    EXPECT_TRUE(page.starts_with("<html>\n<head><title>Configuration of Kilnserver</title></head><body>\n\n"
                                 "<h1># Configuration of Kilnserver</h1>\n\n<h2># 1. Features</h2>\n"));
    EXPECT_TRUE(page.ends_with("</body>\n</html>\n"));
    // Not even the key's name may appear on the settings page.
    EXPECT_EQ(page.find("password"), std::string::npos);
}

}  // namespace
