// The one table of every name a configuration file may hold: the registered
// keys with their type, default and section, the plain settings of Config,
// and the obsolete names the reader still recognises. Registration, the file
// reader and the configuration writer are all driven from it; the few keys
// the configuration code itself needs by name are the constants of ConfigKey.
//
// The table is listed in the order in which the configuration writer puts
// its names (section by section), followed by the names it never writes.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/Paths.h"
#include "base/Words.h"
#include "config/Config.h"

namespace ConfigKey {
inline constexpr const char* debug = "debug";
inline constexpr const char* DVDSupport = "DVDSupport";
inline constexpr const char* logDir = "logDir";
inline constexpr const char* logLevel = "logLevel";
inline constexpr const char* maxMBytesInSpoolDir = "maxMBytesInSpoolDir";
inline constexpr const char* maxMBytesPerSession = "maxMBytesPerSession";
inline constexpr const char* reservedMBytes = "reservedMBytes";
inline constexpr const char* simulation = "simulation";
inline constexpr const char* supportForm = "supportForm";
inline constexpr const char* useUTF8 = "useUTF8";
}  // namespace ConfigKey

// Prefix of the per-writer speed keys that files and writer discovery add.
inline constexpr std::string_view deviceKeyPrefix = "device.";

enum class Section { None, Features, Server, Directories, Cache, Drives, Programs, Options };
// "# 1. Features" ... "# 7. Options".
const char* sectionTitle(Section section);

// How a default is computed at registration.
struct Default {
    enum class Kind {
        Flag,
        Number,
        Text,
        Environment,   // $variable or the text
        InstalledTool, // defaultToolPath(BINDIR, "/usr/bin", program)
        InternalTool,  // defaultToolPath(TOOLSDIR, "/var/Kilnserver/bin", program)
        InConfigDir,   // configDir + "/" + text
        Linux26,       // "/proc/version" begins with "Linux version 2.6."
    };
    Kind kind = Kind::Text;
    bool flag = false;
    int32_t number = 0;
    const char* text = "";
    const char* variable = nullptr;
};

// What the reader does with a name.
enum class Handling {
    Key,                 // a registered key
    Direct,              // a plain field of Config, parsed by the field's type
    Ignored,             // accepted without effect
    ServerGroup,         // root file only: gid and group
    ServerUser,          // root file only: uid and user
    HomeDir,             // sets $HOME
    RaiseLogLevel,       // obsolete flag: raises the logLevel file value
    Rejected,            // obsolete: the line is refused with `message`
    ObsoleteWriterLine,  // obsolete writer list: logged and ignored
    CdromsLine,          // logged and ignored
};

// Where the writer takes a value from.
enum class Written {
    No,
    Value,            // `field` when the row has one, else the active value
    ChosenTool,       // getToolPath of the name without "Path"
    ChosenToolIfDVD,  // the same, only while DVDSupport is on
    FileFormOnly,     // `field`, only in the file form
};

using ConfigField = std::variant<std::monostate, std::string Config::*, std::optional<std::string> Config::*,
                                 bool Config::*, int32_t Config::*, uint16_t Config::*>;

struct Setting {
    const char* name;
    Handling handling = Handling::Key;
    ValueType type = ValueType::String;  // of a registered key
    Default def{};
    Section section = Section::None;
    Written written = Written::No;
    // The plain setting of a Direct / Ignored / server identity row; for a
    // key either the copy that follows its active value (copy true) or the
    // field its written value comes from.
    ConfigField field{};
    bool copy = false;
    const char* autoMeans = nullptr;  // the value a file's "auto" stands for
    int32_t level = 0;                // RaiseLogLevel: the level it raises to
    const char* message = nullptr;    // Rejected: the refusal
    // The values a number setting may take; outside them the configuration
    // is faulty.
    int32_t minimum = std::numeric_limits<int32_t>::min();
    int32_t maximum = std::numeric_limits<int32_t>::max();
};

std::span<const Setting> settings();
// The row of a name (case-insensitive), or null.
const Setting* findSetting(std::string_view name);

// Throws "must be between MIN and MAX" (or "must be at least MIN") when
// `text` is a number outside the range of the setting `name`; a malformed
// number throws the parse error; other settings pass.
void checkSettingRange(std::string_view name, std::string_view text);

// Paths: "/" + name appended, trailing "/" removed (a lone "/" stays).
std::string joinPath(const std::string& directory, const std::string& name);
std::string envOrDefault(const char* variable, const std::string& fallback);
// $variable (or `directory`) + "/" + program. For BINDIR only, a path that
// does not exist gives way to "/usr/bin/program", then
// "/usr/local/bin/program", whichever exists first.
std::string defaultToolPath(const char* variable, const std::string& directory, const std::string& program,
                            const std::function<bool(const std::string&)>& exists = {});

// The default of a row as a value object.
std::unique_ptr<Object> makeDefault(const Setting& setting, const std::string& configDir);
// The text of a plain field ("on"/"off", decimal); nullopt for an unset optional.
std::optional<std::string> fieldText(const Config& config, const ConfigField& field);
