// Small codes of text shared by the server, its web pages and the package's
// tools: hexadecimal digits and UTF-8 sequences.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiln {

// Value of one hexadecimal digit, -1 for any other character.
int hexDigitValue(char c);

// Value of `digits` hexadecimal digits at text[at]; -1 when they are
// missing or one of them is no digit.
long hexNumberAt(std::string_view text, size_t at, size_t digits);

// Appends the UTF-8 form of a code point (up to U+10FFFF).
void appendUtf8(std::string& out, unsigned codePoint);

// Length of the well-formed UTF-8 sequence at text[i] and its code point;
// 0 when the bytes there are none (a single byte, an overlong form, a
// surrogate, a truncated sequence).
size_t utf8SequenceAt(std::string_view text, size_t i, unsigned& codePoint);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool isValidUtf8(std::string_view text);

}  // namespace kiln
