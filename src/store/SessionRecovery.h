// SessionRecovery: after a crash or a power loss, a session directory may
// hold the upload files of transfers that never ended, and its info file may
// lag behind what was stored since it was last written (it is written when a
// session closes). Mending removes the leftovers and rewrites the info file
// from what is really there: the regular files of the data tracks, the
// highest track number and the bytes of every regular file.
#pragma once

#include <string>

#include "store/InfoFile.h"

namespace SessionRecovery {

// What a session directory holds, counted the way a session counts it.
SessionInfo countOnDisk(const std::string& directory);

// Mends the session directory `directory`; returns a description of what
// was mended for the log, empty when everything agreed.
std::string mend(const std::string& directory);

}  // namespace SessionRecovery
