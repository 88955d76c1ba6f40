// Time texts used across the server (local time, two-digit fields, four-digit year).
#pragma once

#include <ctime>
#include <string>

// The current time as "YYYY-MM-DD hh:mm".
std::string formatDateTime();
std::string formatDateTime(time_t when);
// "YYYYMMDD hh:mm:ss"; 0 means now.
std::string formatTimestamp(time_t when = 0);
// "YYYYMMDDhhmmss"; 0 means now.
std::string formatCompactTime(time_t when = 0);
