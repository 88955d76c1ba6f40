/*
 * Turns the text of a page file into the HTML to be sent by replacing its markers step by step.
 * readLocalized() picks the language variant of a file, the apply functions and the boxes fill in
 * settings, form controls, errors, listings and the page frame, and translate() swaps i18n texts
 * for dictionary entries. The order matters: applyFrameMarkers() calls translate() near its end,
 * so whatever inserts i18n tags, such as applyEditorMarkers() and applyDirectoryListing(), has to
 * run before it. Parsed dictionaries are shared between threads behind the mutex in
 * loadDictionary().
 */
#include "web/Templates.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "base/StringBuffer.h"
#include "base/TimeFormat.h"
#include "config/Config.h"
#include "config/HtmlText.h"
#include "config/Settings.h"
#include "recording/WriterDiscovery.h"
#include "web/FileCache.h"
#include "web/HTTPResponse.h"
#include "web/HTTPServer.h"
#include "web/LocalDates.h"

namespace {

constexpr const char* authorName = "The Kilnserver developers";
// A logo address built from the request's Host header breaks behind a proxy
// or https; the same address relative to the page does not.
constexpr std::string_view hostPrefix = "http://@SERVER@:@PORT@";

// Longest distance between the two signs of a marker, so a key name has at most 22 characters;
// farther apart, the first sign is taken as plain text.
constexpr size_t maxKeyNameDistance = 23;
// Counted from the start of the HTML comment to its closing part, the five opening characters
// included: names of up to 34 characters are looked at, longer comments are left alone.
constexpr size_t maxControlNameDistance = 40;
constexpr int maxTranslations = 1000;
constexpr size_t maxListedEntries = 400;

// Gives the directory to open for a file: "/srv/www/toc.html" yields "/srv/www", "/toc.html"
// yields "/" and not an empty name, and a bare "toc.html" yields ".".
std::string directoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// A parsed dictionary: key -> value, with the file's modification time so
// that a changed file is parsed again.
// A page's markers replaced in one pass: the text between them is copied
// once into the new page rather than moved along at every marker.
class PageRewrite {
public:
    // Keeps a reference, so the page must neither change nor go away until finish(). Searches can
    // therefore go on using positions in the old text while the new one grows.
    explicit PageRewrite(const std::string& page) : page_(page) {}
    // Puts `value` in place of page[start, end); markers come in page order.
    void replace(size_t start, size_t end, std::string_view value) {
        if (!changed_) result_.reserve(page_.size());
        changed_ = true;
        result_.append(page_, copied_, start - copied_);
        result_ += value;
        copied_ = end;
    }
    // Without a replacement the page is left as it is. Otherwise the rest behind the last marker
    // has to be appended before the assignment, since callers pass the very string that page_
    // refers to.
    void finish(std::string& page) {
        if (!changed_) return;
        result_.append(page_, copied_);
        page = std::move(result_);
    }

private:
    const std::string& page_;
    std::string result_;
    size_t copied_ = 0;
    bool changed_ = false;
};

// `source` is kept for two reasons: loadDictionary() compares it with the cached text to notice a
// changed file, and holding it keeps its address from being reused by a later text. The
// transparent std::less allows lookups by string_view without building a string.
struct Dictionary {
    std::shared_ptr<const std::string> source;
    std::map<std::string, std::string, std::less<>> entries;
};

std::string trimLeft(std::string_view text) {
    size_t start = text.find_first_not_of(" \t");
    return start == std::string_view::npos ? std::string() : std::string(text.substr(start));
}

// Entries are lines of the form key = value. Lines without an equals sign, with nothing before it
// or starting with # are skipped. A value ending in a backslash goes on in the next line, whose
// leading blanks are dropped: "a \" followed by "   b" gives "a b".
std::shared_ptr<const Dictionary> parseDictionary(std::shared_ptr<const std::string> source) {
    auto dictionary = std::make_shared<Dictionary>();
    std::string_view text = *source;
    size_t pos = 0;
    auto nextLine = [&](std::string& line) {
        if (pos >= text.size()) return false;
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        line.assign(text.substr(pos, end - pos));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pos = end + 1;
        return true;
    };
    std::string line;
    while (nextLine(line)) {
        size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0 || line[0] == '#') continue;
        std::string key = line.substr(0, equals);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        std::string value = trimLeft(std::string_view(line).substr(equals + 1));
        std::string more;
        // nextLine() comes last in the condition, so a further line is consumed only after a
        // backslash, and a backslash on the file's last line stays in the value.
        while (!value.empty() && value.back() == '\\' && nextLine(more)) {
            value.pop_back();
            value += trimLeft(more);
        }
        // The first line of a key decides, as a search from the top would.
        dictionary->entries.emplace(std::move(key), std::move(value));
    }
    dictionary->source = std::move(source);
    return dictionary;
}

