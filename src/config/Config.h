// Config: every setting of the server. Registered keys (one typed table, see
// Settings.h) keep four value slots each: the built-in default, the value the
// web editor shows, the value read from the configuration file and the value
// in effect. A few older settings are plain fields set by name.
//
// Thread safety: the server's configuration is a snapshot that nobody changes
// once it is installed (Config::install). A reload or an editor form builds a
// copy, changes the copy and installs it in place of the old one; readers take
// the installed snapshot (Config::current()) and keep it for one request, one
// command or one order step, so they never lock and never see a half-made
// change. The error fields (setError / error()) live apart, in a ConfigError
// shared by every copy, because several threads set them while a snapshot is
// in use.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/Log.h"
#include "base/Object.h"
#include "base/String.h"
#include "config/ConfigError.h"
#include "config/Values.h"
#include "config/WriterRecord.h"

enum class ValueType { Boolean, Integer, String };

// An editor form refused before anything of it was taken: what was typed,
// by registered key name (the last field of a name counts), and the notes
// to show beside keys. The configuration itself is left untouched.
struct RefusedForm {
    std::map<std::string, std::string> values;
    std::map<std::string, std::string> notes;  // HTML
};

// Keys the web editor treats apart from the rest.
namespace EditorKey {
inline constexpr const char* password = "password";    // the typed editor password; never written
inline constexpr const char* gracetime = "gracetime";  // decided by the cdrecord check; never written
inline constexpr const char* newPassword = "newPassword";
inline constexpr const char* newPassword2 = "newPassword2";
}  // namespace EditorKey

// One registered key. All four values have the same class; Integer and
// Boolean values are updated in place, String values are replaced.
class ConfigItem {
public:
    // All four values become copies of `value`.
    ConfigItem(std::string name, const Object& value);

    ConfigItem(const ConfigItem& other);
    ConfigItem& operator=(const ConfigItem& other);
    ConfigItem(ConfigItem&&) noexcept = default;
    ConfigItem& operator=(ConfigItem&&) noexcept = default;

    // Decided by asking the active value instanceOf "Boolean", then "Integer";
    // anything else is a String.
    ValueType type() const;

    void editorFromFile();
    void fileFromEditor();
    void activeFromFile();
    // Parse by the key's type (parseBoolean, parseInteger, the text itself).
    void setFileValue(std::string_view text);
    void setEditorValue(std::string_view text);
    void setActiveValue(std::string_view text);

    // "name=value" with the file value; flags as "on"/"off".
    std::string lineText() const;
    // The text of a value: flags as "on"/"off", numbers in decimal.
    static std::string settingText(const Object& value);

    std::string name;                      // as registered; lookups ignore case
    std::unique_ptr<Object> defaultValue;  // never changed after registration
    std::unique_ptr<Object> editorValue;   // shown and changed by the web editor
    std::unique_ptr<Object> fileValue;     // read from the file or committed by the editor
    std::unique_ptr<Object> activeValue;   // in effect
    std::string editorNote;                // HTML note beside the key in the editor
    int32_t setInLine = -1;                // file line that set the key in this reading
    // Set by the root configuration file in the last reading: the editor
    // leaves such a key to root and never writes it into the ordinary file.
    bool fromRootFile = false;
};

// The plain fields of the configuration with their initial values (kept
// apart so that a new construction can start again from them).
struct ConfigFields {
    static constexpr int maxWriters = 20;

    // Tool texts, shown on the about page.
    std::string cdrdaoVersion;
    std::string cdrecordVersion = "cdrecord";
    std::string dvdToolsVersion;
    std::string mkisofsVersion = "mkisofs";
    std::string mpg123Version;
    std::string ogg123Version;
    std::string soxVersion;

    std::string configDir;
    std::string configFile;
    bool copyCapable = false;
    int32_t writerCount = 0;
    std::string mimeTypes;
    std::string accountsFile;
    std::string debug;  // copy of the active key
    std::optional<std::string> eMailOnError;
    gid_t gid = 0;
    std::string group = "kilnserve";
    bool imageOnTheFly = true;
    std::string greetingFile;
    bool laser = true;
    int32_t logLevel = 1;  // copy of the active key
    int32_t maxCopies = 10;
    int32_t maxMBytesInSpoolDir = 0;  // copy of the active key
    int32_t maxMBytesPerSession = 0;  // copy of the active key
    int32_t maxSpeed = 8;  // highest CD-R speed of all writers (writer discovery)
    bool useUTF8 = false;  // effective UTF-8 use (the mkisofs test)
    std::string organization = "unknown";
    bool removeSessions = false;
    int32_t reservedMBytes = 0;  // copy of the active key
    uint16_t statusPortNo = 0;
    bool supportForm = true;  // copy of the active key
    uid_t uid = 0;
    std::string user = "kilnserve";
    bool readingMainFile = true;
    int32_t waitForCD = 10;
    std::string waitForCDFile;
    std::array<WriterRecord, maxWriters> writers;  // the first writerCount are in use
};

