// ToolRun: one run of an outside tool whose whole output is wanted at once,
// as the environment checks and writer discovery need it. Unlike a recording
// step these runs happen inside a configuration reload, which must end even
// when a tool hangs or never stops talking: the run has one deadline for the
// whole output and a limit on the lines kept; a tool that passes either is
// stopped.
//
// Thread safety: a ToolRun is used by one thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "process/Process.h"

struct ToolOutput {
    std::vector<std::string> lines;  // standard output and error, merged
    int result = -1;                 // Process::getResult()
    // Why the run was stopped, e.g. "did not finish within 30 seconds";
    // empty when it ended on its own.
    std::string failure;

    bool stopped() const { return !failure.empty(); }
};

struct ToolRunLimits {
    int timeoutSeconds = 30;
    size_t maxLines = 20000;
};

// Runs `program` with `args` (never through a shell), its standard input
// closed. A program that cannot be started gives no lines and the result of
// Process (128 when it cannot be executed).
ToolOutput runTool(const std::string& program, const std::vector<std::string>& args,
                   const ProcessSettings& settings, const ToolRunLimits& limits = {});

// runTool for a caller that cannot go on with a run that was stopped: such
// a run throws "\"<label>\" <why it was stopped>" with `help`.
ToolOutput runToolOrThrow(const std::string& program, const std::vector<std::string>& args,
                          const ProcessSettings& settings, const ToolRunLimits& limits, const std::string& label,
                          const std::string& help = {});