// Null when the file does not exist. The result is shared, so a page being translated keeps its
// dictionary even if another thread puts a newer one into the slot.
std::shared_ptr<const Dictionary> loadDictionary(const std::string& root, const std::string& path) {
    static std::mutex mutex;  // guards parsed
    static std::map<std::string, std::shared_ptr<const Dictionary>> parsed;
    CachedFile file = FileCache::instance().read(root, path);
    if (!file.exists()) return nullptr;
    std::lock_guard<std::mutex> guard(mutex);
    auto& slot = parsed[path];
    // Compares the pointers, not the texts: this is cheap, and a new text object from the cache is
    // enough to parse again.
    if (!slot || slot->source != file.text) slot = parseDictionary(file.text);
    return slot;
}

// The editor value of a key, or what a refused form held for it.
std::string editorText(const ConfigItem& item, const RefusedForm* refused) {
    if (refused) {
        auto typed = refused->values.find(item.name);
        if (typed != refused->values.end()) return typed->second;
    }
    // The value's own text: a flag is "true" or "false" here (the file says
    // "on" or "off"; both read back alike).
    return item.editorValue->toString()->str();
}

std::string keyValueText(const ConfigItem& item, const PageContext& context) {
    // No page carries the editor password, not even the answer to the form
    // that held it: the page source and caches would show it in the clear.
    if (equalsIgnoreCase(item.name, EditorKey::password)) return {};
    // "@" as a character reference: the page's own markers (such as
    // "@SERVER@" in logoURL) must reach the form as they are stored.
    std::string value = escapeHtml(editorText(item, context.refused));
    // After escapeHtml(), which would otherwise turn the ampersand of the reference into plain
    // text.
    HTTPServer::replace(value, "@", "&#64;");
    return value;
}

// The option whose number equals `current` is preselected, so "2" picks Option (on). Any other
// text selects none, and the browser then shows the first. The labels still hold i18n tags and
// depend on a later translate().
std::string selectElement(const std::string& key, const std::string& current) {
    static const char* const labels[4] = {"<i18n>Never</i18n>", "<i18n>Option</i18n> (<i18n>off</i18n>)",
                                          "<i18n>Option</i18n> (<i18n>on</i18n>)", "<i18n>Always</i18n>"};
    std::string out = "<select name=\"" + key + "\" size=\"1\">\n";
    for (int i = 0; i < 4; ++i) {
        out += "\t<option ";
        if (std::to_string(i) == current) out += "selected ";
        out += "value=\"" + std::to_string(i) + "\">" + labels[i] + "</option>\n";
    }
    out += "</select>";
    return out;
}

// A browser sends nothing for an unticked box. The hidden field of the same name makes sure that
// "off" arrives then; a ticked box sends "off" and after it "on".
std::string checkBox(const std::string& key, bool checked) {
    std::string out = "<input type=\"hidden\" name=\"" + key + "\" value=\"off\">";
    out += "<input type=\"checkbox\" name=\"" + key + "\" value=\"on\"";
    if (checked) out += " checked=\"checked\"";
    out += "> " + key;
    return out;
}

// A file name as a relative link: characters that would end the attribute or
// change the link's meaning are percent-encoded.
std::string linkTarget(std::string_view name) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes above 127 give valid indexes into `hex`. "a b%" becomes "a%20b%25";
    // a slash stays, which the listing needs for directories.
    for (unsigned char c : name) {
        if (c <= 32 || c >= 127 || c == '"' || c == '%' || c == '#' || c == '?' || c == '<' || c == '>' ||
            c == '&' || c == '\'') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// An editor note ("<font ...>Invalid password</font>") with the editor's own
// texts as dictionary keys; any other text stays as it is.
std::string noteHtml(const std::string& note) {
    static constexpr std::string_view open = "<font color=\"#FF0000\">", close = "</font>";
    if (!note.starts_with(open) || !note.ends_with(close)) return note;
    std::string text = note.substr(open.size(), note.size() - open.size() - close.size());
    static const char* const whole[] = {"Invalid password", "Do not match", "Integer expected", "unknown symbol"};
    for (const char* key : whole) {
        if (text == key) return std::string(open) + "<i18n>" + key + "</i18n>" + std::string(close);
    }
    // "invalid integer &lt;12x&gt;" (the value is escaped already)
    static constexpr std::string_view integer = "invalid integer";
    if (text.starts_with(integer) && (text.size() == integer.size() || text[integer.size()] == ' '))
        return std::string(open) + "<i18n>invalid integer</i18n>" + text.substr(integer.size()) + std::string(close);
    // "must be at least 1", "must be between 1 and 65535"
    static constexpr std::string_view least = "must be at least ", between = "must be between ";
    if (text.starts_with(least))
        return std::string(open) + "<i18n>must be at least</i18n> " + text.substr(least.size()) + std::string(close);
    // In "must be between 1 and 65535" the prefix has 16 characters and " and " starts at 17, so
    // the first number is "1" and the text from 17 + 5 is "65535". The numbers stay outside the
    // tags, so one pair of dictionary keys serves every range.
    size_t and_ = text.find(" and ");
    if (text.starts_with(between) && and_ != std::string::npos)
        return std::string(open) + "<i18n>must be between</i18n> " +
               text.substr(between.size(), and_ - between.size()) + " <i18n>and</i18n> " + text.substr(and_ + 5) +
               std::string(close);
    return note;
}

}  // namespace

