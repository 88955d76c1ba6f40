/*
 * Runs an external program as a child in its own process group and carries its input, output and
 * result. start() prepares pipes, arguments, environment and a ChildPlan, then forks; the child
 * works through that plan up to execve. The parent reads lines through reader_ or raw bytes
 * through readAvailable(), and getResult(), waitForExit() or terminate() reap the child and put
 * its outcome into result_. Arguments, environment, inherited descriptors and a caller's stdin
 * must be set before start().
 */
#include "process/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Exception.h"
#include "base/LineReader.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "base/WriteAll.h"
#include "process/ChildGroups.h"

extern char** environ;

namespace {

// Creates every missing directory of `path` up to (not including) the part
// after its last '/'. Failures show up when the file itself is opened.
void createParentDirectories(const std::string& path) {
    // The search begins at index 1, so the root itself is not tried: "/a/b/c.log" creates "/a" and
    // "/a/b". For a directory that exists mkdir merely fails.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0700);
    }
}

void createDirectories(const std::string& path) {
    createParentDirectories(path + "/");
}

// The child's ends are moved off 0..2, so that one dup2 onto a standard
// stream can never overwrite another end that still has to be duplicated.
void keepAboveStandardStreams(UniqueFd& fd) {
    if (fd.valid() && fd.get() < 3) {
        int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
        if (moved >= 0) fd.reset(moved);
    }
}

bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
    int ends[2];
    // Close-on-exec is set in the same step as the creation, so a child that another thread forks
    // at this moment cannot carry the ends past its exec and hold the pipe open.
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    readEnd.reset(ends[0]);
    writeEnd.reset(ends[1]);
    return true;
}

void setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void sleepMs(int ms) {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep writes the remaining time back into pause, so an interrupted sleep goes on with
    // the rest only.
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Monotonic time, so that setting the wall clock neither shortens nor stretches a wait.
long long nowMs() {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Everything the child needs, prepared by the parent before the fork.
struct ChildPlan {
    // The pointers lead into storage owned by start(), so a plan is usable only while that call
    // lasts.
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
    char* traceName = nullptr;  // prefix "<logDir>/childs/" with room for the pid; null: no trace
    size_t tracePrefixLength = 0;
    const char* workingDirectory = nullptr;
    const char* const* candidates = nullptr;  // paths to try with execve, null-terminated
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int closeLimit = 1024;
    const int* inherited = nullptr;  // sorted
    size_t inheritedCount = 0;
    int* kept = nullptr;  // room for the inherited ones and the trace file
    struct sigaction defaultAction;
    sigset_t emptyMask;
};

// --- child side: async-signal-safe calls only from here on ---

void traceMark(int traceFd, char mark) {
    // The marks tell how far the child came: '1' trace open, '2' standard streams in place, '3'
    // other descriptors closed, '4' directory changed, '5' no candidate could be executed. After a
    // successful exec the file therefore ends with '4'.
    if (traceFd < 0) return;
    char line[2] = {mark, '\n'};
    ssize_t ignored = ::write(traceFd, line, sizeof line);
    (void)ignored;
}

void appendDecimal(char* out, long value) {
    char digits[24];
    int count = 0;
    // Digits come out lowest first and are written back in reverse: 507 is collected as 7, 0, 5.
    // The value must not be negative; 0 still gives one digit.
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (count > 0) *out++ = digits[--count];
    *out = '\0';
}

// Closes every descriptor from 3 up but those in `keep` (sorted, each 3 or
// more).
void closeAllBut(const int* keep, size_t count, int limit) {
    // Closes the gaps between the kept numbers: {5, 9} gives the ranges 3 to 4, 6 to 8, and 10 to
    // the maximum. A failing close_range, as on a kernel that lacks it, ends the loop and leaves
    // the work to the one below.
    bool closed = true;
    unsigned next = 3;
    for (size_t i = 0; i <= count && closed; ++i) {
        unsigned end = i < count ? static_cast<unsigned>(keep[i]) : ~0U;
        if (i < count && end < next) continue;
        if (end > next) closed = ::close_range(next, i < count ? end - 1 : ~0U, 0) == 0;
        if (i < count) next = end + 1;
    }
    if (closed) return;
    // Starting again at 3 does no harm: for a number already closed, close just fails.
    for (int fd = 3; fd < limit; ++fd) {
        bool kept = false;
        for (size_t i = 0; i < count; ++i) kept = kept || keep[i] == fd;
        if (!kept) ::close(fd);
    }
}

// Runs in the forked child and does not return: execve replaces the process, or _exit ends it with
// one of the Process result codes. _exit skips the exit handlers and stdio buffers copied from the
// server, which must not run or be flushed a second time.
[[noreturn]] void runChild(ChildPlan& plan) noexcept {
    // Handlers and ignored signals of the server must not reach the tool
    // (an ignored SIGPIPE would survive exec); the parent blocked every
    // signal around the fork, so nothing is delivered before this point.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &plan.defaultAction, nullptr);
    ::sigprocmask(SIG_SETMASK, &plan.emptyMask, nullptr);
    // Its own process group, so that a time-out can stop the tool together
    // with everything it started.
    ::setpgid(0, 0);

    int traceFd = -1;
    if (plan.traceName != nullptr) {
        appendDecimal(plan.traceName + plan.tracePrefixLength, static_cast<long>(::getpid()));
        traceFd = ::open(plan.traceName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // With a standard stream closed in the server, open can return 0, 1 or 2; left there, the
        // trace would be replaced by the dup2 calls below.
        if (traceFd >= 0 && traceFd < 3) {
            int moved = ::fcntl(traceFd, F_DUPFD_CLOEXEC, 3);
            ::close(traceFd);
            traceFd = moved;
        }
        traceMark(traceFd, '1');
    }

    ::dup2(plan.stdinFd, 0);
    ::dup2(plan.stdoutFd, 1);
    ::dup2(plan.stderrFd, 2);
    traceMark(traceFd, '2');

    // The trace file joins the inherited descriptors in the plan's spare
    // slot, keeping the list sorted without allocating.
    size_t keptCount = plan.inheritedCount;
    if (traceFd >= 0) {
        size_t at = keptCount;
        // Larger numbers move up one place: {5, 9} with trace descriptor 7 becomes {5, 7, 9}.
        while (at > 0 && plan.kept[at - 1] > traceFd) {
            plan.kept[at] = plan.kept[at - 1];
            --at;
        }
        plan.kept[at] = traceFd;
        ++keptCount;
    }
    closeAllBut(plan.kept, keptCount, plan.closeLimit);
    // Clears close-on-exec, without which the inherited descriptors would vanish at the exec. The
    // trace file keeps the flag and so does not reach the tool.
    for (size_t i = 0; i < plan.inheritedCount; ++i) ::fcntl(plan.inherited[i], F_SETFD, 0);
    traceMark(traceFd, '3');

    // Since this precedes execve, a relative candidate path is looked up from the new directory.
    if (plan.workingDirectory != nullptr && ::chdir(plan.workingDirectory) != 0) {
        ::_exit(Process::badDirectoryResult);
    }
    traceMark(traceFd, '4');

    for (const char* const* path = plan.candidates; *path != nullptr; ++path) {
        ::execve(*path, plan.argv, plan.envp);
        // These errors mean that this candidate is absent or out of reach, so the next one gets
        // its turn. Another error, such as ENOEXEC for an unknown file format, ends the search.
        if (errno != ENOENT && errno != ENOTDIR && errno != EACCES && errno != ENODEV && errno != ESTALE &&
            errno != ETIMEDOUT) {
            break;
        }
    }
    traceMark(traceFd, '5');
    if (traceFd >= 0) ::close(traceFd);
    ::_exit(Process::cannotExecuteResult);
}

// --- parent side ---

// The paths to try, in order: the path itself when it names a directory,
// else the program in every directory of PATH (the search is done here, the
// child only tries the prepared names).
std::vector<std::string> executableCandidates(const std::string& program) {
    if (program.find('/') != std::string::npos || program.empty()) return {program};
    const char* searchPath = ::getenv("PATH");
    std::string dirs = searchPath != nullptr ? searchPath : "/bin:/usr/bin";
    std::vector<std::string> candidates;
    size_t start = 0;
    // An empty entry stands for the current directory: "/bin::/opt" and program "x" give "/bin/x",
    // "./x" and "/opt/x".
    while (true) {
        size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        candidates.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return candidates;
}

// Bounds the one-by-one loop in closeAllBut(); an unknown, unlimited or larger limit is cut to
// 1048576.
int descriptorLimit() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1u << 20)) {
        return 1 << 20;
    }
    return static_cast<int>(limit.rlim_cur);
}

}  // namespace

