/*
 * Examines the outside tools: whether their files are in place with the needed permissions, and
 * what version or options they print. The run goes through one method that applies the reload's
 * settings and limits, and versionLines builds on it for tools that must print something. The
 * findings are parsed from the output and stored in the shared Config, where they replace those of
 * an earlier reload. An unusable tool ends the check with an Exception whose help often names an
 * error page.
 */
#include "setup/ToolChecks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "base/Words.h"
#include "config/Config.h"
#include "config/ToolPath.h"
#include "setup/FileChecks.h"

namespace {

std::string errorPage(const std::string& tool) { return "/config/error/" + tool + ".html"; }

// Whether the file holds `needle`, read in pieces (a program file may be large).
bool fileHolds(std::ifstream& in, const std::string& needle) {
    // The tail of each window is put before the next piece, so a match across a boundary is found.
    // With "resmgr", a piece ending in "resm" leaves its last six bytes in carry, and a next piece
    // starting with "gr" completes the word.
    std::string carry;
    char buffer[65536];
    while (in) {
        in.read(buffer, sizeof buffer);
        // The last read usually comes up short and sets the stream's fail state, yet its bytes
        // still count; gcount tells how many there are.
        std::streamsize got = in.gcount();
        if (got <= 0) break;
        std::string window = carry + std::string(buffer, static_cast<size_t>(got));
        if (contains(window, needle)) return true;
        carry = window.substr(window.size() > needle.size() ? window.size() - needle.size() : 0);
    }
    return false;
}

}  // namespace

// The process settings are a snapshot of the log settings at this moment. After config has been
// read again a new object is needed to pick up changes.
ToolChecks::ToolChecks(Config& config, ToolRunLimits limits)
    : config_(config), limits_(limits), settings_(processSettingsFor(logSettingsFrom(config))) {}

bool ToolChecks::simulation() const { return config_.getActiveBoolean("simulation"); }

ToolOutput ToolChecks::run(const std::string& program, const std::vector<std::string>& args,
                           const std::string& label, const std::string& help) {
    return runToolOrThrow(program, args, settings_, limits_, label, help);
}

// The returned list is never empty, which lets callers take front() without a test. The exit
// status is not examined here, so a tool that prints its text and then reports failure is still
// accepted.
std::vector<std::string> ToolChecks::versionLines(const std::string& name, const std::vector<std::string>& args,
                                                  const std::string& help) {
    std::string path = getToolPath(config_, name);
    std::string label = name;
    for (const std::string& arg : args) label += " " + arg;
    ToolOutput output = run(path, args, label, help);
    if (output.lines.empty()) throw Exception("Cannot run " + name + " (" + path + ")", help);
    // The move is written out because a member of a local object is not moved implicitly on
    // return.
    return std::move(output.lines);
}

// Either flag bit, 1 or 4, asks for setuid root, and bit 1 also for a readable internal copy,
// found under the key name + "InternalPath", such as cdrecordInternalPath. In simulation only the
// existence of the tool's file is checked.
void ToolChecks::checkTool(const std::string& name, int flags) {
    if (!simulation() && (flags & needsInternalCopy) != 0) {
        std::string internal = config_.getActiveValue(name + "InternalPath");
        if (::access(internal.c_str(), R_OK) != 0)
            throw Exception("Cannot read the required tool " + internal, errorPage(name));
    }
    std::string path = getToolPath(config_, name);
    if (!pathExists(path))
        throw Exception("The tool " + name + " (" + path + ") does not exist", "/config/tools.html#" + name);
    if (!simulation() && (flags & (needsInternalCopy | runsAsRootFlag)) != 0) checkSetuidRoot(config_, path);
    Log::write(2, name + " = " + path);
}

void ToolChecks::checkForResMgrPatch(const std::string& name) {
    std::string path = getToolPath(config_, name);
    Log::write(3, "Config::checkForResMgrPatch " + path);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Exception("Cannot read " + name + " (" + path + ")", errorPage(name));
    if (fileHolds(in, "resmgr")) throw Exception(name + " with resmgr patch", std::string("/config/error/resmgrPatch.html"));
}

void ToolChecks::testMkisofs() {
    std::string path = getToolPath(config_, "mkisofs");
    ToolOutput output = run(path, {"-version"}, "mkisofs -version", errorPage("mkisofs"));
    std::string text;
    for (const std::string& line : output.lines) {
        text = line;
        if (contains(line, ".mkisofsrc")) break;
    }
    // Comes before the exit status, so a run that printed nothing is reported as one that could
    // not start.
    if (text.empty()) throw Exception(std::string("Cannot run mkisofs"), errorPage("mkisofs"));
    if (output.result != 0) throw Exception(std::string("Error running mkisofs -version"), errorPage("mkisofs"));
    Log::write(3, "Config::testMkisofs(): " + text);
    std::vector<std::string> words = splitBlanks(text);
    if (words.size() < 2) throw Exception(std::string("Cannot get the version of mkisofs"), errorPage("mkisofs"));
    // The second word decides: a line starting "mkisofs 2.01-UTF-8" turns the flag on and is
    // stored as "mkisofs 2.01-UTF-8".
    config_.useUTF8 = contains(words[1], "UTF-8");
    config_.mkisofsVersion = words[0] + " " + words[1];
}

