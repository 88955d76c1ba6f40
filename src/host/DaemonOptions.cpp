/*
 * Turns the command line into a DaemonOptions value and words the usage, banner and identity
 * texts. The functions share no state and print or log nothing themselves; what they build goes
 * back to the caller.
 */
#include "host/DaemonOptions.h"

#include <cstring>
#include <string_view>

#include "base/Version.h"

DaemonOptions parseDaemonArguments(int argc, char** argv) {
    constexpr std::string_view configPrefix = "--config=";
    DaemonOptions options;
    // With no arguments the loop body does not run and the defaults of DaemonOptions come back.
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        std::string_view argument = argv[i];
        // substr clamps its length, so an argument shorter than the prefix compares unequal
        // instead of throwing. "--config=a.conf" leaves "a.conf"; a bare "--config=" leaves an
        // empty name, which selects the default file.
        if (argument.substr(0, configPrefix.size()) == configPrefix)
            options.configFile = std::string(argument.substr(configPrefix.size()));
        else if (argument == "--fg")
            options.foreground = true;
        else if (argument == "--stdout")
            options.toStdout = true;
        else
            options.showUsage = true;
    }
    return options;
}

std::string usageText(const char* argv0) {
    std::string text;
    text += std::string(kiln::programName) + kiln::editionSuffix + " " + kiln::programVersion + "\n";
    text += "Copyright (c) the Kilnserver developers. Recording service for CD and DVD writers.\n";
    text += "Usage: " + std::string(argv0 != nullptr ? argv0 : "") + " [options]\n";
    text += "\t--config=FILE\tthe configuration file to use\n";
    text += "\t--fg\t\tdo not go to the background\n";
    text += "\t--stdout\twrite the log to stdout\n";
    text += "\n";
    return text;
}

std::string bannerLine(const std::string& dateTime) {
    return std::string("*** ") + kiln::programName + kiln::editionSuffix + " " + kiln::programVersion + ", " +
           dateTime;
}

std::string identityLine(uid_t uid, uid_t euid, gid_t gid, gid_t egid) {
    return "uid = " + std::to_string(uid) + ", euid = " + std::to_string(euid) + ", gid = " + std::to_string(gid) +
           ", egid = " + std::to_string(egid);
}
