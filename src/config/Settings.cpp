/*
 * Holds the table of setting names and answers questions about it: look-up, range check, default
 * value, section title and the text of a Config member. The constexpr helpers build the rows at
 * compile time, so a row carries only a recipe for its default; makeDefault turns the recipe into
 * an object at run time, when the environment and the file system can be asked. Config::set and
 * setDirect act on the handling of the row they find, and Config::toText walks the rows in table
 * order to write the file.
 */
#include "config/Settings.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <strings.h>
#include <sys/stat.h>
#include <type_traits>

#include "base/Exception.h"

namespace {

using Kind = Default::Kind;

constexpr Default on{.kind = Kind::Flag, .flag = true};
constexpr Default off{.kind = Kind::Flag, .flag = false};
constexpr Default number(int32_t n) { return {.kind = Kind::Number, .number = n}; }
constexpr Default text(const char* t) { return {.kind = Kind::Text, .text = t}; }
// The variable is looked up when makeDefault runs, not when the row is built; the fallback travels
// in `text`.
constexpr Default environment(const char* variable, const char* fallback) {
    return {.kind = Kind::Environment, .text = fallback, .variable = variable};
}
// Only the program's name is stored. makeDefault looks for an installed tool under BINDIR and for
// an internal one under TOOLSDIR, and only the first kind is searched for elsewhere.
constexpr Default installed(const char* program) { return {.kind = Kind::InstalledTool, .text = program}; }
constexpr Default internal(const char* program) { return {.kind = Kind::InternalTool, .text = program}; }
constexpr Default inConfigDir(const char* name) { return {.kind = Kind::InConfigDir, .text = name}; }
constexpr Default linux26{.kind = Kind::Linux26};

// The value type follows from the kind of default, so a row cannot state the two differently. It
// must agree with the class makeDefault creates for the same kind: number(2) is Integer here and
// an Integer object there. Paths, tools and environment values all fall under String.
constexpr ValueType typeOf(const Default& def) {
    switch (def.kind) {
    case Kind::Flag:
    case Kind::Linux26:
        return ValueType::Boolean;
    case Kind::Number:
        return ValueType::Integer;
    default:
        return ValueType::String;
    }
}

// A registered key; a key in a section is written from its active value
// unless told otherwise.
constexpr Setting key(const char* name, Default def, Section section = Section::None,
                      Written written = Written::Value) {
    // Without a section the row is marked No whatever the caller passed, since toText has no
    // heading to put it under.
    return {.name = name,
            .handling = Handling::Key,
            .type = typeOf(def),
            .def = def,
            .section = section,
            .written = section == Section::None ? Written::No : written};
}
// A key whose value Config keeps a copy of.
constexpr Setting copiedKey(const char* name, Default def, ConfigField field, Section section = Section::None) {
    // The value then lives twice, in the key and in the Config member. Because the field is set,
    // toText writes the member and not the key's active value, so the member must be up to date
    // before the text is made.
    Setting s = key(name, def, section);
    s.field = field;
    s.copy = true;
    return s;
}
// Such a row has no default of its own. With Handling::Direct the type of the member picks the
// parser in setDirect: a bool goes through parseBoolean, a number through wholeNumber, and a
// string is taken as it stands.
constexpr Setting direct(const char* name, ConfigField field, Section section,
                         Handling handling = Handling::Direct, Written written = Written::Value) {
    return {.name = name, .handling = handling, .section = section, .written = written, .field = field};
}
// In setDirect `level` counts only for RaiseLogLevel and `message` only for Rejected, where it
// becomes the text of the exception.
constexpr Setting obsolete(const char* name, Handling handling, int32_t level = 0, const char* message = nullptr) {
    return {.name = name, .handling = handling, .level = level, .message = message};
}

// A number setting limited to [minimum, maximum].
constexpr Setting within(Setting s, int32_t minimum, int32_t maximum = std::numeric_limits<int32_t>::max()) {
    // Works on a copy, so it can wrap the result of any helper above. Both bounds are inclusive,
    // and leaving out the maximum means no upper limit. The row's default is not compared with
    // them here, so choose it inside the range.
    s.minimum = minimum;
    s.maximum = maximum;
    return s;
}

using S = Section;
using W = Written;

// The order matters: toText prints a heading whenever the section differs from that of the last
// row written, so rows of one section must stay together or its heading appears twice. Names must
// be unique even without regard to case, because findSetting stops at the first match.
constexpr Setting table[] = {
    // 1. Features
    key("audioCDSupport", on, S::Features),
    key("cdrdao", off, S::Features),
    key("copySupport", on, S::Features),
    direct("imageOnTheFly", &Config::imageOnTheFly, S::Features),
    direct("laser", &Config::laser, S::Features),
    key("MP3decoding", off, S::Features),
    key(ConfigKey::simulation, off, S::Features),
    // Written from the flag in effect, which the mkisofs test decides.
    [] {
        // Only the field is added, so a line in the file still goes to the key while toText reads
        // the member.
        Setting s = key(ConfigKey::useUTF8, off, S::Features);
        s.field = &Config::useUTF8;
        return s;
    }(),
    key("verify", number(2), S::Features),

    // 2. Server
    direct("group", &Config::group, S::Server, Handling::ServerGroup, W::FileFormOnly),
    direct("user", &Config::user, S::Server, Handling::ServerUser, W::FileFormOnly),
    within(key("portNo", number(12411), S::Server), 1, 65535),
    direct("statusPortNo", &Config::statusPortNo, S::Server),
    within(key("maxOpenConnections", number(10), S::Server), 1),

    // 3. Directories
    key("exportDir", environment("EXPORTDIR", "/var/Kilnserver/export"), S::Directories),
    key(ConfigKey::logDir, environment("LOGDIR", "/var/log/Kilnserver"), S::Directories),
    key("projectsDir", environment("PROJECTSDIR", "/var/Kilnserver/projects"), S::Directories),
    key("spoolDir", environment("SPOOLDIR", "/var/spool/Kilnserver"), S::Directories),

    // 4. Cache
    within(copiedKey(ConfigKey::maxMBytesInSpoolDir, number(4000), &Config::maxMBytesInSpoolDir, S::Cache), 1),
    within(copiedKey(ConfigKey::maxMBytesPerSession, number(800), &Config::maxMBytesPerSession, S::Cache), 1),
    [] {
        // "maxOpenSessions=auto" is replaced by "3" in Config::set before the range check, so the
        // number parser does not see the word. The text repeats the default; change both if auto
        // is to go on meaning the default.
        Setting s = within(key("maxOpenSessions", number(3), S::Cache), 1);
        s.autoMeans = "3";
        return s;
    }(),
    within(copiedKey(ConfigKey::reservedMBytes, number(100), &Config::reservedMBytes, S::Cache), 0),

    // 5. CD-ROM(s) and CD-writer(s)
    key("defaultSpeed", number(8), S::Drives),
    // The writers decide the highest speed; a file line is accepted without effect.
    direct("maxSpeed", &Config::maxSpeed, S::Drives, Handling::Ignored),
    key("useBurnFree", on, S::Drives),

    // 6. Programs: the program that is actually run.
    key("cdrdaoPath", installed("cdrdao"), S::Programs, W::ChosenTool),
    key("cdrecordPath", installed("cdrecord"), S::Programs, W::ChosenTool),
    key("dvd+rw-formatPath", installed("dvd+rw-format"), S::Programs, W::ChosenToolIfDVD),
    key("dvd+rw-mediainfoPath", installed("dvd+rw-mediainfo"), S::Programs, W::ChosenToolIfDVD),
    key("growisofsPath", installed("growisofs"), S::Programs, W::ChosenToolIfDVD),
    key("mkisofsPath", installed("mkisofs"), S::Programs, W::ChosenTool),
    key("mpg123Path", installed("mpg123"), S::Programs),
    key("ogg123Path", installed("ogg123"), S::Programs),
    key("readcdPath", installed("readcd"), S::Programs, W::ChosenTool),
    key("soxPath", installed("sox"), S::Programs),

    // 7. Options
    key("anonymousUse", on, S::Options),
    key("cdrecordArgs", text(""), S::Options),
    copiedKey(ConfigKey::debug, text(""), &Config::debug, S::Options),
    key("defaultFilesDir", inConfigDir("default_files"), S::Options),
    key("ejectOnDone", on, S::Options),
    key("ejectOnReservation", on, S::Options),
    direct("eMailOnError", &Config::eMailOnError, S::Options),
    copiedKey(ConfigKey::logLevel, number(1), &Config::logLevel, S::Options),
    key("logoURL", text("http://@SERVER@:@PORT@/penguin.png"), S::Options),
    within(direct("maxCopies", &Config::maxCopies, S::Options), 1),
    key("mkisofsArgs", text("-disable-deep-relocation"), S::Options),
    direct("organization", &Config::organization, S::Options),
    direct("removeSessions", &Config::removeSessions, S::Options),
    key("showUsers", on, S::Options),
    direct("waitForCD", &Config::waitForCD, S::Options),

    // Keys the writer leaves out (still read and edited).
    key("askForProjectInfo", off),
    key("ATAPIRawDeviceSupport", linux26),
    key("binDir", environment("BINDIR", "/usr/bin")),
    key("burnProof", off),
    key("cdrdaoArgs", text("--source-driver generic-mmc-raw --driver generic-mmc")),
    key("cdrdaoInternalPath", internal("cdrdao")),
    key("cdrdaoSimulationPath", installed("cdrdao-dummy")),
    key("cdrecordInternalPath", internal("cdrecord")),
    key("cdrecordSimulationPath", installed("cdrecord-dummy")),
    key("cdrecordWantsTAO", off),
    key("CSSFile", text("/default.css")),
    key("defaultSpeedAudio", number(4)),
    key("defaultSpeedCD-RW", number(4)),
    key("devices", text("auto")),
    key("dvd+rw-formatSimulationPath", installed("dvd+rw-format-dummy")),
    key(ConfigKey::DVDSupport, on),
    key("exportArchive", on),
    key("feature.calculateMD5", number(2)),
    key("FlintdeskDir", text("Flintdesk")),
    key("gracetime", number(9)),
    // Seconds a silent peer waits before it counts as a command client and
    // is greeted; it outlasts the connections browsers open ahead of need
    // (Chromium takes one up to a minute old) with a minute to spare.
    within(key("greetingDelay", number(120)), 1, 3600),
    key("growisofsSimulationPath", installed("growisofs-dummy")),
    within(key("historyLength", number(10)), 0),
    // Seconds for a web request's whole header, and for each piece of a body.
    within(key("httpBodyTimeout", number(30)), 1, 3600),
    key("httpDir", environment("HTTPDIR", "/var/Kilnserver/http")),
    within(key("httpHeaderTimeout", number(20)), 1, 3600),
    within(key("idleTimeout", number(900)), 0),
    within(key("loginFailureDelay", number(1000)), 0, 60000),
    key("managedAccounts", off),
    within(key("maxClientsPerIP", number(5)), 0),
    within(key("maxConnectionsPerIP", number(20)), 0),
    within(key("maxLoginFailures", number(5)), 1),
    key("mkisofsInternalPath", internal("mkisofs")),
    key("mpg123Args", text("-q -r 44100 -s --stereo -")),
    key("oggDecoding", off),
    key("outOfServiceFailures", number(3)),
    key("overburnSupport", off),
    key("overburnSupportArgs", text("-dao -overburn")),
    key("PAM", off),
    key("PAMSystemAccounts", off),
    key("password", text("")),
    key("projectHomeURL", text("")),
    key("readcdInternalPath", internal("readcd")),
    key("rootGatePath", installed("RodeviviRedi")),
    key("saveImageAs", on),
    key("setSchedulerPath", installed("setScheduler")),
    copiedKey(ConfigKey::supportForm, on, &Config::supportForm),
    key("transferLimitMB", number(5000)),
    key("tryPatchedCdrecord", off),
    key("verifyPath", installed("Kilnverify")),
    key("verifySimulationPath", installed("Kilnverify-dummy")),
    key("writeProtection", on),

    // A plain setting the writer leaves out, and the obsolete names.
    obsolete("homeDir", Handling::HomeDir),
    obsolete("maxVerifySpeed", Handling::Ignored),
    obsolete("logRequests", Handling::RaiseLogLevel, 3),
    obsolete("logVerbose", Handling::RaiseLogLevel, 4),
    obsolete("logSubProcess", Handling::RaiseLogLevel, 5),
    obsolete("imageFile", Handling::Rejected, 0, "now internal, remove line"),
    obsolete("maxStoreMBs", Handling::Rejected, 0, ": use maxMBytesInSpoolDir (see Kilnserver/config.eg)"),
    obsolete("cdrecordDevArg", Handling::ObsoleteWriterLine),
    obsolete("CDwriter", Handling::ObsoleteWriterLine),
    obsolete("CDwriters", Handling::ObsoleteWriterLine),
    obsolete("CDROM", Handling::CdromsLine),
    obsolete("CDROMs", Handling::CdromsLine),
};

// Looks at the start of the first line only: "Linux version 2.6.32" matches, "Linux version 5.10"
// does not. A file that cannot be opened or read counts as no match.
bool procVersionIsLinux26() {
    FILE* file = std::fopen("/proc/version", "r");
    if (file == nullptr) return false;
    char line[256] = {};
    bool result = std::fgets(line, sizeof line, file) != nullptr &&
                  std::string_view(line).starts_with("Linux version 2.6.");
    // The result is kept in a local so that the file is closed whichever way the test went.
    std::fclose(file);
    return result;
}

}  // namespace

