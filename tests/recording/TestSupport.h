// Small helpers of the child-process tests: a throw-away directory, file
// access, and a look at the descriptors and children of the test process.
#pragma once

#include "../support/TempDir.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Log.h"
#include "process/Process.h"


inline bool fileExists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

inline int openDescriptorCount() {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (struct dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count - 1;  // the directory's own descriptor
}

// True when `pid` is gone or only a zombie waiting for someone else.
inline bool processEnded(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Polls for a short while, since a killed process takes a moment to go.
inline bool processEndsSoon(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        if (processEnded(pid)) return true;
        ::usleep(10000);
    }
    return false;
}

inline std::vector<std::string> drain(Process& process, int timeoutSeconds = 10) {
    std::vector<std::string> lines;
    while (std::optional<std::string> line = process.readLine(timeoutSeconds)) lines.push_back(*line);
    return lines;
}

inline ProcessSettings quietSettings(const std::string& logDir = "/tmp") {
    ProcessSettings settings;
    settings.logLevel = 1;
    settings.logDir = logDir;
    settings.terminateGraceMs = 2000;
    return settings;
}

// Points the process-wide log at a file in `dir` for one test and closes it
// again afterwards.
class LogCapture {
public:
    LogCapture(const std::string& dir, int logLevel, const std::string& debug = {}) : dir_(dir) {
        LogSettings settings;
        settings.logLevel = logLevel;
        settings.supportForm = true;
        settings.debug = debug;
        settings.logDir = dir;
        Log::configure(settings);
        Log::open();
        Log::takeTranscript();
    }
    ~LogCapture() {
        Log::instance().close();
        Log::configure(LogSettings{});
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return readFile(dir_ + "/log"); }

private:
    std::string dir_;
};
