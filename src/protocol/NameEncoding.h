// The encoding of names the server sends back to the client (export listings,
// digests, placeholder headers, projects): the inverse of the argument
// decoding of protocol level 4. Printable ASCII other than "%" stands for
// itself; every other value is "%hh" or, for a code point above 255 of a
// UTF-8 sequence, "%uhhhh". So a name never carries a blank or a line end
// into a reply.
#pragma once

#include <string>
#include <string_view>

namespace protocol {

std::string encodeName(std::string_view text);

}  // namespace protocol