// The support page is an editor page too: it shows the support settings.
bool PageContext::editorPage() const {
    return path.starts_with("/config/") || path == "/support.html" || supportFormFailed;
}

// Puts the locale before the extension: "index.html" with "de" gives "index_de.html", and
// "messages" gives "messages_de". A dot in a directory name is no extension, so "/a.b/head" gives
// "/a.b/head_de".
std::string variantName(const std::string& file, std::string_view locale) {
    size_t slash = file.rfind('/');
    size_t dot = file.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return file + "_" + std::string(locale);
    return file.substr(0, dot) + "_" + std::string(locale) + file.substr(dot);
}

// Tries the locales in order of preference and takes the first variant that can be read. `file`
// itself counts as the English text: it is used when the turn comes to "en", before any later
// locale, and as the last resort after all of them. `found` is set only when a file was read.
LocalizedText readLocalized(const std::string& root, const std::string& file, const std::vector<std::string>& locales) {
    LocalizedText result;
    auto take = [&](const std::string& path, bool variant) {
        CachedFile cached = FileCache::instance().read(root, path);
        if (!cached.exists()) return false;
        result.text = *cached.text;
        result.modified = cached.modified;
        result.found = true;
        result.variant = variant;
        return true;
    };
    bool exists = FileCache::existsBelow(root, file);
    // A request for "page_en.html" without such a file means the original: with the "_en" cut out
    // of the name it is "page.html". translationBox() builds links of this kind.
    if (!exists) {
        size_t slash = file.rfind('/');
        size_t dot = file.rfind('.');
        bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
        if (hasExtension && dot >= 3 && file[dot - 3] == '_' && (slash == std::string::npos || dot - 3 > slash)) {
            size_t en = file.rfind("_en.");
            if (en != std::string::npos && en == dot - 3) {
                take(file.substr(0, en) + file.substr(dot), false);
                return result;
            }
        }
    }
    for (const std::string& locale : locales) {
        if (take(variantName(file, locale), true)) return result;
        if (locale == "en" && exists) {
            take(file, false);
            return result;
        }
    }
    take(file, false);
    return result;
}

// Ordered by precedence for translate(). An English locale ends the search, since the keys are
// English already and the dictionary of a less preferred language must not win over them. The
// plain "messages" file, if there is one, comes last in every case.
std::vector<std::string> dictionaryFiles(const std::vector<std::string>& locales, const std::string& httpDir) {
    std::vector<std::string> files;
    for (const std::string& locale : locales) {
        std::string path = joinPath(httpDir, "messages_" + locale);
        if (pathExists(path)) files.push_back(path);
        if (locale.starts_with("en")) break;
    }
    std::string fallback = joinPath(httpDir, "messages");
    if (pathExists(fallback)) files.push_back(fallback);
    return files;
}

// Replaces a tagged text by the entry of the first dictionary that knows it, or by the text
// itself, so an untranslated page still reads in its own words. Inserted values are not scanned
// again. After maxTranslations texts the rest of the page keeps its tags.
void translate(std::string& page, const std::vector<std::string>& locales, const std::string& httpDir) {
    std::vector<std::shared_ptr<const Dictionary>> dictionaries;
    for (const std::string& path : dictionaryFiles(locales, httpDir)) {
        if (auto dictionary = loadDictionary(httpDir, path)) dictionaries.push_back(std::move(dictionary));
    }
    static constexpr std::string_view open = "<i18n>";
    static constexpr std::string_view close = "</i18n>";
    PageRewrite rewrite(page);
    size_t position = 0;
    for (int round = 0; round < maxTranslations; ++round) {
        size_t start = page.find(open, position);
        if (start == std::string::npos) break;
        size_t keyStart = start + open.size();
        size_t end = page.find(close, keyStart);
        if (end == std::string::npos) {
            // An unclosed text loses its opening tag and stays as it is.
            rewrite.replace(start, keyStart, "");
            break;
        }
        std::string_view key = std::string_view(page).substr(keyStart, end - keyStart);
        std::string_view value = key;
        for (const auto& dictionary : dictionaries) {
            auto found = dictionary->entries.find(key);
            if (found == dictionary->entries.end()) continue;
            value = found->second;
            break;
        }
        position = end + close.size();
        rewrite.replace(start, position, value);
    }
    rewrite.finish(page);
}

