/*
 * Sends messages to syslog; gateLog also copies them to standard error under the name openGateLog
 * stored, which is "kilngate" until then.
 */
#include "GateLog.h"

#include <cstdio>
#include <syslog.h>

namespace kilngate {

namespace {
const char* gProgramName = "kilngate";
}

void openGateLog(const char* programName) {
    // Only the pointer is kept, so the string must outlive later logging.
    gProgramName = programName;
    openlog(programName, LOG_PID, LOG_AUTHPRIV);
}

void gateLog(int priority, const std::string& text) {
    syslog(priority, "%s", text.c_str());
    std::fprintf(stderr, "%s: %s\n", gProgramName, text.c_str());
}

void gateSyslog(int priority, const std::string& text) { syslog(priority, "%s", text.c_str()); }

std::string printable(const std::string& text, size_t maxLength) {
    std::string out;
    for (unsigned char c : text) {
        // The dots come on top of maxLength, so the result can reach maxLength + 3 bytes.
        if (out.size() >= maxLength) {
            out += "...";
            break;
        }
        out += (c < 32 || c == 127) ? '?' : char(c);
    }
    return out;
}

} // namespace kilngate
