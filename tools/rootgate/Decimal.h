// The whole numbers the privileged helpers take from their callers: plain
// decimal digits, nothing else, and bounded before they are used.
#pragma once

namespace kilngate {

// TEXT as a number of at most ten digits that is at most MAXVALUE; false for
// anything else (empty, a sign, blanks, other characters, too large).
bool parseDecimal(const char* text, unsigned long long maxValue, unsigned long long& value);

}  // namespace kilngate