void applyKeyValues(std::string& page, const PageContext& context, const Config& config) {
    PageRewrite rewrite(page);
    size_t position = 0;
    for (;;) {
        size_t first = page.find('@', position);
        if (first == std::string::npos) break;
        size_t second = page.find('@', first + 1);
        if (second == std::string::npos) break;
        if (second - first > maxKeyNameDistance) {
            position = second;
            continue;
        }
        std::string name = page.substr(first + 1, second - first - 1);
        int index = config.indexOf(name);
        if (index < 0) {
            if (Log::traceEnabled("HTTPServer::serve"))
                Log::trace("HTTPServer::serve", "replace error: " + name + " does not exist");
            // The second sign may open a real marker, so the search resumes at it and not behind
            // it: in "a@b @portNo@" the pair around "b " names no key, and the next round finds
            // portNo.
            position = second;
            continue;
        }
        // A value holds no "@" (see keyValueText), so the scan goes on
        // behind the marker.
        position = second + 1;
        rewrite.replace(first, position, keyValueText(config.itemAt(index), context));
    }
    rewrite.finish(page);
}

// Handles three kinds of HTML comment by their name: SELECT followed by a key becomes a selection
// list, the name of a Boolean key becomes a check box, and a key followed by Error becomes that
// key's note. Other comments stay, among them a SELECT with an unknown key. With a refused form
// its typed values and notes take the place of the editor's, so the user sees the input that has
// to be corrected.
void applyFormControls(std::string& page, const Config& config, const RefusedForm* refused) {
    PageRewrite rewrite(page);
    size_t position = 0;
    for (;;) {
        size_t start = page.find("<!-- ", position);
        if (start == std::string::npos) break;
        size_t end = page.find(" -->", start + 5);
        if (end == std::string::npos) break;
        if (end - start >= maxControlNameDistance) {
            position = start + 5;
            continue;
        }
        std::string name = page.substr(start + 5, end - start - 5);
        size_t markerEnd = end + 4;
        std::string replacement;
        bool replaced = false;
        if (name.starts_with("SELECT")) {
            int index = config.indexOf(name.substr(6));
            if (index >= 0) {
                const ConfigItem& it = config.itemAt(index);
                replacement = selectElement(it.name, editorText(it, refused));
                replaced = true;
            }
        } else if (int index = config.indexOf(name); index >= 0 && config.itemAt(index).type() == ValueType::Boolean) {
            const ConfigItem& it = config.itemAt(index);
            bool checked = config.getEditorBoolean(it.name);
            // A form says "on" or "off", while editorText() gives "true" or "false" for a key the
            // form lacks; therefore the comparison with "on" is made only if the form holds the
            // key.
            if (refused && refused->values.count(it.name)) checked = editorText(it, refused) == "on";
            if (equalsIgnoreCase(it.name, ConfigKey::useUTF8)) {
                checked = config.useUTF8;
                Log::write(5, std::string("mkisofsWithUTF8=") + (checked ? "1" : "0"));
            }
            replacement = checkBox(it.name, checked);
            replaced = true;
        } else if (name.size() > 5 && name.ends_with("Error")) {
            // A note marker of a key that does not exist is a fault of the page.
            const ConfigItem& it = config.item(name.substr(0, name.size() - 5));
            replacement = it.editorNote;
            // A key without a note in the refused form gets an empty text, so an older note from
            // the editor does not show beside the new input.
            if (refused) {
                auto note = refused->notes.find(it.name);
                replacement = note != refused->notes.end() ? note->second : std::string();
            }
            replacement = noteHtml(replacement);
            replaced = true;
        }
        if (replaced) rewrite.replace(start, markerEnd, replacement);
        position = markerEnd;
    }
    rewrite.finish(page);
}

// Texts from files and from the configuration go in first, then applyKeyValues() and
// applyFormControls() run over the result, so markers in the menu, the write box or the writer
// rows are filled as well. The searches beforehand spare pages without a marker the work of
// reading its file or building its rows.
void applyEditorMarkers(std::string& page, const PageContext& context, const Config& config) {
    Config::ErrorState error = config.error();
    if (page.find("<!-- firstErrorHelp -->") != std::string::npos) {
        // The server's own help texts have their translations under keys of their own.
        std::string help = error.help == WriterDiscovery::installHint ? std::string("<i18n>help.noWriter</i18n>")
                           : error.help == Config::reloadPendingHelp ? std::string("<i18n>help.closeConnections</i18n>")
                                                                     : error.help;
        HTTPServer::replace(help, "]", "\n</tr></td></table>\n");
        HTTPServer::replace(help, "[", "\n<table bgcolor=#E0E0E0 cellpadding=10 width=\"100%\"><tr><td>\n");
        if (!help.empty()) HTTPServer::replace(page, "<!-- firstErrorHelp -->", help);
    }
    if (page.find("<!-- menu -->") != std::string::npos) {
        LocalizedText menu = readLocalized(context.documentRoot, joinPath(context.documentRoot, "config/menu"),
                                           context.locales);
        if (!menu.text.empty()) HTTPServer::replace(page, "<!-- menu -->", menu.text);
    }
    if (page.find("<!-- saved -->") != std::string::npos) {
        // Until the reload has run (it waits while a client is connected)
        // the configuration error says it is pending.
        std::string notice;
        if (context.formApplied)
            notice = error.text == Config::reloadPendingText
                         ? "<p class=\"saved\"><i18n>Saved; takes effect when no client is connected</i18n></p>"
                         : "<p class=\"saved\"><i18n>Saved; in effect now</i18n></p>";
        HTTPServer::replace(page, "<!-- saved -->", notice);
    }
    if (context.formApplied && page.find("<!-- log -->") != std::string::npos)
        HTTPServer::replace(page, "<!-- log -->", escapeHtml(Log::takeTranscript()));
    if (page.find("<!-- writeBox -->") != std::string::npos) {
        LocalizedText box = readLocalized(context.documentRoot, joinPath(context.documentRoot, "config/writeBox"),
                                          context.locales);
        if (!box.text.empty()) HTTPServer::replace(page, "<!-- writeBox -->", box.text);
    }
    if (page.find("<!-- writers -->") != std::string::npos)
        HTTPServer::replace(page, "<!-- writers -->", config.writerRows());
    HTTPServer::replace(page, "@GROUP@", escapeHtml(config.group));
    HTTPServer::replace(page, "@USER@", escapeHtml(config.user));
    applyKeyValues(page, context, config);
    applyFormControls(page, config, context.refused);
}

