/*
 * Holds the configuration as snapshots that are replaced as a whole. update() copies the latest
 * one, lets the caller change the copy and installs it, while readers keep the snapshot they took
 * through current(). Each key is a ConfigItem with default, editor, file and active values; texts
 * are parsed into one of them and values copied between them, and refreshCopies() mirrors active
 * values into plain fields. load() runs construct() for paths and defaults, then read() on the
 * result.
 */
#include "config/Config.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <type_traits>

#include "base/Exception.h"
#include "config/AccountFiles.h"
#include "config/Settings.h"

namespace {

// Gives each of an item's four values its own object, so that changing one leaves the others
// alone. Only these three kinds can be stored.
std::unique_ptr<Object> cloneValue(const Object& value) {
    if (auto* b = dynamic_cast<const Boolean*>(&value)) return std::make_unique<Boolean>(b->value());
    if (auto* i = dynamic_cast<const Integer*>(&value)) return std::make_unique<Integer>(i->value());
    if (auto* s = dynamic_cast<const String*>(&value)) return std::make_unique<String>(*s);
    throw Exception("unsupported configuration value");
}

// Flags and numbers are copied into the existing object, texts assigned.
void copyValue(Object& to, const Object& from) {
    if (auto* b = dynamic_cast<Boolean*>(&to)) {
        // Both sides must be of the same kind: the reference cast throws std::bad_cast otherwise.
        // The values of one item match because they start as clones of one object.
        b->set(dynamic_cast<const Boolean&>(from).value());
    } else if (auto* i = dynamic_cast<Integer*>(&to)) {
        i->set(dynamic_cast<const Integer&>(from).value());
    } else {
        dynamic_cast<String&>(to) = dynamic_cast<const String&>(from);
    }
}

// Parses before it changes anything, so a refused text leaves the value alone.
void setFromText(Object& to, ValueType type, std::string_view text) {
    switch (type) {
    case ValueType::Boolean: dynamic_cast<Boolean&>(to).set(parseBoolean(text)); break;
    case ValueType::Integer: dynamic_cast<Integer&>(to).set(parseInteger(text)); break;
    case ValueType::String: dynamic_cast<String&>(to) = String(text); break;
    }
}

std::string parentDirectory(const std::string& path) {
    size_t slash = path.rfind('/');
    // "config" gives ".", "/config" gives "/" and "/srv/kiln/config" gives "/srv/kiln".
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string randomPassword() {
    std::random_device random;
    std::uniform_int_distribution<int> letter(0, 25);
    std::string password;
    for (int i = 0; i < 8; ++i) password += static_cast<char>('A' + letter(random));
    return password;
}

}  // namespace

// ---- ConfigItem ----

ConfigItem::ConfigItem(std::string itemName, const Object& value)
    : name(std::move(itemName)),
      defaultValue(cloneValue(value)),
      editorValue(cloneValue(value)),
      fileValue(cloneValue(value)),
      activeValue(cloneValue(value)) {}

ConfigItem::ConfigItem(const ConfigItem& other)
    : name(other.name),
      defaultValue(cloneValue(*other.defaultValue)),
      editorValue(cloneValue(*other.editorValue)),
      fileValue(cloneValue(*other.fileValue)),
      activeValue(cloneValue(*other.activeValue)),
      editorNote(other.editorNote),
      setInLine(other.setInLine),
      fromRootFile(other.fromRootFile) {}

ConfigItem& ConfigItem::operator=(const ConfigItem& other) {
    // The copy is complete before this item changes, so a failing clone leaves it as it was. The
    // temporary has to reach a move assignment; this operator would call itself without end.
    if (this != &other) *this = ConfigItem(other);
    return *this;
}

ValueType ConfigItem::type() const {
    if (activeValue->instanceOf("Boolean")) return ValueType::Boolean;
    if (activeValue->instanceOf("Integer")) return ValueType::Integer;
    return ValueType::String;
}

void ConfigItem::editorFromFile() { copyValue(*editorValue, *fileValue); }
void ConfigItem::fileFromEditor() { copyValue(*fileValue, *editorValue); }
void ConfigItem::activeFromFile() { copyValue(*activeValue, *fileValue); }
void ConfigItem::setFileValue(std::string_view text) { setFromText(*fileValue, type(), text); }
void ConfigItem::setEditorValue(std::string_view text) { setFromText(*editorValue, type(), text); }
void ConfigItem::setActiveValue(std::string_view text) { setFromText(*activeValue, type(), text); }

std::string ConfigItem::lineText() const { return name + "=" + settingText(*fileValue); }

std::string ConfigItem::settingText(const Object& value) {
    if (value.instanceOf("Boolean")) return dynamic_cast<const Boolean&>(value).value() ? "on" : "off";
    return value.toString()->str();
}

// ---- Config: construction ----

namespace {

std::atomic<ConfigSnapshot>& installed() {
    // Built on first use, so a reader that comes before the first load gets the defaults.
    static std::atomic<ConfigSnapshot> snapshot{std::make_shared<const Config>()};
    return snapshot;
}

// Changes follow one another.
std::mutex changing;

thread_local ConfigSnapshot pinned;

}  // namespace

ConfigSnapshot Config::current() {
    if (pinned) return pinned;
    return latest();
}

ConfigSnapshot Config::latest() { return installed().load(); }

void Config::install(ConfigSnapshot next) { installed().store(std::move(next)); }

ConfigSnapshot Config::update(const std::function<void(Config&)>& change) {
    // Held from the copy to the install, so that two updates cannot start from the same snapshot
    // and lose a change. The mutex is not recursive: change must not call update() or the
    // one-argument load().
    std::lock_guard<std::mutex> guard(changing);
    // latest() rather than current(), because a pinned snapshot could be older and would undo
    // later changes.
    std::shared_ptr<Config> next = latest()->copy();
    // The change sets the error of its own copy; readers of the installed
    // configuration see the old error until the new configuration is in.
    std::shared_ptr<ConfigError> shared = next->error_;
    next->error_ = std::make_shared<ConfigError>();
    next->error_->replace(shared->get());
    auto publish = [&] {
        // The new configuration goes back to the shared error object, so an error set through an
        // older snapshot also shows in the new one.
        shared->replace(next->error_->get());
        next->error_ = shared;
        install(next);
    };
    try {
        change(*next);
    } catch (...) {
        // What the change did before it threw is installed too, together with its error; only then
        // does the exception go on.
        publish();
        throw;
    }
    publish();
    return next;
}

std::shared_ptr<Config> Config::copy() const { return std::shared_ptr<Config>(new Config(*this)); }

PinnedConfig::PinnedConfig() : PinnedConfig(Config::current()) {}

// Makes current() return this snapshot on the calling thread. The earlier pin is remembered and
// put back by the destructor, so guards can nest when they end in reverse order on the thread that
// made them.
PinnedConfig::PinnedConfig(ConfigSnapshot snapshot) : previous_(std::move(pinned)) { pinned = std::move(snapshot); }

PinnedConfig::~PinnedConfig() { pinned = std::move(previous_); }

Config::Config() {
    // The order matters: the defaults need configDir, and the field copies need the registered
    // items.
    resetFields("/etc/Kilnserver", "/etc/Kilnserver/config");
    registerKeys();
    refreshCopies();
}

void Config::construct(const std::string& configPath) {
    // The variables and the argument apply in turn. KilnserverConfig=/srv/k/config sets dir to
    // /srv/k and thus accountsFile to /srv/k/accounts; a configPath of /tmp/c then changes
    // configFile alone.
    std::string dir = envOrDefault("CONFIGDIR", "/etc/Kilnserver");
    std::string file = joinPath(dir, "config");
    if (const char* named = std::getenv("KilnserverConfig")) {
        file = removeTrailingSlashes(named);
        dir = parentDirectory(file);
    }
    // The command line names the file only; its companions stay in configDir.
    if (!configPath.empty()) file = configPath;
    resetFields(dir, file);
    // addItem refuses names that exist already, so the table must be empty before the keys are
    // registered again.
    items_.clear();
    registerKeys();
    refreshCopies();
    resolveIdentity();
}

void Config::resetFields(const std::string& dir, const std::string& file) {
    error_->clear();
    // Puts the ConfigFields part back to its initial values, so the paths have to be set after it.
    static_cast<ConfigFields&>(*this) = ConfigFields{};
    configDir = dir;
    configFile = file;
    accountsFile = joinPath(dir, "accounts");
    greetingFile = joinPath(dir, "greeting");
    waitForCDFile = joinPath(dir, "waitForCD");
}

void Config::registerKeys() {
    items_.reserve(maxKeys);
    for (const Setting& setting : settings()) {
        if (setting.handling != Handling::Key) continue;
        addItem(ConfigItem(setting.name, *makeDefault(setting, configDir)));
    }
}

void Config::resolveIdentity() {
    // A group or user name that cannot be resolved falls back to id 0 and the name the account
    // file has for that id.
    try {
        gid = lookupGroupId(group);
    } catch (const Exception&) {
        gid = 0;
        group = groupNameOf(0);
    }
    try {
        uid = lookupUserId(user);
    } catch (const Exception&) {
        uid = 0;
        user = userNameOf(0);
    }
}

void Config::load(const std::string& configPath) {
    update([&configPath](Config& next) { load(configPath, next); });
}

void Config::load(const std::string& configPath, Config& target) {
    try {
        target.construct(configPath);
        try {
            target.read();
        } catch (const Exception& e) {
            // A failed read is recorded as an error rather than ending the load, so the program
            // goes on with the values it has.
            target.setError(fileErrorLevel, e.message(), "");
        }
        // No readable password file: the first start. The administrator
        // finds the new password in the file and changes it in the editor.
        if (target.getPassword() == passwordPlaceholder) target.setPassword(randomPassword());
    } catch (const std::exception& e) {
        // Standard exceptions end here, so update() sees a normal return and installs the target
        // as far as it got.
        std::printf("Config::load(): %s\n", e.what());
        std::fflush(stdout);
    }
}

// ---- Config: key table ----

int Config::indexOf(std::string_view key) const {
    // Binary search, valid only while items_ stays sorted by compareIgnoreCase, which addItem sees
    // to. An empty table starts with high = -1 and returns -1 at once.
    int low = 0;
    int high = static_cast<int>(items_.size()) - 1;
    while (low <= high) {
        int middle = low + (high - low) / 2;
        int c = compareIgnoreCase(items_[middle].name, key);
        if (c == 0) return middle;
        if (c < 0) low = middle + 1;
        else high = middle - 1;
    }
    return -1;
}

int Config::getIndex(std::string_view key) const {
    int index = indexOf(key);
    if (index < 0) throw Exception(std::string(key) + " does not exist");
    return index;
}

void Config::addItem(ConfigItem newItem) {
    if (indexOf(newItem.name) >= 0) throw Exception(newItem.name + " already exists");
    if (keyCount() >= maxKeys) {
        throw Exception("cannot add " + newItem.name + ": the key table holds at most " +
                        std::to_string(maxKeys) + " keys");
    }
    // The new item goes before the first greater name. Items behind it move up, so an index taken
    // earlier may then mean another key.
    auto position = items_.begin();
    while (position != items_.end() && compareIgnoreCase(position->name, newItem.name) <= 0) ++position;
    items_.insert(position, std::move(newItem));
}

bool Config::registerDeviceKey(const std::string& name, int32_t value) {
    // An existing key keeps its value and gives false; a full table still makes addItem throw.
    if (indexOf(name) >= 0) return false;
    addItem(ConfigItem(name, Integer(value)));
    return true;
}

// ---- Config: accessors ----

std::string Config::getActiveValue(std::string_view key) const {
    const ConfigItem& it = item(key);
    // The kind is tested first so that a key of another kind gives this message rather than
    // std::bad_cast.
    if (it.type() != ValueType::String) throw Exception("invalid item in getActiveValue");
    return dynamic_cast<const String&>(*it.activeValue).str();
}

bool Config::getActiveBoolean(std::string_view key) const {
    const ConfigItem& it = item(key);
    if (it.type() != ValueType::Boolean) throw Exception("invalid item in getActiveBoolean");
    return dynamic_cast<const Boolean&>(*it.activeValue).value();
}

int32_t Config::getActiveInt(std::string_view key) const {
    const ConfigItem& it = item(key);
    if (it.type() != ValueType::Integer) throw Exception("invalid item in getActiveInt");
    return dynamic_cast<const Integer&>(*it.activeValue).value();
}

int Config::getActiveMilliseconds(std::string_view key) const {
    // 0 or less becomes 1000 ms, and 5000 seconds are cut to 3600, which gives 3600000 ms and fits
    // an int.
    int32_t seconds = std::clamp<int32_t>(getActiveInt(key), 1, 3600);
    return seconds * 1000;
}

bool Config::getEditorBoolean(std::string_view key) const {
    const ConfigItem& it = item(key);
    if (it.type() != ValueType::Boolean) throw Exception("invalid item in getEditorBoolean");
    return dynamic_cast<const Boolean&>(*it.editorValue).value();
}

std::string Config::getDefaultValue(std::string_view key) const {
    const ConfigItem& it = item(key);
    if (it.type() != ValueType::String) throw Exception("invalid item in getDefaultValue");
    return dynamic_cast<const String&>(*it.defaultValue).str();
}

// ---- Config: value transfers ----

void Config::activateFileValues() {
    for (ConfigItem& it : items_) it.activeFromFile();
    refreshCopies();
}

void Config::refreshCopies() {
    for (const Setting& setting : settings()) {
        if (!setting.copy) continue;
        // The type of the member pointer selects the getter, which throws when the key holds
        // another kind. Other member types are passed over.
        std::visit(
            [this, &setting](auto member) {
                using M = decltype(member);
                if constexpr (std::is_same_v<M, std::string Config::*>) {
                    this->*member = getActiveValue(setting.name);
                } else if constexpr (std::is_same_v<M, bool Config::*>) {
                    this->*member = getActiveBoolean(setting.name);
                } else if constexpr (std::is_same_v<M, int32_t Config::*>) {
                    this->*member = getActiveInt(setting.name);
                }
            },
            setting.field);
    }
}

void Config::resetEditorValues() {
    for (ConfigItem& it : items_) {
        it.editorFromFile();
        it.editorNote.clear();
    }
}

// ---- Config: error fields ----

bool Config::setError(int level, const std::string& text, const std::string& help) const {
    // Possible on a const Config because the error lives in an object of its own, which successive
    // snapshots share.
    return error_->set(level, text, help);
}

Config::ErrorState Config::error() const { return error_->get(); }

void Config::clearError() const { error_->clear(); }

LogSettings logSettingsFrom(const Config& config) {
    LogSettings settings;
    settings.logLevel = config.logLevel;
    settings.supportForm = config.supportForm;
    settings.debug = config.debug;
    settings.logDir = config.getActiveValue(ConfigKey::logDir);
    settings.toStdout = false;
    return settings;
}
