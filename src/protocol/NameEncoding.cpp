#include "protocol/NameEncoding.h"

#include <cstdio>

namespace protocol {

namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string encodeName(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        unsigned value = c;
        size_t used = 1;
        if (c >= 0xC2 && c <= 0xDF && i + 1 < text.size() && isContinuation(static_cast<unsigned char>(text[i + 1]))) {
            value = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
            used = 2;
        } else if (c >= 0xE0 && c <= 0xEF && i + 2 < text.size()) {
            unsigned char second = static_cast<unsigned char>(text[i + 1]);
            unsigned char third = static_cast<unsigned char>(text[i + 2]);
            // Every well-formed three-byte sequence (no overlong form, no
            // surrogate) is one code point, so that "%u" reads it back.
            unsigned char low = c == 0xE0 ? 0xA0 : 0x80;
            unsigned char high = c == 0xED ? 0x9F : 0xBF;
            if (second >= low && second <= high && isContinuation(third)) {
                value = ((c & 0x0Fu) << 12) | ((second & 0x3Fu) << 6) | (third & 0x3Fu);
                used = 3;
            }
        }
        char hex[16];
        if (value >= 33 && value <= 126 && value != '%') {
            out += static_cast<char>(value);
        } else if (value <= 255) {
            std::snprintf(hex, sizeof hex, "%%%02X", value);
            out += hex;
        } else {
            std::snprintf(hex, sizeof hex, "%%u%04X", value);
            out += hex;
        }
        i += used;
    }
    return out;
}

}  // namespace protocol
