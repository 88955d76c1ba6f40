/*
 * Turns each log call into one line for the file or standard output and, with supportForm on, for
 * a transcript in memory. A call passes the level filter and has its newlines replaced before it
 * takes mutex_; under that lock come a pending reopen, the folding of repeats, the rotation and
 * the output. The settings have a lock of their own. Where both are held, mutex_ is taken first,
 * so code holding settingsMutex_ must not ask for mutex_. A changed directory or output takes
 * effect when the file is next opened.
 */
#include "base/Log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "base/Exception.h"
#include "base/Paths.h"
#include "base/String.h"
#include "base/Thread.h"

namespace {

// The log a thread is writing to right now: a log call made from inside that
// write (for instance the buffer report) is dropped instead of deadlocking.
thread_local const Logger* writingLog = nullptr;

// Clears the mark on every way out of write(), the early return without a file included.
class WritingGuard {
public:
    explicit WritingGuard(const Logger* log) { writingLog = log; }
    ~WritingGuard() { writingLog = nullptr; }
    WritingGuard(const WritingGuard&) = delete;
    WritingGuard& operator=(const WritingGuard&) = delete;
};

// Limits of the transcript, counted in entries: the first 200 at most are its head, and when the
// count reaches 1000 the text from the head's end to entry 600 gives way to cutLine.
constexpr size_t headLines = 200;
constexpr int cutMarkLines = 600;
constexpr int cutLines = 1000;
constexpr std::string_view headEnd = "waiting for request...";
constexpr std::string_view cutLine = "<-- cut -->\n";

// A thread that has no Thread object is logged as number 0.
int defaultThreadNumber() {
    Thread* thread = Thread::currentThread();
    return thread ? thread->getNumber() : 0;
}

// vsnprintf ends the text within the buffer, so long messages are cut; a formatting error gives an
// empty message.
std::string formatted(const char* format, va_list args) {
    char text[1024];
    int n = vsnprintf(text, sizeof text, format, args);
    if (n < 0) text[0] = '\0';
    return text;
}

}  // namespace

Logger::Logger() : clock_([] { return time(nullptr); }), threadNumber_(defaultThreadNumber) {}

Logger::~Logger() { close(); }

// The two atomics are stored outside the lock, so another thread can see the new level a moment
// before the new directory.
void Logger::configure(const LogSettings& settings) {
    logLevel_.store(settings.logLevel);
    supportForm_.store(settings.supportForm);
    std::lock_guard<std::mutex> lock(settingsMutex_);
    debug_ = settings.debug;
    logDir_ = settings.logDir;
    toStdout_ = settings.toStdout;
}

LogSettings Logger::settings() const {
    LogSettings result;
    result.logLevel = logLevel_.load();
    result.supportForm = supportForm_.load();
    std::lock_guard<std::mutex> lock(settingsMutex_);
    result.debug = debug_;
    result.logDir = logDir_;
    result.toStdout = toStdout_;
    return result;
}

// Takes settingsMutex_, which the caller must not hold. "/var/log//" gives "/var/log/log", while a
// lone "/" is kept and gives "/log".
std::string Logger::logPath() const {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    std::string dir = logDir_;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir == "/" ? "/log" : dir + "/log";
}

void Logger::open() {
    bool toStdout;
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        toStdout = toStdout_;
        // Thrown before the old file is touched, so a failed call leaves the log as it was.
        if (!toStdout && logDir_.empty()) throw Exception("logDir does not exist");
    }
    std::string path = toStdout ? std::string() : logPath();
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ && !fileIsStdout_) fclose(file_);
    // A reopen still pending is settled by this open.
    reopenRequested_.store(false);
    if (toStdout) {
        file_ = stdout;
        fileIsStdout_ = true;
    } else {
        // "e": the log must not leak into the child processes.
        file_ = fopen(path.c_str(), "ae");
        fileIsStdout_ = false;
    }
}

void Logger::reopen() {
    std::lock_guard<std::mutex> lock(mutex_);
    reopenLocked();
}

// Needs mutex_ held. The request is cleared first, so one that arrives during the reopen stays set
// for the next write.
void Logger::reopenLocked() {
    reopenRequested_.store(false);
    if (!file_ || fileIsStdout_) return;
    fclose(file_);
    file_ = fopen(logPath().c_str(), "ae");
}

void Logger::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ && !fileIsStdout_) fclose(file_);
    file_ = nullptr;
    fileIsStdout_ = false;
}

bool Logger::isOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return file_ != nullptr;
}

