#include "base/NameCodes.h"

#include <cstdio>

#include "base/TextCodes.h"

namespace kiln {

namespace {

enum class Units { CodePoints, CodePointsUpToFFFF, Bytes };

// Units::CodePoints reads valid UTF-8 sequences as their code point and
// replaces one beyond U+FFFF (which has no "%u" form) by "_";
// CodePointsUpToFFFF sends the bytes of such a sequence one by one; Bytes
// reads no UTF-8 at all.
std::string encode(std::string_view text, Units units) {
    std::string out;
    out.reserve(text.size());
    char escape[8];
    for (size_t i = 0; i < text.size();) {
        unsigned cp = static_cast<unsigned char>(text[i]);
        size_t length = 1;
        if (cp >= 0x80 && units != Units::Bytes) {
            unsigned decoded = 0;
            size_t n = utf8SequenceAt(text, i, decoded);
            if (n > 0 && (decoded <= 0xFFFF || units == Units::CodePoints)) cp = decoded, length = n;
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

// How a decoding treats what an argument cannot hold: the daemon, reading a
// stranger's words, replaces it; the client, showing what the server sent,
// keeps it.
enum class Malformed { Replace, Keep };

void appendValue(std::string& out, long value, bool utf8, Malformed malformed) {
    if (value == 0 && malformed == Malformed::Replace) {
        out += '_';
    } else if (value < 128) {
        out += static_cast<char>(value);
    } else if (!utf8) {
        out += value < 256 ? static_cast<char>(value) : '_';
    } else {
        appendUtf8(out, static_cast<unsigned>(value));
    }
}

std::string decode(std::string_view word, bool utf8, Malformed malformed) {
    std::string out;
    out.reserve(word.size());
    size_t i = 0;
    while (i < word.size()) {
        if (word[i] != '%') {
            out += word[i++];
            continue;
        }
        bool wide = i + 1 < word.size() && word[i + 1] == 'u';
        size_t digitsAt = i + (wide ? 2 : 1);
        size_t digits = wide ? 4 : 2;
        long value = hexNumberAt(word, digitsAt, digits);
        if (value >= 0) {
            appendValue(out, value, utf8, malformed);
            i = digitsAt + digits;
        } else if (malformed == Malformed::Keep) {
            out += word[i++];
        } else {
            if (digitsAt >= word.size()) break;  // a lone "%" or "%u" at the end is dropped
            out += '_';
            i = digitsAt + 1;
        }
    }
    return out;
}

}  // namespace

std::string encodeName(std::string_view text) { return encode(text, Units::CodePointsUpToFFFF); }

std::string encodeArgument(std::string_view text) {
    if (text.empty()) return "%00";
    return encode(text, Units::CodePoints);
}

std::string encodeArgumentBytes(std::string_view text) {
    if (text.empty()) return "%00";
    return encode(text, Units::Bytes);
}

bool hasNonAscii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

std::string decodePercent(std::string_view word, bool utf8) { return decode(word, utf8, Malformed::Replace); }

std::string decodeBackslash(std::string_view word) {
    std::string out;
    out.reserve(word.size());
    for (size_t i = 0; i < word.size(); ++i) {
        char c = word[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i + 1 >= word.size()) break;  // trailing backslash is dropped
        char next = word[++i];
        out += next == '_' ? ' ' : next;
    }
    return out;
}

std::string decodeArgument(std::string_view word, int protocolLevel, bool utf8) {
    return protocolLevel >= 4 ? decodePercent(word, utf8) : decodeBackslash(word);
}

std::string decodeName(std::string_view encoded) { return decode(encoded, true, Malformed::Keep); }

}  // namespace kiln
