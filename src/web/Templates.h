// The page templates of the web directory: reading the localized variant of
// a template, the translation of "<i18n>" texts, and the markers that fill a
// page (editor values and form controls, the directory listing, the page
// frame with header, footer, error and translation boxes, dates).
//
// Thread safety: the functions keep no state of their own; files come
// through the process-wide FileCache, the configuration is read as the
// request handling reads it.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

class Config;
struct RefusedForm;

// What the markers of one page depend on.
struct PageContext {
    std::string path;           // the request path ("/config/index.html")
    std::string file;           // the template file below the document root
    std::string documentRoot;   // httpDir or the host's directory below it
    std::string httpDir;        // where the dictionaries are
    std::string host;           // the request's host name
    std::string clientAddress;
    std::vector<std::string> locales;  // locales to look up in order ("de_AT", "de", "en")
    std::vector<std::string> acceptedLocales;  // as the browser listed them, by quality ("de_AT", "en")
    std::string language;       // chosen language and country (may be empty)
    std::string country;
    int refreshInterval = 0;
    bool outdated = false;      // the translation read is older than its original
    bool formApplied = false;   // the answer to an accepted configuration form
    bool supportFormFailed = false;
    const RefusedForm* refused = nullptr;  // a refused form's fields, shown instead of the editor values
    bool editorPage() const;
};

struct LocalizedText {
    std::string text;
    time_t modified = 0;   // of the file actually read
    bool found = false;
    bool variant = false;  // a translation was read, not the file itself
};

// The file name with "_" + locale inserted before its extension
// ("index.html", "de_AT" -> "index_de_AT.html"; "header" -> "header_de").
std::string variantName(const std::string& file, std::string_view locale);
// The first existing variant of the accepted locales, the untranslated file
// for a plain "en", else the file itself. A missing "x_en.html" stands for
// "x.html". Every name must lie below `root`.
LocalizedText readLocalized(const std::string& root, const std::string& file, const std::vector<std::string>& locales);

// Replaces every "<i18n>key</i18n>" by the first dictionary's value: the
// dictionaries "messages_<locale>" of the accepted locales (up to the first
// English one), then "messages", below httpDir. A key without entry stays.
void translate(std::string& page, const std::vector<std::string>& locales, const std::string& httpDir);
// The dictionaries translate() uses, in order (existing files only).
std::vector<std::string> dictionaryFiles(const std::vector<std::string>& locales, const std::string& httpDir);

// The language a page is shown in: that of the first dictionary used ("de"),
// "en" when only the untranslated texts are.
std::string pageLanguage(const std::vector<std::string>& locales, const std::string& httpDir);
// A "_en" name whose untranslated original exists (and itself does not).
bool isUntranslatedOriginal(const std::string& file);
// The configuration error text for the box, the server's own texts as
// dictionary keys.
std::string errorTextHtml(const std::string& text);
// The settings in effect for "/config.html", section titles as dictionary keys.
std::string settingsListing(const Config& config);

// Every data cell of a "grid" table gets its column's name (data-label),
// so that a phone can show the cells stacked under their names; such a
// table gets the class "labelled".
void labelTableCells(std::string& page);

// The three groups of markers, in the order the server applies them.
void applyEditorMarkers(std::string& page, const PageContext& context, const Config& config);
void applyDirectoryListing(std::string& page, const PageContext& context);
void applyFrameMarkers(std::string& page, const PageContext& context, const Config& config);

// The blocks of the frame.
std::string errorBox(const PageContext& context, const Config& config);
std::string translationBox(const PageContext& context);
// "<yyyy/>", "<mm/>", "<dd/>", "<time/>" for the local time `now`, only
// when the page holds "<dd/>"; "<date/>" (which also brings the others) is
// the date in the usual form of `language`.
void applyDate(std::string& page, time_t now, std::string_view language = "en");
// The editor's value markers ("@key@") and form controls ("<!-- key -->").
void applyKeyValues(std::string& page, const PageContext& context, const Config& config);
void applyFormControls(std::string& page, const Config& config, const RefusedForm* refused = nullptr);
