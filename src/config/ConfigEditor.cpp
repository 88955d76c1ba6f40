// The configuration as the web editor sees it: the settings page, the
// in-place rewrite of the configuration file, the editor's form and the
// writer speed choices.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/Exception.h"
#include "base/Fd.h"
#include "base/WriteAll.h"
#include "config/Config.h"
#include "config/HtmlText.h"
#include "config/Settings.h"

namespace {

constexpr const char* writerMedia[] = {"CD", "CD-R", "CD-RW", "DVD", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW"};
constexpr const char* cellStart = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";

// Whether a file line starting at `start` is a line of `key`: the name
// (any letter case, as the reader compares) followed by "=", a blank, a tab,
// the line end or the end of the text. `prefix` is "#" for a commented-out line.
bool isKeyLine(const std::string& text, size_t start, std::string_view key, std::string_view prefix) {
    if (text.compare(start, prefix.size(), prefix) != 0) return false;
    size_t name = start + prefix.size();
    if (text.size() - name < key.size() || !equalsIgnoreCase(std::string_view(text).substr(name, key.size()), key))
        return false;
    size_t after = name + key.size();
    if (after == text.size()) return true;
    char c = text[after];
    return c == '=' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Start of the first line of `key`, or npos.
size_t findKeyLine(const std::string& text, std::string_view key, std::string_view prefix = {}) {
    for (size_t start = 0; start < text.size();) {
        if (isKeyLine(text, start, key, prefix)) return start;
        size_t end = text.find('\n', start);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::string::npos;
}

size_t lineEnd(const std::string& text, size_t start) {
    size_t end = text.find('\n', start);
    return end == std::string::npos ? text.size() : end;
}

bool sameValue(const Object& a, const Object& b) {
    return ConfigItem::settingText(a) == ConfigItem::settingText(b);
}

// The per-writer speed lines of medium "CD" keep a 0 (the reading speed of a
// copy source); any other speed of 0 is simply left out.
bool dropsZeroSpeed(const std::string& line) { return line.ends_with("=0") && !line.ends_with(".CD=0"); }

std::string redNote(std::string_view text) { return "<font color=\"#FF0000\">" + escapeHtml(text) + "</font>"; }

struct FormField {
    std::string name;
    std::string value;
};

// One "name=value" per line; a name without "=" and a line that begins with
// "=" are dropped.
std::vector<FormField> parseForm(std::string_view form) {
    std::vector<FormField> fields;
    size_t i = 0;
    auto isSpace = [](char c) { return c == '\n' || c == ' ' || c == '\r' || c == '\t'; };
    while (i < form.size()) {
        while (i < form.size() && isSpace(form[i])) ++i;
        if (i >= form.size()) break;
        if (form[i] == '=') {
            size_t end = form.find('\n', i);
            i = end == std::string_view::npos ? form.size() : end;
            continue;
        }
        size_t nameStart = i;
        while (i < form.size() && form[i] != '\n' && form[i] != ' ' && form[i] != '=') ++i;
        std::string name(form.substr(nameStart, i - nameStart));
        while (i < form.size() && form[i] == ' ') ++i;
        if (i < form.size() && form[i] == '=') {
            ++i;
            size_t end = form.find('\n', i);
            if (end == std::string_view::npos) end = form.size();
            std::string value(form.substr(i, end - i));
            if (!value.empty() && value.back() == '\r') value.pop_back();
            fields.push_back({std::move(name), std::move(value)});
            i = end;
        }
    }
    return fields;
}

}  // namespace

std::string Config::toHTML() const {
    return "<html>\n<head><title>Configuration of Kilnserver</title></head><body>\n\n"
           "<h1># Configuration of Kilnserver</h1>\n\n" +
           toText(true) + "</body>\n</html>\n";
}

std::string Config::updatedConfigText(std::string text) const {
    if (!text.empty() && text.back() != '\n') text += '\n';
    for (const ConfigItem& it : items_) {
        // A key of the root file written here as well would be "already set"
        // at the next reading and take the server out of service.
        if (equalsIgnoreCase(it.name, EditorKey::gracetime) || equalsIgnoreCase(it.name, EditorKey::password) ||
            it.fromRootFile)
            continue;
        std::string line = it.lineText();
        bool perWriter = it.name.starts_with(deviceKeyPrefix);
        size_t start = findKeyLine(text, it.name);
        if (start != std::string::npos && perWriter) {
            size_t end = lineEnd(text, start);
            text.erase(start, end < text.size() ? end - start + 1 : end - start);
            if (!dropsZeroSpeed(line)) text += line + "\n";
        } else if (start != std::string::npos) {
            text.replace(start, lineEnd(text, start) - start, line);
        } else if (!sameValue(*it.fileValue, *it.defaultValue) && !(perWriter && dropsZeroSpeed(line))) {
            size_t commented = findKeyLine(text, it.name, "#");
            if (commented != std::string::npos)
                text.replace(commented, lineEnd(text, commented) - commented, line);
            else
                text += line + "\n";
        }
    }
    return text;
}

void Config::updateConfigFile() const {
    std::string text;
    {
        UniqueFd in(retryEintr([&] { return ::open(configFile.c_str(), O_RDONLY | O_CLOEXEC); }));
        if (!in) throw Exception("Cannot open " + configFile);
        char block[4096];
        for (;;) {
            ssize_t n = readRetry(in.get(), block, sizeof block);
            if (n < 0) throw Exception("Cannot open " + configFile);
            if (n == 0) break;
            text.append(block, static_cast<size_t>(n));
        }
    }
    text = updatedConfigText(std::move(text));
    // Rewritten in place (not replaced by a new file), so that its owner,
    // mode and links stay as the administrator made them.
    UniqueFd out(retryEintr([&] { return ::open(configFile.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC); }));
    if (!out || writeAll(out.get(), text) != static_cast<int>(text.size()) || ::close(out.release()) != 0)
        throw Exception("Cannot write " + configFile);
}

void Config::applyEditorForm(std::string_view form) {
    std::optional<std::string> newPassword;
    std::optional<std::string> newPassword2;
    for (const FormField& field : parseForm(form)) {
        if (field.name == EditorKey::newPassword) {
            newPassword = field.value;
            continue;
        }
        if (field.name == EditorKey::newPassword2) {
            newPassword2 = field.value;
            continue;
        }
        int index = indexOf(field.name);
        if (index < 0) continue;
        ConfigItem& it = items_[index];
        try {
            if (it.type() == ValueType::Integer) checkSettingRange(it.name, field.value);
            it.setEditorValue(field.value);
        } catch (const Exception& e) {
            it.editorNote = redNote(e.message());
            throw;
        }
    }

    ConfigItem& passwordItem = item(EditorKey::password);
    std::string typed = ConfigItem::settingText(*passwordItem.editorValue);
    std::string stored = getPassword();
    if (stored == passwordPlaceholder || typed != stored) {
        passwordItem.editorNote = redNote("Invalid password");
        throw Exception("Invalid password");
    }
    if (newPassword || newPassword2) {
        std::string first = newPassword.value_or("");
        std::string second = newPassword2.value_or("");
        if (first != second) {
            passwordItem.editorNote = redNote("Do not match");
            throw Exception("Do not match");
        }
        // Two empty fields are an untouched form, not a request for an
        // empty password (which would open the editor to everyone).
        if (!first.empty()) {
            setPassword(first);
            passwordItem.setEditorValue(first);
        }
    }

    // Root's settings stay root's: the editor cannot change them.
    for (ConfigItem& it : items_) {
        if (&it != &passwordItem && !it.fromRootFile) it.fileFromEditor();
    }
    updateConfigFile();
    setError(95, reloadPendingText, reloadPendingHelp);
}

bool Config::editorPasswordMatches(std::string_view form) const {
    std::string key = item(EditorKey::password).name;
    std::optional<std::string> typed;
    for (const FormField& field : parseForm(form)) {
        int index = indexOf(field.name);
        if (index >= 0 && items_[index].name == key) typed = field.value;
    }
    std::string stored = getPassword();
    return typed && stored != passwordPlaceholder && *typed == stored;
}

RefusedForm Config::refusedForm(std::string_view form) const {
    RefusedForm refused;
    for (const FormField& field : parseForm(form)) {
        int index = indexOf(field.name);
        if (index >= 0) refused.values[items_[index].name] = field.value;
    }
    refused.notes[item(EditorKey::password).name] = redNote("Invalid password");
    return refused;
}

std::vector<int> Config::offeredSpeeds(std::string_view key) {
    int limit = 64;
    if (key.ends_with(".DVD")) limit = 32;
    if (key.find(".DVD-") != std::string_view::npos || key.find(".DVD+") != std::string_view::npos) limit = 16;
    std::vector<int> speeds;
    for (int s : {1, 2, 4, 6, 8, 10, 12}) {
        if (s <= limit) speeds.push_back(s);
    }
    for (int s = 16; s <= limit; s += 4) speeds.push_back(s);
    return speeds;
}

std::string Config::speedSelect(int writer, std::string_view medium) const {
    std::string key = writers.at(static_cast<size_t>(writer)).keyPrefix + "." + std::string(medium);
    int index = indexOf(key);
    if (index < 0) throw Exception(key + " does not exist");
    const ConfigItem& it = items_[index];
    if (!it.editorValue->instanceOf("Integer")) throw Exception("Integer expected");
    int current = dynamic_cast<const Integer&>(*it.editorValue).value();
    std::string out = "<select name=\"" + escapeHtml(key) + "\" size=\"1\"><option value=\"0\">-</option>";
    for (int speed : offeredSpeeds(key)) {
        std::string s = std::to_string(speed);
        out += "<option";
        if (speed == current) out += " selected";
        out += " value=\"" + s + "\">" + s + "x</option>";
    }
    out += "</select>\n";
    return out;
}

std::string Config::writerRows() const {
    std::string rows;
    for (int n = 0; n < writerCount && n < maxWriters; ++n) {
        auto cell = [](const std::string& content) { return cellStart + content + "</td>"; };
        rows += "<tr>";
        rows += cell(std::to_string(n + 1));
        rows += cell(escapeHtml(writers[n].description));
        for (const char* medium : writerMedia) rows += cell(speedSelect(n, medium));
        rows += "</tr>";
    }
    return rows;
}
