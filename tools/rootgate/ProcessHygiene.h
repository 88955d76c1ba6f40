// First steps of a program that may run with more rights than its caller:
// it trusts nothing it inherited from that caller.
#pragma once

namespace kilngate {

// Fixed umask, descriptors 0-2 open (on /dev/null if need be), every other
// descriptor closed, no core files, no file-size limit (when it may be lifted),
// default signal dispositions for the signals the caller may have ignored,
// an empty signal mask, an environment reduced to an allow-list and a fixed
// PATH. Ends the process when 0-2 cannot be opened.
void sanitizeProcess();

// False while a file-size limit holds that sanitizeProcess could not lift:
// a request whose writes must not fail half-way is then refused.
bool fileSizeUnlimited();

} // namespace kilngate
