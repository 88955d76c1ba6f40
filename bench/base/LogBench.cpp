// Cost of log entries: one above logLevel must be close to free, since the
// recording code logs every line of every child process at level 5 and the
// HTTP server its internals at level 6.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/Log.h"

namespace {

LogSettings settingsFor(int logLevel, const std::string& dir) {
    LogSettings settings;
    settings.logLevel = logLevel;
    settings.supportForm = true;
    settings.logDir = dir;
    return settings;
}

// A log directory that is removed again when the benchmark ends.
class ScratchDir {
public:
    ScratchDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kiln-bench-XXXXXX";
        if (char* made = mkdtemp(pattern.data())) path_ = made;
    }
    ~ScratchDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

void BM_EntryAboveLogLevel(benchmark::State& state) {
    ScratchDir dir;
    Logger log;
    log.configure(settingsFor(1, dir.path()));
    log.open();
    for (auto _ : state) log.write(6, "HTTPServer::run() OK");
}
BENCHMARK(BM_EntryAboveLogLevel);

void BM_ProcessLogEntryAboveLogLevel(benchmark::State& state) {
    ScratchDir dir;
    Log::configure(settingsFor(1, dir.path()));
    Log::open();
    for (auto _ : state) Log::write(6, "HTTPServer::run() OK");
    Log::instance().close();
}
BENCHMARK(BM_ProcessLogEntryAboveLogLevel);

void BM_TraceNotSelected(benchmark::State& state) {
    ScratchDir dir;
    Logger log;
    log.configure(settingsFor(5, dir.path()));
    log.open();
    for (auto _ : state) log.trace("Process", "line of a child");
}
BENCHMARK(BM_TraceNotSelected);

// For comparison: an entry that reaches the file (distinct texts, no folding).
void BM_EntryWrittenToFile(benchmark::State& state) {
    ScratchDir dir;
    Logger log;
    log.configure(settingsFor(1, dir.path()));
    log.open();
    std::string text = "Track 01: 12 of 700 MB written";
    int i = 0;
    for (auto _ : state) {
        text.back() = static_cast<char>('0' + (i++ % 10));
        log.write(1, text);
    }
    log.close();
}
BENCHMARK(BM_EntryWrittenToFile);

}  // namespace
