// ToolSetup: how one run of an outside tool is set up, handed in by the caller
// so that the drivers never look up paths or settings themselves: the
// executable (getToolPath in the daemon), the child-process settings (none:
// the current configuration) and the connection's numbered output log.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "process/Process.h"
#include "recording/FromConfig.h"

struct ToolSetup {
    std::string program;
    std::optional<ProcessSettings> settings;
    std::optional<std::string> logFile;

    // A Process (or driver class derived from it, whose constructor takes
    // the program path and the settings first) with the output log set.
    template <typename P = Process, typename... Args>
    std::unique_ptr<P> make(Args&&... args) const {
        std::unique_ptr<P> process = std::make_unique<P>(program, settings ? *settings : processSettingsFromConfig(),
                                                         std::forward<Args>(args)...);
        process->setLogFile(logFile);
        return process;
    }
};
