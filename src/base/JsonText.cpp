/*
 * Builds JSON by appending to one string. The Writer's calls add structure and values, and
 * needComma_ tells each of them whether a comma is due. Nesting is not checked: the caller must
 * match every begin with its end and write a key before each value of an object.
 */
#include "base/JsonText.h"

#include <cstdio>

#include "base/TextCodes.h"

namespace json {

namespace {

void appendEscape(std::string& out, unsigned code) {
    char text[8];
    std::snprintf(text, sizeof text, "\\u%04x", code);
    out += text;
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            unsigned code = 0;
            size_t length = kiln::utf8SequenceAt(text, i, code);
            // A byte that starts no sequence is converted alone, so a single 0xE9 becomes the two
            // bytes C3 A9.
            if (length == 0) {
                kiln::appendUtf8(out, c);  // a lone byte: Latin-1
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Escaping these keeps a value from closing a script element when the JSON is embedded in
        // an HTML page.
        case '<':
        case '>':
        case '&': appendEscape(out, c); break;
        default:
            if (c < 0x20 || c == 0x7f)
                appendEscape(out, c);
            else
                out += static_cast<char>(c);
        }
        ++i;
    }
    out += '"';
    return out;
}

// An array of 1 and 2 shows the flag at work: '[' clears it, 1 goes out bare and sets it, 2 gets
// the comma.
void Writer::separate() {
    if (needComma_) out_ += ',';
    needComma_ = true;
}

Writer& Writer::beginObject() {
    separate();
    out_ += '{';
    needComma_ = false;
    return *this;
}

Writer& Writer::endObject() {
    out_ += '}';
    // The closed object is itself a finished value, so a sibling after it needs a comma.
    needComma_ = true;
    return *this;
}

Writer& Writer::beginArray() {
    separate();
    out_ += '[';
    needComma_ = false;
    return *this;
}

Writer& Writer::endArray() {
    out_ += ']';
    needComma_ = true;
    return *this;
}

Writer& Writer::key(std::string_view name) {
    separate();
    out_ += quoted(name);
    out_ += ':';
    // Cleared so that the value follows the colon directly.
    needComma_ = false;
    return *this;
}

Writer& Writer::value(std::string_view text) {
    separate();
    out_ += quoted(text);
    return *this;
}

Writer& Writer::value(int64_t number) {
    separate();
    out_ += std::to_string(number);
    return *this;
}

Writer& Writer::value(bool flag) {
    separate();
    out_ += flag ? "true" : "false";
    return *this;
}

Writer& Writer::null() {
    separate();
    out_ += "null";
    return *this;
}

// The text goes in unchecked and must be one complete JSON value.
Writer& Writer::raw(std::string_view json) {
    separate();
    out_ += json;
    return *this;
}

}  // namespace json