void applyDirectoryListing(std::string& page, const PageContext& context) {
    static constexpr std::string_view marker = "<!-- directory -->";
    if (page.find(marker) == std::string::npos) return;
    std::string directory = directoryOf(context.file);
    // The deleter is not called for a null pointer, so a directory that cannot be opened simply
    // leaves the marker in place.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), &::closedir);
    if (!dir) return;
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name == "." || name == "toc.html") continue;
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return compareIgnoreCase(a, b) < 0; });
    // Cut after the sort, so the list holds the first 400 names in alphabetical order and not an
    // arbitrary selection.
    if (names.size() > maxListedEntries) names.resize(maxListedEntries);

    std::string heading = context.path.substr(0, context.path.rfind('/'));
    std::string listing = "<h1>Directory " + escapeHtml(heading) + "</h1>\n<table>\n" +
                          "<tr><th><i18n>Name</i18n></th><th><i18n>Size</i18n></th><th><i18n>Date</i18n></th></tr>\n";
    for (const std::string& name : names) {
        struct stat info;
        // A file can vanish between reading the directory and this call, and a link may lead
        // nowhere; such an entry is listed with size 0 and no date. `info` is not filled then,
        // hence the checks of `known`.
        bool known = ::stat((directory + "/" + name).c_str(), &info) == 0;
        std::string shown = name + (known && S_ISDIR(info.st_mode) ? "/" : "");
        listing += "<tr><td><a href=\"" + linkTarget(shown) + "\">" + escapeHtml(shown) +
                   "</a></td><td align=\"right\">" + std::to_string(known ? static_cast<long long>(info.st_size) : 0) +
                   "</td><td align=\"right\">" + (known ? formatTimestamp(info.st_mtime) : std::string()) +
                   "</td></tr>\n";
    }
    listing += "</table>\n";
    HTTPServer::replace(page, marker, listing);
}

// Empty without an error, so the caller can append it unconditionally. From fileErrorLevel on the
// box is red and says Error, below that it is yellow and says Warning. The Solve link takes the
// help text itself if that is an address, otherwise the general help page, and is left out on the
// pages under /config/error, which the user has already reached.
std::string errorBox(const PageContext& context, const Config& config) {
    Config::ErrorState error = config.error();
    if (error.text.empty()) return {};
    bool severe = error.level >= Config::fileErrorLevel;
    std::string solve;
    if (!context.path.starts_with("/config/error")) {
        std::string target = error.help.starts_with("/") || error.help.starts_with("http://")
                                 ? error.help
                                 : std::string("/config/error/help.html");
        solve = "&nbsp;&nbsp;<a href=\"" + escapeHtml(target) + "\"><i18n>Solve</i18n>...</a>";
    }
    return std::string("<table bgcolor=") + (severe ? "\"#FF8080\"" : "\"#FFFF80\"") +
           " cellspacing=5 width=\"100%\">\n" + "<tr><td><b><i18n>Server Configuration " +
           (severe ? "Error" : "Warning") + "</i18n></b></td></tr>\n" + "<tr><td>" + errorTextHtml(error.text) +
           solve + "</td></tr>\n" + "</table>\n<br>\n";
}

// Inserts "_en" before the extension, as variantName() would: "/doc/a.html" links to
// "/doc/a_en.html", which readLocalized() answers with the original when no file of that name
// exists.
std::string translationBox(const PageContext& context) {
    std::string original = context.path;
    size_t slash = original.rfind('/');
    size_t dot = original.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        original.insert(dot, "_en");
    else
        original += "_en";
    return "<table bgcolor=\"#FFC0C0\" cellspacing=5 width=\"100%\">\n"
           "<tr><td><b><i18n>Translation outdated</i18n>. <i18n>Compare with the</i18n> <a href=\"" +
           escapeHtml(original) + "\"><i18n>original</i18n></a></td></tr>\n</table>\n<br>\n";
}