ProcessSettings processSettingsFor(const LogSettings& log) {
    ProcessSettings settings;
    settings.logLevel = log.logLevel;
    settings.debug = log.debug;
    settings.logDir = log.logDir;
    return settings;
}

Process::Process(std::string programPath, ProcessSettings settings) : settings_(std::move(settings)) {
    args_.push_back(std::move(programPath));
}

Process::~Process() {
    try {
        // A child still running gets no grace time here, unlike in terminate(), but it is reaped
        // so that no zombie stays behind.
        if (isRunning()) {
            signalGroup(SIGKILL);
            getResult();
        }
        Log::tracef("Process", "~Process() %s %d result = %d", getProgramPath().c_str(), pid_, result_);
    } catch (...) {
        // A destructor must not throw; the child is reaped above before
        // anything that could.
    }
    reader_.reset();
}

void Process::appendArg(std::string text) {
    // The program path is element 0 and counts towards the limit.
    if (static_cast<int>(args_.size()) >= maxArgs) throw Exception("Process::addArg: to many args");
    args_.push_back(std::move(text));
}

void Process::addArg(std::string_view text) {
    appendArg(std::string(text));
}

void Process::addFormattedArg(const char* format, ...) {
    if (static_cast<int>(args_.size()) >= maxArgs) throw Exception("Process::addArg: to many args");
    char buffer[maxArgLength + 1];
    va_list arguments;
    va_start(arguments, format);
    // Text beyond maxArgLength characters is cut off. A formatting error yields an empty argument,
    // so the arguments after it keep their positions.
    int length = std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    if (length < 0) buffer[0] = '\0';
    appendArg(buffer);
}

// Splits at blanks and tabs only and knows no quoting: -o "a b" becomes the three words -o, "a and
// b". Words that contain blanks belong in the vector overload.
void Process::addArgs(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t begin = text.find_first_not_of(" \t", pos);
        if (begin == std::string_view::npos) break;
        size_t end = text.find_first_of(" \t", begin);
        if (end == std::string_view::npos) end = text.size();
        addArg(text.substr(begin, end - begin));
        pos = end;
    }
}

void Process::addArgs(const std::vector<std::string>& words) {
    for (const std::string& word : words) addArg(std::string_view(word));
}

// Brings the list into the form closeAllBut() needs: sorted, without duplicates, from 3 up. The
// numbers 0 to 2 are left out because start() sets up the standard streams itself. A later call
// replaces the list.
void Process::inheritDescriptors(std::vector<int> fds) {
    std::sort(fds.begin(), fds.end());
    std::erase_if(fds, [](int fd) { return fd < 3; });
    fds.erase(std::unique(fds.begin(), fds.end()), fds.end());
    inherited_ = std::move(fds);
}

// Takes over the descriptor. start() then makes no input pipe, so writeInput() answers EBADF.
void Process::setStdin(int fd) {
    stdinFromCaller_.reset(fd);
}

void Process::setEnv(std::string name, std::string value) {
    for (auto& entry : environment_) {
        if (entry.first == name) {
            entry.second = std::move(value);
            return;
        }
    }
    environment_.emplace_back(std::move(name), std::move(value));
}

// The previous log is dropped first, so a missing or empty name, or a log level of 9 or less,
// switches the separate log off. Without it logLine() uses the server's log.
void Process::setLogFile(std::optional<std::string> fileName) {
    outputLog_.reset();
    if (!fileName || fileName->empty() || settings().logLevel <= 9) return;
    createParentDirectories(*fileName);
    int fd = ::open(fileName->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) outputLog_.reset(fd);
}

