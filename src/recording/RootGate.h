// RootGate: the server's calls of the set-uid root gate program (the key
// rootGatePath), which does the few things that need root: PAM
// authentication, handing a raw device to the server user and listing the
// IDE drives. The gate runs through Process like any other tool, with an
// argument vector; secrets travel on its standard input only, never on its
// command line and never into a log.
//
// Thread safety: a RootGate holds only its path and settings; each call runs
// its own child, so one object may be used by several threads.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "process/Process.h"
#include "process/ToolRun.h"

struct IdeDevice {
    std::string device;     // e.g. "/dev/hdc"
    std::string mediaKind;  // e.g. "cdrom"
    std::string driver;     // e.g. "ide-cd" or "ide-scsi"
};

class RootGate {
public:
    // Seconds the PAM check waits for each output line of the gate.
    static constexpr int pamLineTimeoutSeconds = 30;
    // What a refused PAM login is told, whatever the reason.
    static constexpr const char* pamRefusal = "Could not authenticate with PAM";

    // The program named by rootGatePath in the current configuration; a
    // missing key or one of another type throws the accessor's message.
    static RootGate fromConfig();
    // Without settings the child runs take theirs from the configuration.
    explicit RootGate(std::string gatePath, std::optional<ProcessSettings> settings = std::nullopt);

    // Returns when the gate ended with result 0 and printed a line that
    // contains "authenticated"; throws "Could not authenticate with PAM"
    // otherwise. User ID and password go to the gate's standard input, one
    // line each; a user ID or password that holds a line end or a zero byte
    // is refused without running the gate, since it would shift the lines.
    void checkPAM(const std::string& userId, const std::string& password) const;

    // "-prepareDevice dev=<path> uid=<uid>", run within `limits`. Returns
    // the gate's result; the caller tests access to the device itself. A
    // gate that passes a limit throws "\"<gate> -prepareDevice\" <what it
    // did>". Not to be called while simulating (the callers skip it).
    int prepareDevice(const std::string& devicePath, uid_t uid, const ToolRunLimits& limits = {}) const;

    // "-listIDEDevices", run within `limits` (writer discovery runs it
    // inside a reload, which must end): one entry per non-empty output line,
    // split at white space (missing words stay empty). A gate that
    // cannot be run gives an empty list; one that passes a limit throws
    // "\"<gate> -listIDEDevices\" <what it did>".
    std::vector<IdeDevice> listIDEDevices(const ToolRunLimits& limits = {}) const;

    const std::string& path() const noexcept { return path_; }
    void setPamLineTimeout(int seconds) noexcept { pamLineTimeout_ = seconds; }

private:
    ProcessSettings processSettings() const;
    Process makeProcess() const;
    // One run of the gate within `limits`, `option` before `args`; a run
    // that passes a limit throws "\"<gate> <option>\" <what it did>".
    ToolOutput runWithin(const std::string& option, std::vector<std::string> args, const ToolRunLimits& limits) const;

    std::string path_;
    std::optional<ProcessSettings> settings_;
    int pamLineTimeout_ = pamLineTimeoutSeconds;
};