class Config;
// A configuration in use: kept alive by whoever holds it, never changed.
using ConfigSnapshot = std::shared_ptr<const Config>;

class Config : public ConfigFields {
public:
    static constexpr int maxKeys = 200;
    // getPassword's answer when no password file can be read; never accepted
    // as a password.
    static constexpr const char* passwordPlaceholder = "resetnow";
    // The level of a configuration-file error.
    static constexpr int fileErrorLevel = 100;
    // The warning (and its help) while a saved change waits for the reload.
    static constexpr const char* reloadPendingText = "Reload config pending";
    static constexpr const char* reloadPendingHelp = "Close all connections to Kilnserver!";

    // The server's configuration: the snapshot this thread pinned (see
    // PinnedConfig), otherwise the one installed last. Never waits for a
    // change being made.
    static ConfigSnapshot current();
    // The snapshot installed last, whatever this thread pinned.
    static ConfigSnapshot latest();
    // Makes `next` the server's configuration; holders of the old snapshot
    // keep it until they let go.
    static void install(ConfigSnapshot next);
    // Copies the installed configuration, lets `change` alter the copy and
    // installs it, also when `change` throws (what it did stays, as a reload
    // that stopped at a failed check leaves what it read). One change at a
    // time: a change that starts while another runs waits for it (so a
    // change must not start another). The copy's error is its own until it
    // is installed. Answers the snapshot it installed.
    static ConfigSnapshot update(const std::function<void(Config&)>& change);

    // Start-up entry: constructs a configuration from the environment and
    // the path given on the command line (empty: the default), reads the
    // files, makes a configuration password when none is stored and installs
    // it. Never throws: an escaping failure is printed as
    // "Config::load(): " + message.
    static void load(const std::string& configPath);
    // The same into `target`, which is not installed.
    static void load(const std::string& configPath, Config& target);

    // The state before loading: built-in defaults, configuration directory
    // "/etc/Kilnserver" (the accounts tools use its accounts file).
    Config();
    Config& operator=(const Config&) = delete;
    // A copy to change and install; it shares this configuration's error.
    std::shared_ptr<Config> copy() const;

    // Rebuilds the model from the environment (CONFIGDIR, KilnserverConfig,
    // the directory variables) and `configPath`; resolves group and user.
    void construct(const std::string& configPath);
    // Creates missing default files, reads the configuration file and the
    // root configuration file, makes the file values active. Throws when the
    // configuration file cannot be created, opened or read to its end;
    // faulty lines are recorded as the error instead.
    void read();
    // Applies one name/value pair of a configuration file.
    void set(int line, std::string_view name, std::string_view value);

    // The web editor's password: the first line of the file "password" in
    // configDir, or passwordPlaceholder when it cannot be read.
    std::string getPassword() const;
    // Writes the password file (mode 0600, owned by uid/gid).
    void setPassword(std::string_view password) const;
    std::string passwordFile() const;
    std::string rootConfigFile() const { return configFile + "-root"; }

    // Accessors. An absent key throws key + " does not exist"; a key of
    // another type throws "invalid item in " + the accessor's name.
    std::string getActiveValue(std::string_view key) const;
    bool getActiveBoolean(std::string_view key) const;
    int32_t getActiveInt(std::string_view key) const;
    // A time setting given in seconds, in milliseconds; taken as at least one
    // second and at most an hour.
    int getActiveMilliseconds(std::string_view key) const;
    bool getEditorBoolean(std::string_view key) const;
    std::string getDefaultValue(std::string_view key) const;

    // Key table (sorted by name, case-insensitively). Adding a key moves the
    // items behind it, so a reference from item() or itemAt() is valid only
    // until the next key is added.
    int indexOf(std::string_view key) const;  // -1 when absent
    int getIndex(std::string_view key) const;  // throws " does not exist"
    // Throws key + " already exists" for a duplicate, and when the table is full.
    void addItem(ConfigItem item);
    ConfigItem& item(std::string_view key) { return items_[getIndex(key)]; }
    const ConfigItem& item(std::string_view key) const { return items_[getIndex(key)]; }
    int keyCount() const { return static_cast<int>(items_.size()); }
    ConfigItem& itemAt(int index) { return items_.at(index); }
    const ConfigItem& itemAt(int index) const { return items_.at(index); }

