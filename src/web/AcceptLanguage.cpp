/*
 * Turns language ranges into small fixed-size entries sorted by preference, then picks the first
 * one that has a message file on disk. Ranges go in through add, one at a time. getLanguage walks
 * the sorted list and stops at its first match, which fixes language_ and country_ together, so
 * ranges added after that no longer change the answer.
 */
#include "web/AcceptLanguage.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>

#include "base/Log.h"

namespace {

bool isLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void AcceptLanguage::add(std::string_view token) {
    if (count() >= maxEntries) return;
    if (token.size() < 2 || !isLetter(token[0]) || !isLetter(token[1])) return;

    Entry entry{};
    entry.language[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(token[0])));
    entry.language[1] = static_cast<char>(std::tolower(static_cast<unsigned char>(token[1])));
    entry.country[0] = entry.country[1] = ' ';
    size_t position = 2;
    // A country needs a separator and two letters: "en-US" fills both fields, "en" keeps the
    // blanks that hasCountry tests for, and "en-1x" drops the whole range.
    if (token.size() > 4 && (token[2] == '-' || token[2] == '_')) {
        if (!isLetter(token[3]) || !isLetter(token[4])) return;
        entry.country[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(token[3])));
        entry.country[1] = static_cast<char>(std::toupper(static_cast<unsigned char>(token[4])));
        position = 5;
    }

    entry.quality = 100;
    if (token.substr(position, 3) == ";q=") {
        size_t p = position + 3;
        size_t zeros = 0;
        while (p < token.size() && token[p] == '0') ++p, ++zeros;
        // Quality is kept in whole hundredths: "q=0.8" gives 80, "q=0.75" gives 70 + 5, and
        // further digits are ignored. "q=1" enters neither branch and keeps the 100 set above.
        if (p + 1 < token.size() && token[p] == '.' && isDigit(token[p + 1])) {
            entry.quality = 10 * (token[p + 1] - '0');
            if (p + 2 < token.size() && isDigit(token[p + 2])) entry.quality += token[p + 2] - '0';
        } else if (zeros > 0) {
            // "q=0" (or "q=0.") marks a language the reader does not want.
            entry.quality = 0;
        }
    }

    auto at = entries_.begin();
    while (at != entries_.end() && at->quality >= entry.quality) ++at;
    entries_.insert(at, entry);

    if (Log::traceEnabled("AcceptLanguage"))
        Log::tracef("AcceptLanguage", "%c%c%c%c %d", entry.language[0], entry.language[1], entry.country[0],
                    entry.country[1], entry.quality);
}

const std::string& AcceptLanguage::getLanguage(std::string_view httpDir) {
    if (chosen_) return language_;
    for (const Entry& entry : entries_) {
        std::string locale = entry.languageText();
        if (entry.hasCountry()) locale += "_" + entry.countryText();
        std::string candidate = std::string(httpDir) + "/Flintdesk/i18n/Messages_" + locale + ".properties";
        struct stat info;
        // chosen_ is set only on a match, so without one the next call tries the files again.
        if (stat(candidate.c_str(), &info) == 0) {
            chosen_ = true;
            language_ = entry.languageText();
            country_ = entry.countryText();
            break;
        }
    }
    return language_;
}
