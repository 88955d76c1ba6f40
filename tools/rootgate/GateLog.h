// Messages of the privileged helpers: to syslog (authpriv) and to standard
// error, which the server logs with the rest of the child's output. Never
// pass a password or other secret here.
#pragma once

#include <string>

namespace kilngate {

void openGateLog(const char* programName);
// priority is a syslog priority (LOG_NOTICE, LOG_WARNING, ...).
void gateLog(int priority, const std::string& text);
// Syslog only: for lines that carry words chosen by the caller (a user ID),
// which must not reach the output the server scans.
void gateSyslog(int priority, const std::string& text);
// Text from outside (user names, paths) made safe for one log line.
std::string printable(const std::string& text, size_t maxLength = 256);

} // namespace kilngate