// The leading "#" makes splitConfigLine treat the heading as a comment when the written file is
// read back; it must stay in column 1.
const char* sectionTitle(Section section) {
    switch (section) {
    case Section::Features: return "# 1. Features";
    case Section::Server: return "# 2. Server";
    case Section::Directories: return "# 3. Directories";
    case Section::Cache: return "# 4. Cache";
    case Section::Drives: return "# 5. CD-ROM(s) and CD-writer(s)";
    case Section::Programs: return "# 6. Programs";
    case Section::Options: return "# 7. Options";
    // With no default case, a compiler that checks enum switches can point out a section added
    // without a title.
    case Section::None: break;
    }
    return "";
}

// The table has static storage, so this view and the pointers from findSetting stay valid while
// the program runs.
std::span<const Setting> settings() { return table; }

// A linear search without regard to case, so "portno" finds "portNo". Null is an ordinary answer:
// Config::set still tries the registered keys and the device keys before it reports an unknown
// symbol.
const Setting* findSetting(std::string_view name) {
    for (const Setting& s : table) {
        if (equalsIgnoreCase(s.name, name)) return &s;
    }
    return nullptr;
}

// Returns quietly when the value is allowed and throws otherwise. For portNo, limited to 1 to
// 65535, "65535" passes and "70000" throws.
void checkSettingRange(std::string_view name, std::string_view text) {
    const Setting* setting = findSetting(name);
    // An unknown name, or a row with both bounds at the int32_t extremes, is let through before
    // the text is parsed, so string settings can be passed in as well.
    if (setting == nullptr || (setting->minimum == std::numeric_limits<int32_t>::min() &&
                               setting->maximum == std::numeric_limits<int32_t>::max()))
        return;
    int32_t value = parseInteger(text);
    if (value >= setting->minimum && value <= setting->maximum) return;
    // An open upper end gets its own wording, so that maxCopies=0 reports "must be at least 1" and
    // not a range ending in 2147483647.
    if (setting->maximum == std::numeric_limits<int32_t>::max())
        throw Exception("must be at least " + std::to_string(setting->minimum));
    throw Exception("must be between " + std::to_string(setting->minimum) + " and " + std::to_string(setting->maximum));
}