void Process::logArgs() {
    Log::write(4, "Process: \"" + args_[0] + "\"");
    for (size_t i = 1; i < args_.size(); ++i) {
        std::string entry = "      ";
        if (i < 10) entry += ' ';
        entry += std::to_string(i) + ": \"" + args_[i] + "\"";
        Log::write(4, entry);
    }
}

// With separateStderr the line reader follows the error pipe, and standard output is left to
// readAvailable() or releaseOutput(); otherwise both streams share the output pipe. If a step up
// to the fork throws, pid_ stays -1.
void Process::start(const std::optional<std::string>& workingDirectory, bool separateStderr) {
    if (pid_ != -1) throw Exception("Process::start: already started");
    const ProcessSettings& config = settings();

    UniqueFd childInput;
    UniqueFd childOutput;
    UniqueFd childError;
    if (stdinFromCaller_.valid()) {
        childInput = std::move(stdinFromCaller_);
    } else if (!makePipe(childInput, input_)) {
        throw Exception("outPipe failed");
    }
    if (!makePipe(output_, childOutput)) throw Exception("inPipe failed");
    if (separateStderr && !makePipe(error_, childError)) throw Exception("errPipe failed");
    keepAboveStandardStreams(childInput);
    keepAboveStandardStreams(childOutput);
    keepAboveStandardStreams(childError);

    // Everything below is prepared before the fork: the child of a
    // multi-threaded process must not allocate.
    std::vector<char> traceName;
    const bool tracing = config.debug.find("Process::start") != std::string::npos;
    if (tracing && !config.logDir.empty()) {
        std::string dir = removeTrailingSlashes(config.logDir) + "/childs";
        createDirectories(dir);
        std::string prefix = dir + "/";
        traceName.assign(prefix.begin(), prefix.end());
        // Room for the pid's digits and the final zero; the child fills it in, as its pid is not
        // known before the fork.
        traceName.resize(prefix.size() + 24, '\0');
    }

    std::vector<std::string> candidateStorage = executableCandidates(args_[0]);
    std::vector<const char*> candidates;
    for (const std::string& path : candidateStorage) candidates.push_back(path.c_str());
    candidates.push_back(nullptr);

    std::vector<char*> argv;
    for (std::string& arg : args_) argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::vector<std::string> environmentStorage;
    std::vector<char*> envp;
    if (!environment_.empty()) {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            std::string_view text(*entry);
            bool replaced = false;
            for (const auto& [name, value] : environment_) {
                // The test for '=' keeps longer names apart: setting LANG replaces "LANG=C" but
                // leaves "LANGUAGE=de" alone.
                if (text.size() > name.size() && text.compare(0, name.size(), name) == 0 && text[name.size()] == '=') {
                    replaced = true;
                }
            }
            if (!replaced) environmentStorage.emplace_back(text);
        }
        for (const auto& [name, value] : environment_) environmentStorage.push_back(name + "=" + value);
        // The pointers are taken only once the vector is complete, because growing it could move
        // the strings.
        for (std::string& entry : environmentStorage) envp.push_back(entry.data());
        envp.push_back(nullptr);
    }

    ChildPlan plan;
    plan.stdinFd = childInput.get();
    plan.stdoutFd = childOutput.get();
    plan.stderrFd = separateStderr ? childError.get() : childOutput.get();
    if (!traceName.empty()) {
        plan.traceName = traceName.data();
        plan.tracePrefixLength = traceName.size() - 24;
    }
    plan.workingDirectory = workingDirectory ? workingDirectory->c_str() : nullptr;
    plan.candidates = candidates.data();
    plan.argv = argv.data();
    plan.envp = envp.empty() ? environ : envp.data();
    plan.closeLimit = descriptorLimit();
    std::vector<int> kept(inherited_.begin(), inherited_.end());
    // The spare slot in which runChild() places the trace descriptor.
    kept.push_back(-1);
    plan.inherited = inherited_.data();
    plan.inheritedCount = inherited_.size();
    plan.kept = kept.data();
    std::memset(&plan.defaultAction, 0, sizeof plan.defaultAction);
    plan.defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&plan.defaultAction.sa_mask);
    sigemptyset(&plan.emptyMask);

    // From here to add() or cancelStart() the start counts as under way and stopAll() waits for
    // it, so nothing between may leave the function without one of the two.
    if (!ChildGroups::beginStart()) throw Exception("server is stopping");
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid = ::fork();
    if (pid == 0) runChild(plan);
    // Kept across the calls that follow, so that errno holds the fork's own error when the
    // exception is built.
    int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
        ChildGroups::cancelStart();
        errno = forkError;
        throw Exception("fork failed");
    }
    // Also done here, so that the group exists before the parent may need
    // to signal it (whichever of the two calls comes first wins).
    ::setpgid(pid, pid);
    pid_ = pid;
    ChildGroups::add(pid_);
    Log::tracef("Process", "start() %s %d", args_[0].c_str(), pid_);

    // The parent has to give up the child's ends: while it held a write end itself, reading the
    // output would never come to an end.
    childInput.reset();
    childOutput.reset();
    childError.reset();
    reader_ = std::make_unique<LineReader>(separateStderr ? error_.get() : output_.get());
}

