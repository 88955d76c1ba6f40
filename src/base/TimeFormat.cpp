/*
 * Turns a time_t into local-time text in three fixed layouts, each breaking the time down through
 * localTime.
 */
#include "base/TimeFormat.h"

#include <cstdio>

namespace {

struct tm localTime(time_t when) {
    // 0 stands for now in formatDateTime(time_t) too, so the epoch itself cannot be printed.
    if (when == 0) when = time(nullptr);
    struct tm t = {};
    localtime_r(&when, &t);
    return t;
}

}  // namespace

std::string formatDateTime() { return formatDateTime(time(nullptr)); }

std::string formatDateTime(time_t when) {
    struct tm t = localTime(when);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min);
    return text;
}

std::string formatTimestamp(time_t when) {
    struct tm t = localTime(when);
    char text[64];
    snprintf(text, sizeof text, "%04d%02d%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec);
    return text;
}

std::string formatCompactTime(time_t when) {
    struct tm t = localTime(when);
    char text[64];
    snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec);
    return text;
}
