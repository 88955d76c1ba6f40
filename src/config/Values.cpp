/*
 * Gives Boolean and Integer settings their class test and text form, and parses setting text into
 * a 32-bit number in one pass, throwing on what it cannot accept.
 */
#include "config/Values.h"

#include <limits>
#include <string>

#include "base/Exception.h"

bool Boolean::instanceOf(std::string_view className) const {
    return className == "Boolean" || Object::instanceOf(className);
}

std::unique_ptr<String> Boolean::toString() const {
    return std::make_unique<String>(value_ ? "true" : "false");
}

bool Integer::instanceOf(std::string_view className) const {
    return className == "Integer" || Object::instanceOf(className);
}

std::unique_ptr<String> Integer::toString() const { return String::valueOf(value_); }

int32_t parseInteger(std::string_view text) {
    auto invalid = [&text]() { return Exception("invalid integer <" + std::string(text) + ">"); };
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && text[i] == '-') {
        negative = true;
        ++i;
    }
    // Accumulated wide so that a value beyond 32 bits is refused instead of
    // wrapping around.
    int64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            magnitude = magnitude * 10 + (c - '0');
            // One above the maximum passes here because -2147483648 needs that magnitude; testing
            // after each digit also keeps the 64-bit sum from overflowing.
            if (magnitude > int64_t(std::numeric_limits<int32_t>::max()) + 1) throw invalid();
            continue;
        }
        // The flag words are accepted where a number is expected.
        if (c == 'o' && i + 1 < text.size()) {
            // The word decides at once: a sign or digits already read are dropped, so "12on" gives
            // 1.
            if (text[i + 1] == 'n') return 1;
            if (text[i + 1] == 'f') return 0;
        }
        throw invalid();
    }
    int64_t value = negative ? -magnitude : magnitude;
    // Refuses 2147483648 without a minus, which the digit loop let through; with one it fits.
    if (value > std::numeric_limits<int32_t>::max()) throw invalid();
    return static_cast<int32_t>(value);
}
