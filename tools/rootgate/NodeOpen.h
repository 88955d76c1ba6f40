// Opening a device node by the name realpath() gave for it, in the
// privileged helpers: between the two, the caller may have put a link in
// place of any directory on the way, not only of the last name.
#pragma once

#include <string>

namespace kilngate {

// An O_PATH descriptor of what `resolvedPath` names, or -1 (errno set) when
// a symbolic link lies anywhere on the way now. Nothing is opened for
// reading or writing, so no driver sees an open; a descriptor to read
// through is opened from this one's /proc/self/fd name after the checks.
int openNodeWithoutLinks(const std::string& resolvedPath);

}  // namespace kilngate
