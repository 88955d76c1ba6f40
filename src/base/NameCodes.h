// The command protocol's text encoding of names and arguments, from both
// sides: the daemon decodes the arguments a client sends and encodes the
// names it sends back; the kiln client does the reverse. One copy, so the two
// sides cannot drift apart. Free functions without state.
#pragma once

#include <string>
#include <string_view>

namespace kiln {

// The name form of replies (export listings, digests, placeholder headers,
// projects): printable ASCII other than "%" stands for itself, every other
// value is "%hh" or, for a code point of a UTF-8 sequence above 255,
// "%uhhhh"; a byte outside valid UTF-8, and every byte of a code point above
// U+FFFF, is "%hh" of itself. So a name never carries a blank or a line end
// into a reply.
std::string encodeName(std::string_view text);

// One argument word of protocol level 4 and above, as the client sends it:
// the name form, except that a code point beyond U+FFFF becomes "_". The
// result never contains a blank and is never empty: an empty text becomes
// "%00", which the server reads as "_", so callers leave out arguments that
// would be empty.
std::string encodeArgument(std::string_view text);

// The same, byte by byte: every byte outside printable ASCII (and "%") is
// sent as "%hh" of the byte, so a UTF-8 name arrives as its UTF-8 bytes at a
// server that keeps file names as bytes.
std::string encodeArgumentBytes(std::string_view text);

// True when the text holds a byte of 128 or more.
bool hasNonAscii(std::string_view text);

// Argument decoding of protocol levels 4 and above: "%hh" is a byte,
// "%uhhhh" a code point; values above 127 stay single bytes unless utf8 is on
// (then a value above 255 becomes "_"). A NUL, and a "%" with the character
// after it (two after it for "%u") that start no complete escape, become "_";
// a "%" or "%u" at the very end is dropped.
std::string decodePercent(std::string_view word, bool utf8);
// Argument decoding of protocol levels 1 to 3: a backslash quotes the next
// character, "\_" is a blank.
std::string decodeBackslash(std::string_view word);
// Picks the decoding of the protocol level.
std::string decodeArgument(std::string_view word, int protocolLevel, bool utf8);

// A name as the server encodes it turned back into UTF-8 for display. A "%"
// that does not start a complete escape is kept as it is.
std::string decodeName(std::string_view encoded);

}  // namespace kiln