void ToolChecks::checkGrowisofsVersion() {
    const std::string help = "/config/error/dvd+rw-tools.html";
    std::vector<std::string> lines = versionLines("growisofs", {"-version"}, help);
    const std::string& line = lines.front();
    std::string version;
    // Two forms of the first line are understood. "growisofs 5.21" gives "5.21", and a line with
    // "growisofs by" and "version 7.1," gives "7.1,". Any other line leaves the text empty, and
    // the sscanf below then refuses it.
    if (line.rfind("growisofs ", 0) == 0) {
        version = line.substr(10);
    } else if (contains(line, "growisofs by") && contains(line, "version ")) {
        version = line.substr(line.find("version ") + 8);
    }
    config_.dvdToolsVersion = version;
    int major = 0, minor = 0;
    if (std::sscanf(version.c_str(), "%d.%d", &major, &minor) != 2)
        throw Exception(std::string("Unexpected output of \"growisofs -version\""), help);
    // Major and minor are compared as whole numbers, not as a decimal fraction: 5.9 is refused
    // because 9 is below 10, while 5.10 and 6.0 pass.
    if (major < 5 || (major == 5 && minor < 10))
        throw Exception("growisofs " + std::to_string(major) + "." + std::to_string(minor) + " is to old", help);
    // Cuts the stored text at the comma, so "7.1," becomes "7.1".
    size_t comma = version.find(',');
    if (comma != std::string::npos && comma > 0) config_.dvdToolsVersion = version.substr(0, comma);
}

void ToolChecks::checkCdrecordVersion() {
    std::string path = getToolPath(config_, "cdrecord");
    ToolOutput output = run(path, {"-version"}, "cdrecord -version");
    if (output.lines.empty()) throw Exception(std::string("Cannot run cdrecord"));
    // wodim opens with a line for front-ends that parse cdrecord's version
    // ("Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version
    // 2.01.01a03-dvd"); its "-dvd" is no DVD patch, and its own name and
    // version follow on the next line ("Wodim 1.1.11").
    std::string line = output.lines.front();
    if (line.starts_with("Cdrecord-yelling-line-to-tell-frontends") && output.lines.size() > 1) line = output.lines[1];
    std::vector<std::string> words = splitBlanks(line);
    if (words.size() < 2) throw Exception(std::string("Cannot get version of cdrecord"));
    config_.cdrecordVersion = words[0] + " " + words[1];
    Log::write(3, line);
    // Reads the program file itself, and is left out in simulation.
    if (!simulation()) checkForResMgrPatch("cdrecord");
    // The mark may stand in the name or the version: "Cdrecord-ProDVD 2.01" and "Cdrecord
    // 2.01-dvd" both count as patched, and are accepted only with tryPatchedCdrecord on.
    bool patched = contains(words[0], "DVD") || contains(words[0], "dvd") || contains(words[1], "dvd");
    if (!config_.getActiveBoolean("tryPatchedCdrecord") && patched)
        throw Exception(std::string("no original cdrecord"), std::string("/config/error/noOriginalCdrecord.html"));
    // Tested last, so an unreadable version or a patched program is reported in preference to a
    // failed exit status.
    if (output.result != 0) throw Exception(std::string("Error running \"cdrecord -version\""));
}

// Only file values are set here; runChecks activates them later. An option that the help text does
// not list leaves its key as the file had it.
void ToolChecks::checkCdrecordOptions() {
    ToolOutput output = run(getToolPath(config_, "cdrecord"), {"-help"}, "cdrecord -help");
    for (const std::string& line : output.lines) {
        if (contains(line, "gracetime=#")) config_.item("gracetime").setFileValue("2");
        if (contains(line, "-tao")) config_.item("cdrecordWantsTAO").setFileValue("on");
    }
}

// A line such as "Version 1.2.3 (2020)" gives "1.2.3". When no line matches, the version stays
// empty and that is no error.
void ToolChecks::checkMpg123Version() {
    std::vector<std::string> lines = versionLines("mpg123", {"--longhelp"}, errorPage("mpg123"));
    char version[256];
    config_.mpg123Version.clear();
    for (const std::string& line : lines) {
        if (std::sscanf(line.c_str(), "Version %255s", version) == 1) {
            config_.mpg123Version = version;
            return;
        }
    }
}

void ToolChecks::checkOgg123Version() {
    std::vector<std::string> lines = versionLines("ogg123", {"--version"}, errorPage("ogg123"));
    char name[256];
    char version[256];
    // A version found by an earlier reload must not outlive the program.
    config_.ogg123Version.clear();
    for (const std::string& line : lines) {
        // Takes the first line with two words and keeps what follows the first one, up to a colon:
        // "ogg123 1.0rc3" gives "1.0rc3", which is refused below. The width 255 leaves room for
        // the final null in the arrays.
        if (std::sscanf(line.c_str(), "%255s %255[^:]", name, version) == 2) {
            config_.ogg123Version = version;
            break;
        }
    }
    if (contains(config_.ogg123Version, "1.0rc"))
        throw Exception(config_.ogg123Version + " does not work with Emberdeck. Get 1.0!", errorPage("ogg123"));
}

void ToolChecks::checkSoxVersion() {
    std::vector<std::string> lines = versionLines("sox", {}, errorPage("sox"));
    char name[256];
    char version[256];
    config_.soxVersion.clear();
    for (const std::string& line : lines) {
        // Expects a line like "sox: Version 12.17"; name takes the part before the colon and
        // version the word after "Version". Without such a line the stored version stays empty.
        if (std::sscanf(line.c_str(), "%255[^:]: Version %255s", name, version) == 2) {
            config_.soxVersion = version;
            return;
        }
    }
}
