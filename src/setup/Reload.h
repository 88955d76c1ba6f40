// The configuration reload: re-reads the configuration files and checks that
// the machine can do what the configuration promises (user and group,
// directories, the outside tools the enabled features need, the writers and
// their raw devices). The first problem ends the reload and becomes the
// configuration error (level Config::fileErrorLevel) with its help text.
//
// Concurrency: works on a copy of the configuration that nobody else reads
// yet (see Config::update); the daemon installs it at start-up before
// connections are accepted, and later only while no command connection is
// open (its reloadWhenIdle holds the connection lock around it).
#pragma once

#include "process/ToolRun.h"
#include "recording/WriterDiscovery.h"

class Config;

struct ReloadEnvironment {
    ToolRunLimits limits;   // for every tool run of the reload
    DiscoveryFiles files;   // what writer discovery reads of the machine
};

// Never throws: a problem is logged as "reload(): " + message and recorded.
void reloadConfig(Config& config, const ReloadEnvironment& environment = {});
