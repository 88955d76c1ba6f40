/*
 * Turns decimal text into a bounded number and writes the caller's variable only on success.
 */
#include "Decimal.h"

#include <cstring>

namespace kilngate {

bool parseDecimal(const char* text, unsigned long long maxValue, unsigned long long& value) {
    // Ten digits cannot overflow the sum below.
    if (!text || !*text || std::strlen(text) > 10)
        return false;
    unsigned long long v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        // For "407", v goes 4, 40, 407; ten nines give 9999999999, well within 64 bits.
        v = v * 10 + static_cast<unsigned>(*p - '0');
    }
    if (v > maxValue)
        return false;
    value = v;
    return true;
}

}  // namespace kilngate
