// "kiln check": a mounted disc, a directory, an ISO image file or a disc
// device checked against a manifest of SHA-256 digests (MANIFEST.sha256 at
// its top, or one kept elsewhere). An image is read without mounting it,
// through the verification tool's ISO 9660 reader.
#pragma once

#include "Display.h"

#include <string>

namespace kiln {

// Prints "missing:", "changed:", "unreadable:" and "unsafe:" lines and a final
// "checked:" line. Returns 0 when every file matches, 1 when one does not,
// 5 when the check could not be made (no manifest, not a disc).
int checkDisc(const std::string& path, const std::string& manifestFile, Display& display);

}  // namespace kiln
