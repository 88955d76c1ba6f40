// Small codes of text shared by the server, its web pages and the package's
// tools: hexadecimal digits, UTF-8 sequences, and the "%hh"/"%uhhhh" form in
// which names travel in the command protocol.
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

// The protocol's name form: printable ASCII other than "%" stands for
// itself, every other value is "%hh" or, for a code point of a UTF-8
// sequence above 255, "%uhhhh"; a byte outside valid UTF-8 is "%hh" of
// itself. Code points above U+FFFF have no "%u" form: they become "_" when
// `replaceBeyondFFFF`, else their bytes are sent one by one.
std::string percentEncode(std::string_view text, bool replaceBeyondFFFF);

}  // namespace kiln