std::optional<std::string> Process::readLine(int timeoutSeconds) {
    if (!reader_) return std::nullopt;
    const char* line = reader_->readLine(timeoutSeconds);
    if (line == nullptr) return std::nullopt;
    std::string text(line);
    logLine(text);
    return text;
}

// A separate log file takes the line alone. Otherwise it goes to the server's log at level 5, with
// the pid padded to five digits: 742 gives "S00742 ".
void Process::logLine(const std::string& line) {
    if (outputLog_.valid()) {
        std::string entry = line + "\n";
        writeAll(outputLog_.get(), entry);
        return;
    }
    if (!Log::wants(5)) return;
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "S%05d ", static_cast<int>(pid_));
    Log::write(5, prefix + line);
}

std::optional<std::string> Process::readLineWithin(int timeoutSeconds, const std::string& timeoutMessage) {
    try {
        return readLine(timeoutSeconds);
    } catch (const Exception& e) {
        // Only a time-out stops the tool; other errors go on to the caller with the child left as
        // it is.
        if (!isTimeout(e)) throw;
    }
    Log::write(1, timeoutMessage + ": no output for " + std::to_string(timeoutSeconds) + " seconds, stopping " +
                      getProgramPath() + " (pid " + std::to_string(pid_) + ")");
    terminate();
    throw Exception(timeoutMessage);
}

void Process::storeStatus(int status) {
    // The group leaves the list because a reaped pid can be given to a new process, which
    // stopAll() must not hit. The values stored below are not negative, which getResult() takes as
    // the sign that the child is reaped.
    ChildGroups::remove(pid_);
    if (WIFEXITED(status)) {
        result_ = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result_ = signalResultBase + WTERMSIG(status);
    } else if (WIFSTOPPED(status)) {
        result_ = 257;
    } else {
        result_ = 256;
    }
}

// Blocks until the child ends, unless its result is already stored; then no second wait takes
// place. The reader is dropped before the wait, so lines still wanted must be read earlier.
int Process::getResult() {
    Log::tracef("Process", "getResult() %d %d", pid_, result_);
    if (pid_ <= 0 || result_ >= 0) return result_;
    reader_.reset();
    int status = 0;
    pid_t waited = retryEintr([&] { return ::waitpid(pid_, &status, 0); });
    if (waited != pid_) {
        ChildGroups::remove(pid_);
        result_ = 256;
    } else {
        storeStatus(status);
    }
    return result_;
}

// Looks every 10 ms and checks the child before the clock, so a time-out of 0 still looks once. A
// failing waitpid also answers true, with result 256; false leaves the child unreaped.
bool Process::waitForExit(int timeoutMs) {
    const long long deadline = nowMs() + timeoutMs;
    while (true) {
        int status = 0;
        pid_t waited = ::waitpid(pid_, &status, WNOHANG);
        if (waited == pid_) {
            storeStatus(status);
            return true;
        }
        if (waited < 0 && errno != EINTR) {
            ChildGroups::remove(pid_);
            result_ = 256;
            return true;
        }
        if (nowMs() >= deadline) return false;
        sleepMs(10);
    }
}

