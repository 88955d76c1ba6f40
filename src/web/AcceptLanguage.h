// AcceptLanguage: the language preferences of one HTTP request, taken from
// its Accept-Language header. At most maxEntries ranges are kept, sorted by
// quality (highest first; equal qualities in arrival order). Used by one
// thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class AcceptLanguage {
public:
    static constexpr int maxEntries = 20;

    struct Entry {
        char language[2];  // lower case
        char country[2];   // upper case, or two blanks
        int quality;       // 0..100

        std::string languageText() const { return std::string(language, 2); }
        bool hasCountry() const { return country[0] != ' '; }
        std::string countryText() const { return hasCountry() ? std::string(country, 2) : std::string(); }
    };

    // Adds one language range such as "de-DE;q=0.8"; ranges that do not
    // start with a two-letter language are ignored, and so is everything
    // after the first maxEntries ranges.
    void add(std::string_view token);

    // The first entry whose "Flintdesk/i18n/Messages_<locale>.properties"
    // exists below httpDir decides; the choice is kept for later calls.
    // Returns the chosen language, empty when none matched.
    const std::string& getLanguage(std::string_view httpDir);
    // Reads httpDir from the current configuration.
    const std::string& getLanguage();
    const std::string& getCountry() const { return country_; }

    const std::vector<Entry>& entries() const { return entries_; }
    int count() const { return static_cast<int>(entries_.size()); }

private:
    std::vector<Entry> entries_;
    bool chosen_ = false;
    std::string language_;
    std::string country_;
};
