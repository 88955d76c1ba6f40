// Dates on the pages in the usual form of the page's language: German
// "21.12.2026", English "21 Dec 2026". Times are "14:05:09" in both.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

// The date of year, month (1-12) and day for a page in `language` ("de",
// "en", ...; anything else gets the English form).
std::string localDate(int year, int month, int day, std::string_view language);
// A date as the order log holds it ("20261221", also "2026-12-21"); any
// other text comes back unchanged.
std::string localDateOfLog(std::string_view text, std::string_view language);
// The local date and time of `when`, "21.12.2026 14:05:09".
std::string localDateTime(time_t when, std::string_view language);
