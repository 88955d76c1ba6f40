// Process: one run of an outside program. It holds the program path and the
// argument vector, starts the child with its standard streams on pipes, hands
// the child's output to the caller line by line (copying every line to the
// log), collects the exit result and can stop the child. Tool drivers derive
// from it and override readLine() with a parser of their tool's output.
//
// Thread safety: a Process belongs to the thread that created it and is not
// shared; nothing here is locked. Several threads may run their own children
// at the same time, which is why everything the child needs between fork and
// exec is prepared in the parent: the child itself makes only
// async-signal-safe calls.
//
// Ownership: the destructor never leaves a child or a descriptor behind. A
// child that still runs is killed together with its process group and
// reaped; every pipe end and the private output file are closed.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/Fd.h"
#include "base/Log.h"

class LineReader;

// The configuration values a run depends on, handed in by whoever starts the
// run: the daemon takes them from the current configuration
// (processSettingsFromConfig), tests and tools fill them in directly.
struct ProcessSettings {
    int logLevel = 1;    // above 9 each run may get its own output file
    std::string debug;   // "Process::start" in it turns on child trace files
    std::string logDir;  // trace files go to logDir/childs/<pid>
    // How long terminate() lets a child handle SIGTERM before its process
    // group is killed outright.
    int terminateGraceMs = 10000;
};

// A run's settings as the log's settings give them (level, traces, log folder).
ProcessSettings processSettingsFor(const LogSettings& log);

class Process {
public:
    static constexpr int maxArgs = 255;        // program path included
    static constexpr int maxArgLength = 1023;  // of a formatted argument
    // Result of a child that could not change to its working directory, or
    // could not be executed at all.
    static constexpr int badDirectoryResult = 129;
    static constexpr int cannotExecuteResult = 128;
    static constexpr int signalResultBase = 1000;

    Process(std::string programPath, ProcessSettings settings);
    virtual ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Appends one argument verbatim ('%' has no meaning here).
    void addArg(std::string_view text);
    // Appends one argument formatted printf-style, cut to maxArgLength
    // characters. std::string arguments may be passed for "%s".
    template <typename... Args>
        requires(sizeof...(Args) > 0)
    void addArg(const char* format, const Args&... args) {
        addFormattedArg(format, printfArg(args)...);
    }
    // Splits the text at blanks and tabs and appends every non-empty word.
    void addArgs(std::string_view text);
    // Appends each entry verbatim.
    void addArgs(const std::vector<std::string>& words);

    // The child's standard input will be `fd` instead of a new pipe. The
    // Process owns it from now on: start() hands it to the child and closes
    // it in the parent (so does the destructor when start() never ran).
    void setStdin(int fd);
    // The child keeps these descriptors of the server open under the same
    // numbers (for a program that is handed files as "/dev/fd/N"). They stay
    // owned by the caller and must outlive start().
    void inheritDescriptors(std::vector<int> fds);
    // An environment variable set for the child only (the daemon's own
    // environment is never changed, other threads may be reading it).
    void setEnv(std::string name, std::string value);

    // With a name and logLevel above 9, the child's lines are copied to that
    // file (missing parent directories are created with mode 0700); without
    // a name, at a lower level, or when the file cannot be opened they go to
    // the main log.
    void setLogFile(std::optional<std::string> fileName);

    // The command line at level 4, one entry per argument.
    void logArgs();

    // Starts the child, optionally in `workingDirectory`, with standard error
    // on its own pipe or merged into standard output. Throws on failure;
    // descriptors opened so far are closed by the destructor.
    void start(const std::optional<std::string>& workingDirectory = std::nullopt,
               bool separateStderr = false);

    // The next line the child wrote (standard error when it is separate,
    // else standard output), or none at the end of its output. A time-out
    // above 0 seconds throws the reader's Exception "timeout"; 0 waits for
    // ever. Every line is copied to the output log. Tool drivers override it
    // to parse lines; they call this one and return the same line.
    virtual std::optional<std::string> readLine(int timeoutSeconds);
    // readLine() with the time-out turned into the tool's own failure: on
    // time-out the child and its process group are stopped (terminate) and
    // Exception(timeoutMessage) is thrown, e.g. "mkisofs timeout".
    std::optional<std::string> readLineWithin(int timeoutSeconds, const std::string& timeoutMessage);

