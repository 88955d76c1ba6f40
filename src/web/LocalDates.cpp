/*
 * Turns calendar numbers, order log text or a time stamp into dates for a page. The text and time
 * stamp functions both reduce their input to year, month and day and leave the wording to
 * localDate, so the language is decided in one place.
 */
#include "web/LocalDates.h"

#include <cstdio>

namespace {

bool digits(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return !text.empty();
}

// Checks nothing itself: the caller must have passed the text through digits() and keep it short
// enough for an int.
int number(std::string_view text) {
    int value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    return value;
}

}  // namespace

std::string localDate(int year, int month, int day, std::string_view language) {
    static const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // A month outside 1 to 12 has no entry in the table, so outside German it is printed as a
    // number, as in 2026-13-05.
    char text[64];
    if (language == "de")
        std::snprintf(text, sizeof text, "%02d.%02d.%04d", day, month, year);
    else if (month >= 1 && month <= 12)
        std::snprintf(text, sizeof text, "%d %s %04d", day, months[month - 1], year);
    else
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    return text;
}

std::string localDateOfLog(std::string_view text, std::string_view language) {
    std::string_view year, month, day;
    // The length is tested first, which keeps the later positions 4 and 7 inside the text.
    if (text.size() == 8 && digits(text)) {
        year = text.substr(0, 4), month = text.substr(4, 2), day = text.substr(6, 2);
    } else if (text.size() == 10 && text[4] == '-' && text[7] == '-' && digits(text.substr(0, 4)) &&
               digits(text.substr(5, 2)) && digits(text.substr(8, 2))) {
        year = text.substr(0, 4), month = text.substr(5, 2), day = text.substr(8, 2);
    } else {
        return std::string(text);
    }
    int m = number(month), d = number(day);
    // Eight digits need not be a date: "20261321" has month 13 and comes back as it is.
    if (m < 1 || m > 12 || d < 1 || d > 31) return std::string(text);
    return localDate(number(year), m, d, language);
}

std::string localDateTime(time_t when, std::string_view language) {
    struct tm t = {};
    localtime_r(&when, &t);
    char clock[32];
    std::snprintf(clock, sizeof clock, " %02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    // struct tm counts years from 1900 and months from 0, so 126 and 11 become 2026 and 12.
    return localDate(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, language) + clock;
}