int Process::run() {
    start(std::nullopt, false);
    // Nobody can feed the child while run() reads: a tool that reads its
    // standard input must see its end rather than wait for ever.
    closeInput();
    // The output is drained before the wait, since a tool facing a full pipe would block and never
    // exit.
    while (readLine(0)) {
    }
    return getResult();
}

// The child is also signalled by its own pid, which reaches it even if it is not in the group.
void Process::signalGroup(int signal) noexcept {
    // Only while the child is not yet reaped: until then its pid, which is
    // also its group's id, cannot belong to anyone else.
    if (!isRunning()) return;
    ::kill(-pid_, signal);
    ::kill(pid_, signal);
}

// SIGKILL follows only when the grace time runs out. getResult() then reaps the child, or returns
// the stored result where waitForExit() has done so.
void Process::terminate() {
    if (!isRunning()) return;
    signalGroup(SIGTERM);
    if (!waitForExit(settings().terminateGraceMs)) signalGroup(SIGKILL);
    getResult();
}

// Asks the child alone, not its group, and neither waits for it nor reaps it. If the signal cannot
// be sent, as with EPERM for a process of another user, an empty file is created instead:
// "/tmp/Kilncancel-742" for pid 742.
void Process::cancel() {
    if (!isRunning()) return;
    Log::write(5, "kill " + std::to_string(pid_));
    int sent = ::kill(pid_, SIGTERM);
    int error = errno;
    Log::write(5, "kill " + std::to_string(pid_) + " = " + std::to_string(sent));
    if (sent == 0) return;
    Log::write(5, "kill " + std::to_string(error) + " " + errnoText(error));
    // O_EXCL|O_NOFOLLOW: a name in /tmp that someone else planted is never
    // followed; an existing file already says what it has to say.
    std::string cancelFile = "/tmp/Kilncancel-" + std::to_string(pid_);
    int fd = ::open(cancelFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) closeFd(fd);
}

// The caller becomes the owner of the descriptor and has to close it. A reader on that descriptor
// goes first; one on the error pipe stays usable.
int Process::releaseOutput() noexcept {
    if (reader_ && reader_->getFd() == output_.get()) reader_.reset();
    return output_.release();
}

void Process::closeInput() noexcept {
    input_.reset();
}

// The pipe is made non-blocking, so a call with nothing to read does not hold up the thread. EBADF
// means that there is no output pipe, for instance after releaseOutput().
ssize_t Process::readAvailable(void* buffer, size_t size) {
    if (!output_.valid()) {
        errno = EBADF;
        return -1;
    }
    setNonBlocking(output_.get());
    return readRetry(output_.get(), buffer, size);
}

ssize_t Process::writeInput(const void* buffer, size_t size) {
    if (!input_.valid()) {
        errno = EBADF;
        return -1;
    }
    setNonBlocking(input_.get());
    // A child that closed its input would raise SIGPIPE in the server: block
    // it for this thread, and swallow the one this write caused.
    sigset_t pipeSignal;
    sigset_t previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was pending before the write has another cause and must stay pending.
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t written = writeRetry(input_.get(), buffer, size);
    int error = errno;
    if (written < 0 && error == EPIPE && !wasPending) {
        // The write's signal is already pending for this thread, so no waiting is needed. It has
        // to be taken before the old mask returns, or it would be delivered then.
        struct timespec noWait = {0, 0};
        while (::sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return written;
}

// Tells that a pipe is ready, not which one. An input pipe with room ends the wait at once, so a
// caller with nothing more to write should use closeInput() first. False stands for a time-out, a
// failed poll or no open pipe.
bool Process::waitReady(int timeoutMs) {
    struct pollfd fds[2];
    nfds_t count = 0;
    if (output_.valid()) fds[count++] = {output_.get(), POLLIN, 0};
    if (input_.valid()) fds[count++] = {input_.get(), POLLOUT, 0};
    if (count == 0) return false;
    int ready = retryEintr([&] { return ::poll(fds, count, timeoutMs); });
    return ready > 0;
}
