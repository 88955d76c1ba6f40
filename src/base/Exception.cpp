/*
 * Formats the message into a fixed buffer; a formatting error leaves the message empty.
 */
#include "base/Exception.h"

#include <cstdarg>
#include <cstdio>

Exception::Exception(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format ? format : "<null>", args);
    va_end(args);
    if (n < 0) text[0] = '\0';
    message_ = text;
}