// With logLevel 1 and supportForm on, an entry of level 4 passes here for the transcript alone;
// writeLocked() keeps it out of the file.
bool Logger::wants(int level) const noexcept {
    return level <= logLevel_.load(std::memory_order_relaxed) ||
           (level <= 5 && supportForm_.load(std::memory_order_relaxed));
}

// Looks for the name inside the setting, not the other way round: debug "net,disk" turns on both
// "net" and "disk".
bool Logger::traceEnabled(std::string_view name) const {
    if (logLevel_.load(std::memory_order_relaxed) > 8) return true;
    std::lock_guard<std::mutex> lock(settingsMutex_);
    return !debug_.empty() && debug_.find(name) != std::string::npos;
}

void Logger::setClock(Clock clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = std::move(clock);
}

void Logger::setThreadNumber(ThreadNumber number) {
    std::lock_guard<std::mutex> lock(mutex_);
    threadNumber_ = std::move(number);
}

void Logger::write(int level, String&& text) {
    // The local keeps the text alive until the write is done.
    String consumed(std::move(text));
    write(level, consumed.view());
}

void Logger::write(int level, std::string_view text) {
    // The nested call must be caught before the lock below, since mutex_ cannot be taken twice by
    // one thread.
    if (!wants(level) || writingLog == this) return;

    std::string line;
    line.reserve(text.size() + 16);
    for (char c : text) {
        if (c == '\n') line += "<br>";
        else line += c;
    }
    line += '\n';

    std::lock_guard<std::mutex> lock(mutex_);
    WritingGuard writing(this);
    // The work a signal handler may not do itself, closing and opening files, is done here by an
    // ordinary thread.
    if (reopenRequested_.load(std::memory_order_relaxed)) reopenLocked();
    if (!file_) return;
    writeLocked(level, line, text);
    if (file_) fflush(file_);  // rotation may have left no file; fflush(nullptr) would flush every stream
}

// Needs mutex_ held and a file. A text that equals the last one is only counted, whatever its
// level, and reaches neither file nor transcript. Three times A and then B give A, "repeated 2
// times", B; the count appears only once a different text arrives.
void Logger::writeLocked(int level, const std::string& line, std::string_view message) {
    const int logLevel = logLevel_.load();
    if (haveLast_ && message == lastMessage_) {
        ++repeatCount_;
    } else {
        if (repeatCount_ > 0) {
            if (lastLevel_ <= logLevel) fprintf(file_, "repeated %d times\n", repeatCount_);
            repeatCount_ = 0;
        }
        time_t now = clock_();
        struct tm local = {};
        localtime_r(&now, &local);
        // An hour smaller than the last one means that midnight has passed, as from 23 to 0.
        // lastHour_ starts at 0, so the first entry cannot rotate.
        if (logLevel >= 2 && local.tm_hour < lastHour_) rotateIfNeeded(now);
        lastHour_ = local.tm_hour;

        char stamp[64];
        snprintf(stamp, sizeof stamp, "%02d%02d%02d T%05d L%d ", local.tm_hour, local.tm_min, local.tm_sec,
                 threadNumber_ ? threadNumber_() : 0, level);
        std::string entry = stamp + line;
        // The file is tested again because the rotation may have failed to open a new one.
        if (file_ && level <= logLevel) fputs(entry.c_str(), file_);
        if (supportForm_.load()) appendTranscript(entry, message);
    }
    lastMessage_.assign(message);
    haveLast_ = true;
    lastLevel_ = level;
}

