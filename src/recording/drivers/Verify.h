// The checks of a written disc: the short test read with readcd, the
// comparison of the disc with the session by the verify tool (which the
// client may cancel), and the verify tool's reading of the preparer text of
// the last session.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "recording/drivers/ProgressSink.h"
#include "recording/drivers/ToolSetup.h"

struct MediumInfo;

// Only data sessions and image tracks can be compared with the disc.
bool isVerifiable(bool firstTrackIsDirectory, const std::string& firstTrackPath);

// "maxSpeed=N", "-manifest" when the disc's files are also read against
// the MANIFEST.sha256 written with them, the track (a session's first track,
// or the source drive's reading device for a copy), the writer's reading
// device.
std::vector<std::string> verifyArgs(int maxSpeed, const std::string& trackPath, const std::string& device,
                                    bool withManifest = false);

struct VerifyOutcome {
    int errors = 0;           // lines beginning "error:"
    bool cancelled = false;   // the client stopped it
    std::string lastMessage;  // the last line that was not progress
};

// The caller first decides whether to verify at all (laser off: no; see
// isVerifiable), sets the writer to verifying with the hint "verifying",
// reloads the tray when needed and runs the test read.
//
// Runs the verify tool: "Kilnverify" tool lines and "percentDone" hints to
// the sink; after each line the sink is asked whether the client cancelled,
// and the tool is then stopped (Process::cancel) and read to its end. Errors
// on a data session throw "<n> verify errors"; otherwise a cancelled run
// ends quietly and a failed one throws its last message. The tool inherits
// `inheritedFds` (files of the session it reads as "/dev/fd/N").
VerifyOutcome runVerify(const ToolSetup& verify, int maxSpeed, const std::string& trackPath, const std::string& device,
                        bool dataSession, ProgressSink& sink, const std::vector<int>& inheritedFds = {},
                        bool withManifest = false);

struct DiscCheckOutcome {
    long problems = 0;        // "missing:", "changed:", "unreadable:", "unsafe:", "malformed:" lines
    std::string summary;      // the tool's "checked: ..." line
    bool cancelled = false;   // the client stopped it
};

// Reads the disc in `device` against the MANIFEST.sha256 on it (the verify
// tool's "-checkManifest"): every problem line and the summary go to the
// sink as "CHECK" tool lines; after each line the sink is asked whether the
// client cancelled. Throws the tool's message when there was nothing to
// check against (no ISO 9660 volume, no manifest).
DiscCheckOutcome runDiscCheck(const ToolSetup& verify, const std::string& device, ProgressSink& sink);

// The test read of the first two sectors: "dev=", "speed=", "sectors=0-1"
// and "f=" with the file <privateDir>/CD-<writer>-S0. The file lives in a
// directory only the server's user may write, never in a shared one where
// another user could have put a link in its place.
std::vector<std::string> readcdArgs(const std::string& address, int readSpeed, const std::string& privateDir,
                                    int writerIndex);
// 120 seconds of silence: "readcd timeout"; a failure: "readcd failed".
// Simulated drives have no device to read: the caller skips it then. A
// directory that is not the server user's own, or that others may write,
// is refused.
void runReadcd(const ToolSetup& readcd, const std::string& address, int readSpeed, const std::string& privateDir,
               int writerIndex);

// The preparer text of the session starting at `lastSessionStart`
// ("-readISOHeader"), stored in the medium block; the tool's result is not
// examined.
void readISOHeader(const ToolSetup& verify, long lastSessionStart, const std::string& device, MediumInfo& medium);

constexpr int readcdTimeoutSeconds = 120;