    // Per-writer speed keys ("device." + prefix + "." + medium): registers
    // an Integer key with all four values `value` unless it exists already.
    // Returns true when it was added.
    bool registerDeviceKey(const std::string& name, int32_t value);

    // Every key's active value := its file value; then the copies below.
    void activateFileValues();
    // debug, logLevel, maxMBytesInSpoolDir, maxMBytesPerSession,
    // reservedMBytes and supportForm from their active values.
    void refreshCopies();
    // Every key's editor value := its file value and its note := "".
    void resetEditorValues();

    // The shared error (see ConfigError): changed also on a snapshot in use.
    // setError takes the error only when `level` is above the present level
    // and says whether it did.
    bool setError(int level, const std::string& text, const std::string& help) const;
    using ErrorState = ConfigError::State;
    ErrorState error() const;  // a consistent copy
    void clearError() const;

    // The settings by section as configuration-file text (html false) or as
    // an HTML fragment (html true).
    std::string toText(bool html) const;
    // Creates configFile (mode 0644) with the default text; throws
    // "Cannot create configFile " + path.
    void writeConfigFile() const;
    // The companion files; a file that cannot be created throws
    // "Cannot create " + path.
    void writeDefaultGreeting() const;
    void writeDefaultWaitForCD() const;
    // Writes the configuration file, the greeting and the waitForCD files
    // where they are missing or empty (the first start).
    void createDefaultFiles() const;

    // ---- the web editor (ConfigEditor.cpp) ----
    // A whole HTML page of the settings (for "/config.html").
    std::string toHTML() const;
    // `text` (a configuration file) with every written key set to its file
    // value: a key's first line is rewritten in place, a commented-out line
    // of a key that differs from its default is uncommented, other keys that
    // differ are appended; per-writer speed lines move to the end and a
    // speed of 0 disappears (except for the "CD" medium). gracetime and
    // password are never written. Comments and unknown lines stay.
    std::string updatedConfigText(std::string text) const;
    // Rewrites configFile with updatedConfigText; throws "Cannot open " or
    // "Cannot write " + path.
    void updateConfigFile() const;
    // Applies a decoded editor form (one "name=value" line per field).
    // Throws "Invalid password" or "Do not match" (with the password key's
    // note set), or a value's parse message (with that key's note set).
    void applyEditorForm(std::string_view form);
    // Whether a decoded editor form carries the editor password, compared
    // as applyEditorForm compares it. Changes nothing, so that a form can be
    // checked before anything of the configuration is copied.
    bool editorPasswordMatches(std::string_view form) const;
    // A form refused for its password, to be shown again with the note
    // "Invalid password".
    RefusedForm refusedForm(std::string_view form) const;
    // The rows of the writer speed editor, one per writer.
    std::string writerRows() const;
    // The speed choice of one writer (index from 0) for one medium; throws
    // the key + " does not exist" or "Integer expected".
    std::string speedSelect(int writer, std::string_view medium) const;
    // The offered speeds for a speed key, ascending.
    static std::vector<int> offeredSpeeds(std::string_view key);

private:
    Config(const Config&) = default;  // through copy()

    void resetFields(const std::string& dir, const std::string& file);
    void registerKeys();
    void resolveIdentity();
    void readFile(const std::string& path, bool mainFile);
    void recordLineError(const std::string& path, int line, std::string_view name,
                         std::string_view value, const std::string& message);
    void setDirect(std::string_view name, std::string_view value);

    std::vector<ConfigItem> items_;  // sorted by name, case-insensitively
    std::shared_ptr<ConfigError> error_ = std::make_shared<ConfigError>();
};

// Pins the server's configuration on this thread for its lifetime: every
// Config::current() of the thread answers the pinned snapshot meanwhile, so
// that one request, command or order step reads one configuration from start
// to end. Pins nest; the inner one rules until it ends.
class PinnedConfig {
public:
    PinnedConfig();  // the snapshot current() answers now
    explicit PinnedConfig(ConfigSnapshot snapshot);
    ~PinnedConfig();
    PinnedConfig(const PinnedConfig&) = delete;
    PinnedConfig& operator=(const PinnedConfig&) = delete;

private:
    ConfigSnapshot previous_;
};

// The log's settings from the active configuration (toStdout stays false;
// the entry sets it from the command line).
LogSettings logSettingsFrom(const Config& config);
