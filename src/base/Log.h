// Log: the one main log of the process ("log" in logDir, or standard output
// with --stdout). Entries are one line each: HHMMSS, " T" + 5-digit thread
// number, " L" + level, a blank and the text (newlines shown as "<br>").
// Repeated entries are folded into "repeated N times", the file is rotated
// daily to log-YYYYMMDD.txt when logLevel >= 2, and with supportForm on a
// transcript of recent entries is kept for the web pages.
//
// The log never reads the configuration: whoever reads it hands a LogSettings
// down through Log::configure at start-up and after every reload.
//
// Thread safety: every operation may be called from any thread. Logger::mutex_
// guards the file, the repeat folding, the rotation and the transcript; the
// numeric settings are atomics so that the level filter runs without a lock.
// A log call made from inside a write of the same thread (a nested call) is
// dropped. Log::requestReopen() is async-signal-safe and may be called from a
// signal handler; everything else must not.
#pragma once

#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class String;

struct LogSettings {
    int logLevel = 1;
    bool supportForm = true;
    std::string debug;   // trace names selected by substring
    std::string logDir;  // directory of the file "log"
    bool toStdout = false;
};

// One log instance. The process-wide one sits behind the static Log facade;
// tests make their own with an injected clock and thread numbering.
class Logger {
public:
    using Clock = std::function<time_t()>;
    using ThreadNumber = std::function<int()>;

    Logger();
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void configure(const LogSettings& settings);
    LogSettings settings() const;
    // Opens standard output or logDir/log (append). An empty logDir throws
    // "logDir does not exist"; a file that cannot be opened leaves the log
    // without a file, and later entries are dropped.
    void open();
    // Closes and opens logDir/log again (after an outside rotation); does
    // nothing without a file or on standard output.
    void reopen();
    // Async-signal-safe: the next write performs the reopen.
    void requestReopen() noexcept { reopenRequested_.store(true, std::memory_order_relaxed); }
    void close();
    bool isOpen() const;

    // True when an entry of this level would be used at all (file or transcript).
    bool wants(int level) const noexcept;
    bool traceEnabled(std::string_view name) const;

    void write(int level, std::string_view text);
    void write(int level, String&& text);
    void trace(std::string_view name, std::string_view text);
    void markError(std::string_view text);
    // The whole transcript; afterwards only its head (up to the first
    // "waiting for request..." or 200 entries) is kept.
    std::string takeTranscript();

    // Test hooks.
    void setClock(Clock clock);
    void setThreadNumber(ThreadNumber number);

private:
    void writeLocked(int level, const std::string& line, std::string_view message);
    void rotateIfNeeded(time_t now);
    void reopenLocked();
    void appendTranscript(const std::string& entry, std::string_view message);
    std::string logPath() const;
    bool wantsTrace(std::string_view name) const;

    std::atomic<int> logLevel_{1};
    std::atomic<bool> supportForm_{true};
    std::atomic<bool> reopenRequested_{false};

    mutable std::mutex settingsMutex_;  // guards debug_, logDir_, toStdout_
    std::string debug_;
    std::string logDir_;
    bool toStdout_ = false;

    mutable std::mutex mutex_;  // guards every field below
    int repeatCount_ = 0;
    std::string lastMessage_;
    bool haveLast_ = false;
    int lastLevel_ = 0;
    int lastHour_ = 0;
    FILE* file_ = nullptr;  // stdout, an owned FILE, or none
    bool fileIsStdout_ = false;
    std::string transcript_;
    size_t headMark_ = 0;
    size_t cutStart_ = 0;
    size_t cutEnd_ = 0;
    int transcriptLines_ = 0;
    Clock clock_;
    ThreadNumber threadNumber_;
};

// Static entry points to the process-wide log.
class Log {
public:
    static Logger& instance();

    static void configure(const LogSettings& settings) { instance().configure(settings); }
    static void open() { instance().open(); }
    static void open(const LogSettings& settings) { configure(settings); open(); }
    static void reopen() { instance().reopen(); }
    static void requestReopen() noexcept;  // async-signal-safe
    static bool wants(int level) noexcept;

    static void write(int level, std::string_view text);
    static void write(int level, String&& text);
    static void log(int level, std::string_view text) { write(level, text); }
    // printf-style, cut to 1023 characters, level 3 / level 4.
    static void print(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void printVerbose(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // Entry "name text" at the current logLevel, made only when the debug
    // setting contains the name (or logLevel > 8).
    static void trace(std::string_view name, std::string_view text);
    static void tracef(std::string_view name, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static bool traceEnabled(std::string_view name);
    static void markError(std::string_view text);
    static std::string takeTranscript();
};
