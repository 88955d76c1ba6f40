/*
 * Turns arguments into "%" escapes for the command line and turns the escapes in received names
 * back into UTF-8.
 */
#include "Names.h"

#include <cstdio>

#include "base/TextCodes.h"

namespace kiln {

std::string encodeArgument(std::string_view text) {
    if (text.empty()) return "%00";
    return percentEncode(text, true);
}

std::string encodeArgumentBytes(std::string_view text) {
    if (text.empty()) return "%00";
    std::string out;
    char escape[8];
    for (char c : text) {
        unsigned byte = static_cast<unsigned char>(c);
        // Starting at 33 leaves the blank out, so "a b%" becomes "a%20b%25".
        if (byte >= 33 && byte <= 126 && byte != '%') {
            out += c;
        } else {
            std::snprintf(escape, sizeof escape, "%%%02X", byte);
            out += escape;
        }
    }
    return out;
}

bool hasNonAscii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

std::string decodeName(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '%') {
            if (i + 1 < text.size() && text[i + 1] == 'u') {
                // Exactly four hex digits must follow "%u"; a negative result lets the "%" fall
                // through to be copied as it is.
                long value = hexNumberAt(text, i + 2, 4);
                if (value >= 0) {
                    appendUtf8(out, static_cast<unsigned>(value));
                    i += 6;
                    continue;
                }
            } else {
                long value = hexNumberAt(text, i + 1, 2);
                if (value >= 0) {
                    // The value is a code point, not a byte: "%E9" becomes the two bytes C3 A9.
                    // Output of encodeArgumentBytes() for non-ASCII text therefore does not come
                    // back unchanged from here.
                    appendUtf8(out, static_cast<unsigned>(value));
                    i += 3;
                    continue;
                }
            }
        }
        out += text[i++];
    }
    return out;
}

}  // namespace kiln