void applyDate(std::string& page, time_t now, std::string_view language) {
    bool localForm = page.find("<date/>") != std::string::npos;
    if (page.find("<dd/>") == std::string::npos && !localForm) return;
    struct tm t = {};
    localtime_r(&now, &t);
    char year[16], month[16], day[16], clock[48];
    snprintf(year, sizeof year, "%04d", t.tm_year + 1900);
    snprintf(month, sizeof month, "%02d", t.tm_mon + 1);
    snprintf(day, sizeof day, "%02d", t.tm_mday);
    snprintf(clock, sizeof clock, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    HTTPServer::replace(page, "<yyyy/>", year);
    HTTPServer::replace(page, "<mm/>", month);
    HTTPServer::replace(page, "<dd/>", day);
    HTTPServer::replace(page, "<time/>", clock);
    if (localForm) HTTPServer::replace(page, "<date/>", localDate(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, language));
}

// The order of the steps carries meaning. The frame files go in before the general markers are
// replaced, so markers in them are filled too; the boxes bring i18n tags, so translate() follows
// them; and the date comes after the translation, so date markers inside dictionary texts are
// filled as well. Settings inserted earlier by applyKeyValues() are not touched, because it wrote
// their signs as character references.
void applyFrameMarkers(std::string& page, const PageContext& context, const Config& config) {
    const std::string& root = context.documentRoot;
    if (page.find("<head>") != std::string::npos) {
        LocalizedText head = readLocalized(root, joinPath(root, "head"), context.locales);
        if (!head.text.empty()) HTTPServer::replace(page, "<head>", head.text);
        // An interval below 1 means no automatic reload. With 10 the browser fetches the status
        // page again after 10 seconds, and the address carries the interval along so that the next
        // page can go on with it.
        if (context.refreshInterval >= 1) {
            std::string n = std::to_string(context.refreshInterval);
            HTTPServer::replace(page, "<head>",
                                "<head>\n<meta http-equiv=\"Refresh\" content=\"" + n +
                                    "; url=/status.html?interval=" + n + "\">");
        }
    }
    HTTPServer::replace(page, "href=\"/default.css\"",
                        "href=\"" + escapeHtml(config.getActiveValue("CSSFile")) + "\"");
    if (page.find("<body>") != std::string::npos) {
        LocalizedText header = readLocalized(root, joinPath(root, "header"), context.locales);
        if (!header.text.empty()) {
            // The boxes hang on the header: without a header text the body tag stays and neither
            // box appears.
            std::string block = header.text + errorBox(context, config);
            if (context.outdated) block += translationBox(context);
            HTTPServer::replace(page, "<body>", block);
        }
    }
    if (page.find("</body>") != std::string::npos) {
        LocalizedText footer = readLocalized(root, joinPath(root, "footer"), context.locales);
        if (!footer.text.empty()) HTTPServer::replace(page, "</body>", footer.text);
    }
    std::string projectHome = escapeHtml(config.getActiveValue("projectHomeURL"));
    HTTPServer::replace(page, "@AUTHOR@", authorName);
    HTTPServer::replace(page, "@AUTHORHOME@", projectHome);
    HTTPServer::replace(page, "@PROJECTHOME@", projectHome);
    auto withSlash = [](std::string dir) { return dir.ends_with('/') ? dir : dir + "/"; };
    HTTPServer::replace(page, "@CONFIGDIR@/", escapeHtml(withSlash(config.configDir)));
    HTTPServer::replace(page, "@HTTPDIR@/", escapeHtml(withSlash(context.httpDir)));
    std::string logo = config.getActiveValue("logoURL");
    // With the prefix gone, the rest must begin with a slash to be a path from the server's root;
    // otherwise the setting stays as it is.
    if (logo.starts_with(hostPrefix) && logo.size() > hostPrefix.size() && logo[hostPrefix.size()] == '/')
        logo.erase(0, hostPrefix.size());
    if (!logo.empty())
        HTTPServer::replace(page, "<!-- logo -->", "<img align=\"right\" src=\"" + escapeHtml(logo) + "\" alt=\"Logo\">");
    std::string locales;
    for (const std::string& locale : context.acceptedLocales) locales += (locales.empty() ? "" : ", ") + locale;
    HTTPServer::replace(page, "@LANGUAGE@", context.language);
    HTTPServer::replace(page, "@COUNTRY@", context.country);
    HTTPServer::replace(page, "@LOCALES@", escapeHtml(locales));
    HTTPServer::replace(page, "@SERVER@", escapeHtml(context.host));
    HTTPServer::replace(page, "@PORT@", std::to_string(config.getActiveInt("portNo")));
    HTTPServer::replace(page, "@PRODUCT@", HTTPResponse::serverName);
    HTTPServer::replace(page, "@StringBufferExisting@", std::to_string(StringBuffer::existing()));
    HTTPServer::replace(page, "@StringBufferNo@", std::to_string(StringBuffer::no()));
    HTTPServer::replace(page, "@VERSION@", HTTPResponse::serverVersion);
    std::string language = pageLanguage(context.locales, context.httpDir);
    HTTPServer::replace(page, "<html>", "<html lang=\"" + language + "\">");
    if (page.find("<i18n>") != std::string::npos) translate(page, context.locales, context.httpDir);
    applyDate(page, time(nullptr), language);
    // In a UTF-8 page a lone byte F6, the Latin-1 o umlaut, would be invalid; it is replaced by
    // the two bytes UTF-8 uses for the letter. F6 does not occur in valid UTF-8, so text already
    // encoded properly is not changed.
    if (page.find("utf-8") != std::string::npos) HTTPServer::replace(page, "\xF6", "\xC3\xB6");
}

// Follows the same order as dictionaryFiles(), so the lang attribute names the language whose
// dictionary leads. An English locale, or no dictionary for any locale, gives "en"; longer locale
// names are cut to two letters.
std::string pageLanguage(const std::vector<std::string>& locales, const std::string& httpDir) {
    for (const std::string& locale : locales) {
        if (locale.starts_with("en")) break;
        if (pathExists(joinPath(httpDir, "messages_" + locale))) return locale.substr(0, 2);
    }
    return "en";
}

// True for a name like "page_en.html" that does not exist while "page.html" does. With slash + 4
// as the least place of the dot, the "_en" must lie wholly in the file name and not reach into the
// directory.
bool isUntranslatedOriginal(const std::string& file) {
    size_t slash = file.rfind('/');
    size_t dot = file.rfind('.');
    if (dot == std::string::npos || dot < 3 || (slash != std::string::npos && dot < slash + 4)) return false;
    return file.compare(dot - 3, 3, "_en") == 0 && !pathExists(file) &&
           pathExists(file.substr(0, dot - 3) + file.substr(dot));
}

std::string errorTextHtml(const std::string& text) {
    // The server's own texts are dictionary keys, whole or around the part
    // that names a file, a tool or a version; anything else (a faulty line
    // of the file) is shown as it is.
    static const char* const whole[] = {Config::reloadPendingText,
                                        "no original cdrecord",
                                        "Cannot run mkisofs",
                                        "Error running mkisofs -version",
                                        "Cannot get the version of mkisofs",
                                        "Cannot run cdrecord",
                                        "Cannot get version of cdrecord",
                                        "Error running \"cdrecord -version\"",
                                        "Unexpected output of \"growisofs -version\"",
                                        "Cannot autodetect a writer."};
    for (const char* key : whole) {
        if (text == key) return std::string("<i18n>") + key + "</i18n>";
    }
    // Keys before and after the varying part; an empty one is no key. The
    // first that fits wins, so a longer start comes before a shorter one.
    struct Around {
        std::string_view before, after;
    };
    static constexpr Around around[] = {
        {"Cannot read the required tool", ""},
        {"Cannot read", ""},
        {"Cannot run growisofs", ""},
        {"Cannot run mpg123", ""},
        {"Cannot run ogg123", ""},
        {"Cannot run sox", ""},
        {"The tool", "does not exist"},
        {"", "with resmgr patch"},
        {"growisofs", "is to old"},
        {"", "does not work with Emberdeck. Get 1.0!"},
    };
    for (const Around& key : around) {
        // For "The tool sox does not exist" `from` is 9 and `to` becomes 12, the blank before
        // "does", so "sox" stays outside the tags and is escaped on its own.
        size_t from = key.before.empty() ? 0 : key.before.size() + 1;
        size_t to = text.size();
        if (!key.before.empty() && !(text.starts_with(key.before) && text.size() > from && text[from - 1] == ' '))
            continue;
        if (!key.after.empty()) {
            // The 2 stands for the blank before the ending and at least one character of the
            // varying part; without this check `to` could fall below `from`.
            if (text.size() < from + key.after.size() + 2 || !text.ends_with(key.after)) continue;
            to = text.size() - key.after.size() - 1;
            if (text[to] != ' ') continue;
        }
        std::string html;
        if (!key.before.empty()) html += "<i18n>" + std::string(key.before) + "</i18n> ";
        html += escapeHtml(text.substr(from, to - from));
        if (!key.after.empty()) html += " <i18n>" + std::string(key.after) + "</i18n>";
        return html;
    }
    // A tool run the checks stopped: "\"growisofs -version\" did not finish
    // within 30 seconds", "... printed more than 1000 lines".
    struct Stopped {
        std::string_view key, unit;
    };
    static constexpr Stopped stopped[] = {
        {"did not finish within", "seconds"}, {"did not finish within", "second"}, {"printed more than", "lines"}};
    for (const Stopped& form : stopped) {
        // In "x did not finish within 30 seconds" `at` is 1 and the key has 21 characters, so the
        // digits start at 1 + 21 + 2 = 24. The unit has to be the whole rest of the text, which is
        // why singular and plural are separate entries.
        size_t at = text.find(" " + std::string(form.key) + " ");
        if (at == std::string::npos || at == 0) continue;
        size_t digits = at + form.key.size() + 2;
        size_t end = digits;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end == digits || text.compare(end, std::string::npos, " " + std::string(form.unit)) != 0) continue;
        return escapeHtml(text.substr(0, at)) + " <i18n>" + std::string(form.key) + "</i18n> " +
               text.substr(digits, end - digits) + " <i18n>" + std::string(form.unit) + "</i18n>";
    }
    return escapeHtml(text);
}