// Adds a slash only where the directory does not end in one: "/etc/" and "password" give
// "/etc/password". An empty directory gives a path from the root, "/password".
std::string joinPath(const std::string& directory, const std::string& name) {
    bool slash = !directory.empty() && directory.back() == '/';
    return removeTrailingSlashes(directory + (slash ? "" : "/") + name);
}

// A variable that is set but empty counts as set and gives an empty string; the fallback serves
// only an unset one. The value is copied at once because a later setenv, such as the one for HOME
// in setDirect, may invalidate what getenv returned.
std::string envOrDefault(const char* variable, const std::string& fallback) {
    const char* value = std::getenv(variable);
    return value != nullptr ? std::string(value) : fallback;
}

// For BINDIR the configured directory comes first, then /usr/bin, then /usr/local/bin. With
// BINDIR=/opt/bin and "sox" that means /opt/bin/sox, /usr/bin/sox and /usr/local/bin/sox, and the
// first that exists wins.
std::string defaultToolPath(const char* variable, const std::string& directory, const std::string& program,
                            const std::function<bool(const std::string&)>& exists) {
    // Calling an empty std::function would throw, so pathExists stands in for it. The conditional
    // yields a temporary, which the const reference keeps alive to the end of the function.
    const auto& found = exists ? exists : std::function<bool(const std::string&)>(pathExists);
    std::string path = joinPath(envOrDefault(variable, directory), program);
    // The string_view makes this a comparison of characters; two bare pointers would compare
    // addresses. With any other variable the path is returned without a look at the disk.
    if (std::string_view(variable) != "BINDIR" || found(path)) return path;
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
        std::string candidate = std::string(dir) + "/" + program;
        if (found(candidate)) return candidate;
    }
    // When nothing was found the configured path is still returned, so the setting names the
    // expected place and is not left empty.
    return path;
}