    // Waits for the child and returns its result: the exit code (0..255),
    // signalResultBase + signal number, cannotExecuteResult (128),
    // badDirectoryResult (129), 256 when waiting failed, 257 for a stopped
    // child, -1 when it never started. Repeated calls return the stored
    // result. The line reader is dropped first.
    int getResult();
    // The signal a result of getResult() says the child died of, if any.
    static std::optional<int> signalOf(int result) {
        if (result > signalResultBase && result < signalResultBase + 128) return result - signalResultBase;
        return std::nullopt;
    }
    // "<tool> failed" for a non-zero result, "<tool> killed by signal N"
    // when a signal ended it.
    static std::string failedText(const std::string& tool, int result) {
        std::optional<int> signal = signalOf(result);
        return signal ? tool + " killed by signal " + std::to_string(*signal) : tool + " failed";
    }

    // start() with standard error merged and the child's standard input
    // closed, every line through readLine() without time-out, then
    // getResult().
    int run();

    // If the child runs: SIGTERM to its process group, SIGKILL to the group
    // after the grace period, then getResult().
    void terminate();
    // The stop for a child that may run with other rights (the verify tool):
    // SIGTERM to the child; when the signal cannot be sent, the file
    // "/tmp/Kilncancel-<pid>" tells the child to stop. Does not wait.
    void cancel();

    // Raw access to the pipes (-1 when closed). The reader sits on the error
    // pipe when standard error is separate, else on the output pipe; raw
    // reads must use the pipe the reader does not use.
    int outputFd() const noexcept { return output_.get(); }
    int errorFd() const noexcept { return error_.get(); }
    int inputFd() const noexcept { return input_.get(); }
    // Hands the output read end to the caller (e.g. to setStdin of the next
    // Process in a pipeline); it is no longer closed here.
    int releaseOutput() noexcept;
    // Closes the input write end so that the child sees the end of its input.
    void closeInput() noexcept;
    // Non-blocking read of the output pipe: bytes read, 0 at end, -1 when
    // nothing is there yet (errno EAGAIN) or on error.
    ssize_t readAvailable(void* buffer, size_t size);
    // Non-blocking write to the input pipe: bytes written, -1 when the pipe
    // is full (errno EAGAIN), when the child closed its input (EPIPE, without
    // raising SIGPIPE in the server) or on error.
    ssize_t writeInput(const void* buffer, size_t size);
    // Blocks until the output pipe has data (or ended) or the input pipe can
    // take data; a negative time-out waits for ever. False on time-out or
    // when neither pipe is open.
    bool waitReady(int timeoutMs = -1);

    pid_t getPid() const noexcept { return pid_; }
    bool isRunning() const noexcept { return pid_ > 0 && result_ < 0; }
    const std::string& getProgramPath() const noexcept { return args_.front(); }
    // The argument vector, program path first.
    const std::vector<std::string>& getArgs() const noexcept { return args_; }
    int getArgCount() const noexcept { return static_cast<int>(args_.size()); }

protected:
    const ProcessSettings& settings() const noexcept { return settings_; }

private:
    void addFormattedArg(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void appendArg(std::string text);
    void logLine(const std::string& line);
    // Sends `signal` to the child's process group (and the child itself).
    void signalGroup(int signal) noexcept;
    // Waits up to timeoutMs for the child to end; true when it has (the
    // result is then stored).
    bool waitForExit(int timeoutMs);
    void storeStatus(int status);

    template <typename T>
    static auto printfArg(const T& value) {
        if constexpr (std::is_same_v<T, std::string>) {
            return value.c_str();
        } else {
            static_assert(std::is_arithmetic_v<T> || std::is_pointer_v<T> || std::is_array_v<T>,
                          "Process::addArg: pass numbers, C strings or std::string");
            return value;
        }
    }

    std::vector<std::string> args_;  // [0] is the program path
    std::vector<std::pair<std::string, std::string>> environment_;
    std::vector<int> inherited_;  // sorted
    ProcessSettings settings_;
    pid_t pid_ = -1;
    int result_ = -1;
    UniqueFd stdinFromCaller_;  // from setStdin, until start() hands it over
    UniqueFd input_;            // write end of the child's standard input
    UniqueFd output_;           // read end of the child's standard output
    UniqueFd error_;            // read end of the child's separate standard error
    std::unique_ptr<LineReader> reader_;
    UniqueFd outputLog_;  // private output file; none means the main log
};