std::string settingsListing(const Config& config) {
    std::string listing = config.toText(true);
    // Values are shown as stored: their markers ("@SERVER@" in logoURL)
    // are not the page's.
    HTTPServer::replace(listing, "@", "&#64;");
    // Section headings "# 1. Features": the title after the number is translated.
    size_t at = 0;
    while ((at = listing.find("<h2># ", at)) != std::string::npos) {
        size_t end = listing.find("</h2>", at);
        if (end == std::string::npos) break;
        size_t title = listing.find(". ", at);
        if (title == std::string::npos || title > end) {
            at = end;
            continue;
        }
        title += 2;
        // The later position goes first: inserting at `title` beforehand would move `end`. The two
        // tags have 7 and 6 characters, so end + 13 is where the closing heading tag stands now.
        listing.insert(end, "</i18n>");
        listing.insert(title, "<i18n>");
        at = end + 13;
    }
    return listing;
}

// Gives the cells of a grid table a data-label attribute with the name of their column, taken from
// the header row: under the headers Name and Size, the second cell of a row is labelled Size. It
// has to run before translate(), because a label may hold i18n tags inside the attribute until
// then. A labelled table gets another class, which `tableStart` does not match, so a second run
// leaves it alone.
void labelTableCells(std::string& page) {
    static constexpr std::string_view tableStart = "<table class=\"grid\"";
    size_t at = 0;
    while ((at = page.find(tableStart, at)) != std::string::npos) {
        size_t end = page.find("</table>", at);
        if (end == std::string::npos) return;
        std::string table = page.substr(at, end - at);
        // The column names: the cells of the first row with header cells.
        size_t header = table.find("<th");
        if (header == std::string::npos) {
            at = end;
            continue;
        }
        size_t headerEnd = table.find("</tr>", header);
        if (headerEnd == std::string::npos) headerEnd = table.size();
        std::vector<std::string> labels;
        for (size_t th = table.find("<th", header); th < headerEnd; th = table.find("<th", th + 1)) {
            size_t open = table.find('>', th);
            size_t close = table.find("</th>", open);
            if (open == std::string::npos || close == std::string::npos) break;
            std::string label = table.substr(open + 1, close - open - 1);
            // Plain names and dictionary keys only; a quote would end the attribute.
            std::string bare = label;
            HTTPServer::replace(bare, "<i18n>", "");
            HTTPServer::replace(bare, "</i18n>", "");
            bool plain = bare.find_first_of("<>\"&") == std::string::npos && !bare.empty();
            // An unusable name is kept as an empty label, so the columns after it keep their
            // numbers.
            labels.push_back(plain ? label : std::string());
        }
        // A table of one column is a list: nothing to name.
        if (labels.size() < 2) {
            at = end;
            continue;
        }
        bool labelled = false;
        std::string out = table.substr(0, headerEnd);
        size_t row = headerEnd;
        // `out` receives the table piece by piece: the text between rows as it is, then the row
        // with its labels. `row` marks how far the table has been copied, and the tail is added
        // after the loop.
        for (size_t tr; (tr = table.find("<tr", row)) != std::string::npos; row = tr) {
            size_t rowEnd = table.find("</tr>", tr);
            if (rowEnd == std::string::npos) rowEnd = table.size();
            out += table.substr(row, tr - row);
            std::string text = table.substr(tr, rowEnd - tr);
            size_t column = 0;
            for (size_t td = text.find("<td"); td != std::string::npos; td = text.find("<td", td + 3), ++column) {
                size_t tagEnd = text.find('>', td);
                // A cell across columns has no one name; the rest of its row stays as it is.
                if (tagEnd == std::string::npos || text.substr(td, tagEnd - td).find("colspan") != std::string::npos)
                    break;
                if (column < labels.size() && !labels[column].empty()) {
                    text.insert(td + 3, " data-label=\"" + labels[column] + "\"");
                    labelled = true;
                }
            }
            out += text;
            tr = rowEnd;
        }
        out += table.substr(row);
        if (labelled) out.replace(0, tableStart.size(), "<table class=\"grid labelled\"");
        page.replace(at, end - at, out);
        at += out.size();
    }
}
