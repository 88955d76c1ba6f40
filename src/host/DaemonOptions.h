// The daemon's command line and the texts it prints and logs at start-up.
#pragma once

#include <string>
#include <sys/types.h>

struct DaemonOptions {
    std::string configFile;  // empty: the configuration's default file
    bool foreground = false;  // "--fg": do not go to the background
    bool toStdout = false;    // "--stdout": the log goes to standard output
    bool showUsage = false;   // any other argument
};

// Examines every argument after argument 0 in order; a later "--config="
// replaces an earlier one.
DaemonOptions parseDaemonArguments(int argc, char** argv);

// The usage text, with argument 0 in its third line.
std::string usageText(const char* argv0);

// "*** Kilnserver Pro 2.6.91b, " + the given date text.
std::string bannerLine(const std::string& dateTime);

// "uid = U, euid = E, gid = G, egid = F".
std::string identityLine(uid_t uid, uid_t euid, gid_t gid, gid_t egid);
