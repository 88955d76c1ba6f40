// The configuration as text: the default configuration file and the
// companion files written on the first start.
#include <fcntl.h>
#include <unistd.h>

#include "base/Exception.h"
#include "base/Fd.h"
#include "base/WriteAll.h"
#include "config/Config.h"
#include "config/HtmlText.h"
#include "config/Settings.h"
#include "config/ToolPath.h"

namespace {

// Shown, commented out, while no address for error mails is set.
constexpr const char* eMailPlaceholder = "root@localhost";

// Creates or truncates `path` with `mode` and writes `text`; a file that
// could not be written completely is removed again, so that the next start
// writes it anew.
void writeNewFile(const std::string& path, mode_t mode, std::string_view text, const std::string& failure,
                  uid_t owner, gid_t group, bool giveAway) {
    UniqueFd fd(retryEintr([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode); }));
    if (!fd) throw Exception(failure + path);
    bool written = writeAll(fd.get(), text) == static_cast<int>(text.size());
    if (giveAway) (void)::fchown(fd.get(), owner, group);  // fails harmlessly when not run by root
    written = ::close(fd.release()) == 0 && written;
    if (!written) {
        ::unlink(path.c_str());
        throw Exception(failure + path);
    }
}

}  // namespace

std::string Config::toText(bool html) const {
    std::string out;
    Section section = Section::None;
    bool dvdSupport = getActiveBoolean(ConfigKey::DVDSupport);
    for (const Setting& setting : settings()) {
        if (setting.section == Section::None || setting.written == Written::No) continue;
        if (setting.written == Written::FileFormOnly && html) continue;
        if (setting.written == Written::ChosenToolIfDVD && !dvdSupport) continue;

        std::string name = setting.name;
        std::string value;
        switch (setting.written) {
        case Written::ChosenTool:
        case Written::ChosenToolIfDVD:
            // The program that is actually run, without the "Path" ending.
            value = getToolPath(*this, std::string_view(name).substr(0, name.size() - 4));
            break;
        default:
            if (std::holds_alternative<std::monostate>(setting.field)) {
                value = ConfigItem::settingText(*item(name).activeValue);
            } else if (auto text = fieldText(*this, setting.field)) {
                value = *text;
            } else {
                name = "#" + name;
                value = eMailPlaceholder;
            }
            break;
        }

        if (setting.section != section) {
            section = setting.section;
            out += html ? std::string("<h2>") + sectionTitle(section) + "</h2>\n"
                        : std::string("\n") + sectionTitle(section) + "\n\n";
        }
        out += html ? name + " = " + escapeHtml(value) + "<br>\n" : name + "=" + value + "\n";
    }
    return out;
}

void Config::writeConfigFile() const {
    std::string text = "# Configuration of Kilnserver\n# See config.html for details\n\n" + toText(false);
    writeNewFile(configFile, 0644, text, "Cannot create configFile ", uid, gid, true);
}

void Config::writeDefaultGreeting() const {
    std::string text = "Welcome to Kilnserver.\n\nThis is the contents of " + greetingFile + ".\n";
    writeNewFile(greetingFile, 0644, text, "Cannot create ", uid, gid, false);
}

void Config::writeDefaultWaitForCD() const {
    std::string text =
        "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes minutes.\n"
        "Please insert a CD-R(W) and wait until it is ejected!\n"
        "\n"
        "This is the contents of " + waitForCDFile + ".\n";
    writeNewFile(waitForCDFile, 0644, text, "Cannot create ", uid, gid, false);
}