// Reads the environment, the disk and /proc/version anew on each call, so the same row can give
// another result later. The caller owns the object. configDir matters only for InConfigDir, where
// "/etc/kiln" and "default_files" give "/etc/kiln/default_files".
std::unique_ptr<Object> makeDefault(const Setting& setting, const std::string& configDir) {
    const Default& def = setting.def;
    switch (def.kind) {
    case Kind::Flag: return std::make_unique<Boolean>(def.flag);
    case Kind::Linux26: return std::make_unique<Boolean>(procVersionIsLinux26());
    case Kind::Number: return std::make_unique<Integer>(def.number);
    case Kind::Text: return std::make_unique<String>(def.text);
    case Kind::Environment: return std::make_unique<String>(envOrDefault(def.variable, def.text));
    case Kind::InstalledTool:
        return std::make_unique<String>(defaultToolPath("BINDIR", "/usr/bin", def.text));
    case Kind::InternalTool:
        return std::make_unique<String>(defaultToolPath("TOOLSDIR", "/var/Kilnserver/bin", def.text));
    case Kind::InConfigDir:
        return std::make_unique<String>(joinPath(configDir, def.text));
    }
    // Reached only by a kind without a case above; an empty String keeps the result from being
    // null.
    return std::make_unique<String>("");
}

// Gives the member's value in the form the file uses. toText handles rows without a field before
// it calls this, so there nullopt means an optional member that is not set, and the line is
// written commented out.
std::optional<std::string> fieldText(const Config& config, const ConfigField& field) {
    // The lambda names its return type because its branches return different types, while
    // std::visit needs the same one for every alternative.
    return std::visit(
        [&config](auto member) -> std::optional<std::string> {
            using M = decltype(member);
            if constexpr (std::is_same_v<M, std::monostate>) {
                return std::nullopt;
            } else {
                // This must stay inside the else branch: monostate is no member pointer, and the
                // line would not compile for it.
                const auto& value = config.*member;
                using V = std::decay_t<decltype(value)>;
                // The bool branch has to come before the last one, as to_string would promote a
                // bool to int and write 1 or 0.
                if constexpr (std::is_same_v<V, std::string>) return value;
                else if constexpr (std::is_same_v<V, std::optional<std::string>>) return value;
                else if constexpr (std::is_same_v<V, bool>) return std::string(value ? "on" : "off");
                else return std::to_string(value);
            }
        },
        field);
}
