// Reading the configuration file and the root configuration file, and the
// editor's password file.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

#include "base/Exception.h"
#include "base/Fd.h"
#include "base/Log.h"
#include "base/WriteAll.h"
#include "config/AccountFiles.h"
#include "config/Config.h"
#include "config/ConfigLine.h"
#include "config/Settings.h"

namespace {

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

bool missingOrEmpty(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) != 0 || st.st_size == 0;
}

// A plain number setting: base 10, the whole value, within the field's range.
template <typename T>
T wholeNumber(std::string_view value) {
    int64_t number = 0;
    const char* begin = value.data();
    const char* end = begin + value.size();
    auto [stop, error] = std::from_chars(begin, end, number, 10);
    if (value.empty() || error != std::errc() || stop != end || number < std::numeric_limits<T>::min() ||
        number > std::numeric_limits<T>::max()) {
        throw Exception("invalid integer value");
    }
    return static_cast<T>(number);
}

}  // namespace

void Config::read() {
    createDefaultFiles();

    Log::write(2, "Reading config file " + configFile + "...");
    readingMainFile = true;
    readFile(configFile, true);

    std::string rootFile = rootConfigFile();
    Log::write(2, "Reading root config file " + rootFile + "...");
    readingMainFile = false;
    readFile(rootFile, false);

    activateFileValues();
}

void Config::readFile(const std::string& path, bool mainFile) {
    File in(std::fopen(path.c_str(), "re"), &std::fclose);
    if (!in) {
        if (!mainFile) return;  // the root configuration file is optional
        throw Exception("Cannot open the config file " + path);
    }
    if (mainFile) {
        // setInLine marks what this reading has set; the root file may not
        // set a key again.
        for (ConfigItem& it : items_) {
            it.setInLine = -1;
            it.fromRootFile = false;
            it.editorFromFile();
            it.editorNote.clear();
        }
        writerCount = 0;
    }
    // Lines longer than the buffer are read as several lines, each counted.
    char buffer[1024];
    int lineNumber = 0;
    while (std::fgets(buffer, sizeof buffer, in.get()) != nullptr) {
        ++lineNumber;
        ConfigLine line = splitConfigLine(buffer);
        if (line.empty()) continue;
        try {
            set(lineNumber, line.name, line.value);
        } catch (const Exception& e) {
            recordLineError(path, lineNumber, line.name, line.value, e.message());
        }
    }
    // A file that breaks off (a directory, an I/O error) must not pass for a
    // shorter configuration.
    if (std::ferror(in.get())) throw Exception("Cannot read the config file " + path);
}

void Config::recordLineError(const std::string& path, int line, std::string_view name, std::string_view value,
                             const std::string& message) {
    std::string fault = "Error in " + path + ": line " + std::to_string(line) + ": \"" + std::string(name) + "=" +
                        std::string(value) + "\": " + message;
    // Only the first fault of a reading is shown; the rest go to the log.
    // A notice of lower level gives way, as with setError.
    setError(fileErrorLevel, fault, "");
    Log::write(1, fault);
}

void Config::set(int line, std::string_view name, std::string_view value) {
    const Setting* setting = findSetting(name);
    if (setting != nullptr && setting->handling == Handling::Ignored) return;
    std::string_view text = value;
    if (setting != nullptr && setting->autoMeans != nullptr && equalsIgnoreCase(value, "auto")) {
        text = setting->autoMeans;
    }

    if (int index = indexOf(name); index >= 0) {
        ConfigItem& it = items_[index];
        if (it.setInLine >= 0) {
            throw Exception(std::string(name) + " already set in line " + std::to_string(it.setInLine));
        }
        // A value out of range is refused before it is taken: the default
        // stays in effect (the port bound, for one) while the fault is shown.
        if (it.type() == ValueType::Integer) checkSettingRange(name, text);
        it.setFileValue(text);
        it.setInLine = line;
        it.fromRootFile = !readingMainFile;
        return;
    }
    if (name.starts_with(deviceKeyPrefix)) {
        registerDeviceKey(std::string(name), parseInteger(text));
        item(name).fromRootFile = !readingMainFile;
        return;
    }
    if (setting == nullptr || setting->handling == Handling::Key) throw Exception("unknown symbol");
    setDirect(name, text);
}

