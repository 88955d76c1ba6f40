/*
 * Runs the whole configuration reload as one fixed sequence of checks, each of which throws at the
 * first problem. reloadConfig is the outer shell: it clears an old error, calls runChecks and
 * turns an exception into the configuration error. The steps share the Config object, which they
 * both read and fill, so their order matters: the file is read before its values are checked, and
 * the writers are discovered before their raw devices are opened up. ToolChecks carries the
 * process settings and limits for the tool runs.
 */
#include "setup/Reload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "config/Config.h"
#include "config/Settings.h"
#include "config/ToolPath.h"
#include "recording/RootGate.h"
#include "setup/FileChecks.h"
#include "setup/ToolChecks.h"

namespace {

// Copies what the diagnostic programs print into the log; they may be
// missing and may fail.
void runDiagnostics(ToolChecks& tools, const std::vector<std::vector<std::string>>& commands) {
    // The first element of each command is the program and the rest are its arguments. The exit
    // status is not looked at, and five seconds is the limit for each program.
    for (const auto& command : commands) {
        std::vector<std::string> args(command.begin() + 1, command.end());
        ToolOutput output = runTool(command.front(), args, tools.settings(), {.timeoutSeconds = 5});
        for (const std::string& line : output.lines) Log::write(2, line);
    }
}

// The text is stored whole and unparsed. This runs before config.read(), so it relies on configDir
// being set already.
void readMimeTypes(Config& config) {
    std::string path = joinPath(config.configDir, "mime.types");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Exception("Cannot open " + path);
    std::ostringstream text;
    text << in.rdbuf();
    config.mimeTypes = text.str();
}

// The process must already run under the configured user and group. Both effective ids have to
// match; nothing is switched here.
void checkIdentity(const Config& config) {
    if (::geteuid() != config.uid || ::getegid() != config.gid) {
        throw Exception("Cannot set user \"" + config.user + "\" and group \"" + config.group + "\"",
                        std::string("Restart Kilnserver as root by [/etc/init.d/Kilnserver restart]"));
    }
    Log::write(5, "Config::reload(): geteuid() = " + std::to_string(::geteuid()));
}

// Tests existence only. Doing so before checkDirectoryPermissions keeps a missing directory from
// being reported as a permission problem, since a failed stat there counts as a refusal.
void checkDirectories(const Config& config) {
    for (const char* key : {"logDir", "projectsDir", "spoolDir"}) {
        std::string path = config.getActiveValue(key);
        if (!pathExists(path)) throw Exception(std::string(key) + " " + path + " does not exist");
        Log::write(5, std::string("Config::reload(): ") + key + " = " + path);
    }
}

// The numbers are flag bits for checkTool, which acts on 1 and 4. So 3 asks for a readable
// internal copy and a setuid root program, 4 and 6 for setuid root alone, and 0 and 2 only for a
// file that exists.
void checkTools(Config& config, ToolChecks& tools) {
    bool simulation = config.getActiveBoolean("simulation");
    if (config.getActiveBoolean("cdrdao")) tools.checkTool("cdrdao", 3);
    tools.checkTool("cdrecord", 3);
    if (config.getActiveBoolean("DVDSupport")) {
        tools.checkTool("dvd+rw-format", 2);
        tools.checkTool("dvd+rw-mediainfo", 0);
        tools.checkTool("growisofs", 2);
        tools.checkGrowisofsVersion();
    }
    tools.checkTool("mkisofs", 1);
    // checkTool leaves out the internal copy in simulation, but the one of mkisofs must be
    // readable even then.
    if (simulation) {
        std::string internal = config.getActiveValue("mkisofsInternalPath");
        if (::access(internal.c_str(), R_OK) != 0)
            throw Exception("Cannot read the required tool " + internal, std::string("/config/error/mkisofs.html"));
    }
    if (config.getActiveBoolean("audioCDSupport")) {
        if (config.getActiveBoolean("MP3decoding")) tools.checkTool("mpg123", 0);
        if (config.getActiveBoolean("oggDecoding")) tools.checkTool("ogg123", 0);
        tools.checkTool("sox", 0);
    }
    tools.checkTool("setScheduler", 4);
    if (config.getActiveInt("verify") >= 1) tools.checkTool("verify", 6);
}

void checkRawDevices(Config& config, ToolChecks& tools) {
    if (config.getActiveBoolean("simulation")) return;
    std::string gate = config.getActiveValue("rootGatePath");
    for (int i = 0; i < config.writerCount; ++i) {
        const std::string& device = config.writers[static_cast<size_t>(i)].rawDevice;
        if (!pathExists(device)) throw Exception("The raw device " + device + " does not exist!");
        // Tested inside the loop, so a machine without writers needs no gate.
        if (!pathExists(gate)) throw Exception("Cannot find " + gate, std::string("/config/tools.html#rootGatePath"));
        // The gate prepares the device first; the access test below then judges the result of that
        // step.
        RootGate(gate, tools.settings()).prepareDevice(device, config.uid, tools.limits());
        if (::access(device.c_str(), R_OK | W_OK) != 0) {
            throw Exception("Cannot read and/or write the raw device " + device + "!",
                            "Try\n<table bgcolor=\"#FFFFF0\" cellpadding=\"10\" width=\"100%\"><tr><td><pre>$ chown " +
                                config.user + " " + device + "\n$ chmod u+rw " + device + "</pre></td></tr></table>");
        }
    }
}

void checkAudioVersions(Config& config, ToolChecks& tools) {
    if (!config.getActiveBoolean("audioCDSupport")) return;
    if (config.getActiveBoolean("MP3decoding")) tools.checkMpg123Version();
    if (config.getActiveBoolean("oggDecoding")) tools.checkOgg123Version();
    tools.checkSoxVersion();
}

// The level is asked first, so that no strings are built for lines that would not be logged.
void logKeys(const Config& config) {
    if (!Log::wants(5)) return;
    for (int i = 0; i < config.keyCount(); ++i) {
        const ConfigItem& item = config.itemAt(i);
        Log::write(5, "\"" + item.name + "\" \"" + item.activeValue->toString()->str() + "\"");
    }
}

void runChecks(Config& config, const ReloadEnvironment& environment) {
    // ToolChecks takes its process settings when it is constructed. This object therefore keeps
    // the log settings from before config.read() and serves the diagnostics only.
    ToolChecks diagnostics(config, environment.limits);
    runDiagnostics(diagnostics, {{"/bin/uname", "-a"},
                                 {"/bin/rpm", "-q", "Emberdeck"},
                                 {config.getActiveValue("cdrecordInternalPath"), "-version"},
                                 {config.getActiveValue("mkisofsInternalPath"), "-version"}});
    readMimeTypes(config);
    config.read();
    logKeys(config);
    checkIdentity(config);
    checkDirectories(config);

    // Tool runs take the log settings of the file just read.
    ToolChecks tools(config, environment.limits);
    checkTools(config, tools);
    config.activateFileValues();
    checkFileAccess(config, "accounts", config.accountsFile);
    checkFileAccess(config, "config", config.configFile);
    checkFileAccess(config, "password", config.passwordFile());
    checkDirectoryPermissions(config);
    tools.testMkisofs();
    tools.checkCdrecordVersion();
    tools.checkCdrecordOptions();

    WriterDiscovery discovery(config, environment.files, environment.limits);
    discovery.run();
    checkRawDevices(config, tools);
    checkAudioVersions(config, tools);
    // A second call is needed because checkCdrecordOptions has set file values, such as gracetime,
    // since the first one.
    config.activateFileValues();
    config.resetEditorValues();
}

}  // namespace

void reloadConfig(Config& config, const ReloadEnvironment& environment) {
    Log::write(1, "Config::reload() started");
    Config::ErrorState error = config.error();
    // An error of a lower level whose text does not hold "pending" survives the reload, unless a
    // check fails and replaces it.
    if (error.level >= Config::fileErrorLevel || error.text.find("pending") != std::string::npos) config.clearError();
    try {
        // What the checks stored in config before a failure, such as mimeTypes, is not rolled
        // back.
        runChecks(config, environment);
    } catch (const Exception& e) {
        Log::write(1, "reload(): " + e.message());
        config.setError(Config::fileErrorLevel, e.message(), e.help());
    } catch (const std::exception& e) {
        // Not expected from the checks; still a reason to refuse clients.
        Log::write(1, std::string("reload(): ") + e.what());
        config.setError(Config::fileErrorLevel, e.what(), "");
    }
}