void Logger::rotateIfNeeded(time_t now) {
    if (!file_ || fileIsStdout_) return;
    // The date of the day that just ended names the old file.
    time_t yesterday = now - 86400;
    struct tm day = {};
    localtime_r(&yesterday, &day);
    char date[32];
    snprintf(date, sizeof date, "-%04d%02d%02d.txt", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
    const std::string path = logPath();
    const std::string base = path + date;

    std::string chosen;
    if (!pathExists(base)) {
        chosen = base;
    } else {
        // The letter goes behind the whole name: after "log-YYYYMMDD.txt" come "log-YYYYMMDD.txta"
        // to "log-YYYYMMDD.txtz".
        for (char letter = 'a'; letter <= 'z' && chosen.empty(); ++letter) {
            if (!pathExists(base + letter)) chosen = base + letter;
        }
    }
    // With every name taken, keep appending to the current file rather than
    // overwrite an old one.
    if (chosen.empty()) return;

    // The last line of the old file tells the name it is about to get, so it is written before the
    // close and the rename.
    fprintf(file_, "End of %s\n", chosen.c_str());
    fclose(file_);
    (void)::rename(path.c_str(), chosen.c_str());  // on failure the new open appends to the old file
    file_ = fopen(path.c_str(), "ae");
}

void Logger::appendTranscript(const std::string& entry, std::string_view message) {
    transcript_ += entry;
    ++transcriptLines_;
    // While the head grows, all three marks move along with its end. Setting the count to 200 at
    // the waiting line makes the next entry number 201, which freezes them.
    if (transcriptLines_ <= static_cast<int>(headLines)) {
        headMark_ = cutStart_ = cutEnd_ = transcript_.size();
        // The head ends with the line that shows the server waiting for a request.
        if (message.substr(0, headEnd.size()) == headEnd) transcriptLines_ = static_cast<int>(headLines);
    }
    if (transcriptLines_ == cutMarkLines) cutEnd_ = transcript_.size();
    // The cut sets the count back to 600, so the next one comes 400 entries later. Its range
    // starts at the head's end again and takes in the earlier cut line, so one such line remains.
    // cutEnd_ is set here because the count goes on at 601 and the test for 600 does not match
    // again.
    if (transcriptLines_ == cutLines) {
        if (cutEnd_ > transcript_.size()) cutEnd_ = transcript_.size();
        if (cutStart_ > cutEnd_) cutStart_ = cutEnd_;
        transcript_.erase(cutStart_, cutEnd_ - cutStart_);
        transcript_.insert(cutStart_, cutLine);
        cutEnd_ = transcript_.size();
        transcriptLines_ = cutMarkLines;
    }
}

void Logger::trace(std::string_view name, std::string_view text) {
    if (!traceEnabled(name)) return;
    std::string entry;
    entry.reserve(name.size() + 1 + text.size());
    entry.append(name).append(" ").append(text);
    // Using the current logLevel as the entry's level lets it pass the filter and reach the file
    // at any setting.
    write(logLevel_.load(), entry);
}

void Logger::markError(std::string_view text) {
    write(1, text);
    // Locked only now because write() takes mutex_ itself. The mark does not count as an entry.
    std::lock_guard<std::mutex> lock(mutex_);
    transcript_ += "--> error\n";
}

std::string Logger::takeTranscript() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all = transcript_;
    if (headMark_ > transcript_.size()) headMark_ = transcript_.size();
    transcript_.resize(headMark_);
    // Count the entries after the head anew, so that the next cut works on
    // entries that are really there.
    cutStart_ = cutEnd_ = headMark_;
    // With 730 entries the count returns to 200 and the head stays fixed. A smaller count is kept,
    // and the head goes on growing.
    if (transcriptLines_ > static_cast<int>(headLines)) transcriptLines_ = static_cast<int>(headLines);
    return all;
}

// ---- the process-wide log --------------------------------------------------

Logger& Log::instance() {
    // Never destroyed: detached threads may still log while the process exits.
    static Logger* const log = new Logger();
    return *log;
}

namespace {
// Made during static initialisation, long before a signal handler can call
// requestReopen(), which must not allocate.
[[maybe_unused]] Logger& processLogReady = Log::instance();
}  // namespace

void Log::requestReopen() noexcept { instance().requestReopen(); }

bool Log::wants(int level) noexcept { return instance().wants(level); }

void Log::write(int level, std::string_view text) { instance().write(level, text); }

void Log::write(int level, String&& text) { instance().write(level, std::move(text)); }

void Log::print(const char* format, ...) {
    // Asked before formatting, so that an unwanted message costs little.
    if (!instance().wants(3)) return;
    va_list args;
    va_start(args, format);
    std::string text = formatted(format, args);
    va_end(args);
    instance().write(3, text);
}

void Log::printVerbose(const char* format, ...) {
    if (!instance().wants(4)) return;
    va_list args;
    va_start(args, format);
    std::string text = formatted(format, args);
    va_end(args);
    instance().write(4, text);
}

void Log::trace(std::string_view name, std::string_view text) { instance().trace(name, text); }

void Log::tracef(std::string_view name, const char* format, ...) {
    if (!instance().traceEnabled(name)) return;
    va_list args;
    va_start(args, format);
    std::string text = formatted(format, args);
    va_end(args);
    instance().trace(name, text);
}

bool Log::traceEnabled(std::string_view name) { return instance().traceEnabled(name); }

void Log::markError(std::string_view text) { instance().markError(text); }

std::string Log::takeTranscript() { return instance().takeTranscript(); }