// A name of the table that is not a registered key.
void Config::setDirect(std::string_view name, std::string_view value) {
    const Setting& setting = *findSetting(name);
    switch (setting.handling) {
    case Handling::Direct:
        std::visit(
            [this, name, value](auto member) {
                using M = decltype(member);
                if constexpr (std::is_same_v<M, std::string Config::*> ||
                              std::is_same_v<M, std::optional<std::string> Config::*>) {
                    this->*member = std::string(value);
                } else if constexpr (std::is_same_v<M, bool Config::*>) {
                    this->*member = parseBoolean(value);
                } else if constexpr (std::is_same_v<M, int32_t Config::*>) {
                    int32_t number = wholeNumber<int32_t>(value);
                    checkSettingRange(name, std::to_string(number));
                    this->*member = number;
                } else if constexpr (std::is_same_v<M, uint16_t Config::*>) {
                    this->*member = wholeNumber<uint16_t>(value);
                }
            },
            setting.field);
        return;
    case Handling::ServerGroup:
        // Only root may choose the identity the server runs as.
        if (readingMainFile) return;
        gid = lookupGroupId(value);
        group = std::string(value);
        Log::write(2, "group = " + group + ", gid = " + std::to_string(gid));
        return;
    case Handling::ServerUser:
        if (readingMainFile) return;
        uid = lookupUserId(value);
        user = std::string(value);
        Log::write(2, "user = " + user + ", uid = " + std::to_string(uid));
        return;
    case Handling::HomeDir:
        ::setenv("HOME", std::string(value).c_str(), 1);
        return;
    case Handling::RaiseLogLevel:
        if (parseBoolean(value) && logLevel < setting.level) {
            // Raises only: a higher logLevel line earlier in the file stays.
            auto& fileLevel = dynamic_cast<Integer&>(*item(ConfigKey::logLevel).fileValue);
            if (fileLevel.value() < setting.level) fileLevel.set(setting.level);
        }
        return;
    case Handling::Rejected:
        throw Exception(std::string(setting.message));
    case Handling::ObsoleteWriterLine:
        Log::write(2, "obsolete writer line found and ignored: " + std::string(name));
        return;
    case Handling::CdromsLine:
        Log::write(2, "CDROMs line found");
        return;
    case Handling::Key:
    case Handling::Ignored:
        return;
    }
}

void Config::createDefaultFiles() const {
    if (missingOrEmpty(configFile)) writeConfigFile();
    if (missingOrEmpty(greetingFile)) writeDefaultGreeting();
    if (missingOrEmpty(waitForCDFile)) writeDefaultWaitForCD();
}

std::string Config::passwordFile() const { return joinPath(configDir, "password"); }

std::string Config::getPassword() const {
    File in(std::fopen(passwordFile().c_str(), "re"), &std::fclose);
    if (!in) return passwordPlaceholder;
    std::string password;
    for (int c = std::getc(in.get()); c != EOF && c >= 32; c = std::getc(in.get())) {
        password += static_cast<char>(c);
    }
    return password;
}

void Config::setPassword(std::string_view password) const {
    std::string path = passwordFile();
    auto failed = [&path]() { return Exception("Cannot write password to " + path); };
    UniqueFd fd(retryEintr([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); }));
    if (!fd) throw failed();
    // An existing file keeps its mode on open; the password is for the
    // server's user alone.
    (void)::fchmod(fd.get(), 0600);
    if (writeAll(fd.get(), password) != static_cast<int>(password.size())) throw failed();
    (void)::fchown(fd.get(), uid, gid);  // fails harmlessly when not run by root
    if (::close(fd.release()) != 0) throw failed();
}
