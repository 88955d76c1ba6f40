/*
 * Percent-encodes names for replies through the shared text code helper.
 */
#include "protocol/NameEncoding.h"

#include "base/TextCodes.h"

namespace protocol {

std::string encodeName(std::string_view text) { return kiln::percentEncode(text, false); }

}  // namespace protocol
