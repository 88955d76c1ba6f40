// The checks of the outside tools at a reload: present, readable, allowed to
// run as root where they must, and of a version the server can work with.
// Each check runs its tool through runTool, so a tool that hangs or floods
// its output is stopped and reported instead of holding the reload.
// Problems are thrown as Exception(message, help).
#pragma once

#include <string>

#include "process/Process.h"
#include "process/ToolRun.h"

class Config;

// Flag bits of checkTool.
inline constexpr int needsInternalCopy = 1;
inline constexpr int runsAsRootFlag = 4;  // together with needsInternalCopy: must run as root

class ToolChecks {
public:
    explicit ToolChecks(Config& config, ToolRunLimits limits = {});

    void checkTool(const std::string& name, int flags);
    // Refuses a program file that holds "resmgr" (built with the resource
    // manager patch).
    void checkForResMgrPatch(const std::string& name);
    // The mkisofs name and version; the effective UTF-8 flag.
    void testMkisofs();
    // growisofs 5.10 or newer; stores the DVD tools version text.
    void checkGrowisofsVersion();
    // The cdrecord name text, the origin test and the resource manager test.
    void checkCdrecordVersion();
    // Options that cdrecord's "-help" lists: "gracetime=#" sets the file
    // value of gracetime to 2, "-tao" sets cdrecordWantsTAO.
    void checkCdrecordOptions();
    void checkMpg123Version();
    void checkOgg123Version();
    void checkSoxVersion();

    // A tool run with the reload's limits; a stopped run throws
    // "\"<label>\" did not finish ..." with `help`.
    ToolOutput run(const std::string& program, const std::vector<std::string>& args, const std::string& label,
                   const std::string& help = {});
    const ProcessSettings& settings() const { return settings_; }
    const ToolRunLimits& limits() const { return limits_; }

private:
    bool simulation() const;
    // What the tool `name` prints when run with `args` (the run's label is
    // the name and the arguments); a tool that prints nothing throws
    // "Cannot run <name> (<path>)" with `help`.
    std::vector<std::string> versionLines(const std::string& name, const std::vector<std::string>& args,
                                          const std::string& help);

    Config& config_;
    ToolRunLimits limits_;
    ProcessSettings settings_;
};
