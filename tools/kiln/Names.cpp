#include "Names.h"

#include <cstdio>

namespace kiln {

namespace {

// Length of the valid UTF-8 sequence at text[i] and its code point; 0 when
// the bytes there are no valid sequence (overlong forms, surrogates and
// truncated sequences included).
size_t utf8Sequence(std::string_view text, size_t i, unsigned& codePoint) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned lead = byte(i);
    size_t length = 0;
    unsigned minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, codePoint = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, codePoint = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, codePoint = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
    }
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return 0;
    return length;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of `digits` hexadecimal digits at text[i], or -1.
long hexAt(std::string_view text, size_t i, size_t digits) {
    if (i + digits > text.size()) return -1;
    long value = 0;
    for (size_t k = 0; k < digits; ++k) {
        int v = hexValue(text[i + k]);
        if (v < 0) return -1;
        value = value * 16 + v;
    }
    return value;
}

}  // namespace

void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string encodeArgument(std::string_view text) {
    std::string out;
    if (text.empty()) return "%00";
    char escape[8];
    for (size_t i = 0; i < text.size();) {
        unsigned cp = static_cast<unsigned char>(text[i]);
        size_t length = 1;
        if (cp >= 0x80) {
            unsigned decoded = 0;
            if (size_t n = utf8Sequence(text, i, decoded)) cp = decoded, length = n;
        }
        i += length;
        if (cp >= 33 && cp <= 126 && cp != '%') {
            out += static_cast<char>(cp);
        } else if (cp <= 0xFF) {
            std::snprintf(escape, sizeof escape, "%%%02X", cp);
            out += escape;
        } else if (cp <= 0xFFFF) {
            std::snprintf(escape, sizeof escape, "%%u%04X", cp);
            out += escape;
        } else {
            out += '_';
        }
    }
    return out;
}

std::string encodeArgumentBytes(std::string_view text) {
    if (text.empty()) return "%00";
    std::string out;
    char escape[8];
    for (char c : text) {
        unsigned byte = static_cast<unsigned char>(c);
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
                long value = hexAt(text, i + 2, 4);
                if (value >= 0) {
                    appendUtf8(out, static_cast<unsigned>(value));
                    i += 6;
                    continue;
                }
            } else {
                long value = hexAt(text, i + 1, 2);
                if (value >= 0) {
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
