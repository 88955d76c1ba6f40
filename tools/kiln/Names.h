// Text encoding of the command protocol at level 4 and above, from the
// client's side: arguments are encoded so that blanks, "%" and bytes outside
// printable ASCII survive the server's word splitting, and names that the
// server sends back are decoded into UTF-8 for display.
#pragma once

#include <string>
#include <string_view>

namespace kiln {

// One argument word. Valid UTF-8 sequences become their code points ("%XX"
// below 256, "%uXXXX" up to U+FFFF); a byte that is not part of valid UTF-8
// is sent as "%XX" of the byte itself. Code points beyond U+FFFF cannot be
// written and become "_". The result never contains a blank and is never
// empty: an empty text becomes "%00", which the server reads as "_", so
// callers leave out arguments that would be empty.
std::string encodeArgument(std::string_view text);

// The same, byte by byte: every byte outside printable ASCII (and "%") is
// sent as "%XX" of the byte, so a UTF-8 name arrives as its UTF-8 bytes at a
// server that keeps file names as bytes (when its image builder has no UTF-8
// support, the server turns "%XX" into the byte XX and "%uXXXX" into "_").
std::string encodeArgumentBytes(std::string_view text);

// True when the text holds a byte of 128 or more.
bool hasNonAscii(std::string_view text);

// A name as the server encodes it ("%XX" for a value up to 255, "%uXXXX"
// above), turned back into UTF-8. A "%" that does not start a complete
// escape is kept as it is.
std::string decodeName(std::string_view encoded);

}  // namespace kiln
