/*
 * Runs real child programs, mostly /bin/sh scripts, and checks what the parent sees of them:
 * arguments, result codes, output lines, raw pipes, signals, logs and leftover descriptors. A
 * typical test builds a Process, adds arguments, calls start, reads the output to its end and then
 * asks getResult, while run does the start, reading and waiting in one call. Output normally mixes
 * both streams; with the second argument of start set to true, readLine serves standard error and
 * standard output is left to the raw descriptor. The last test stops all children through
 * ChildGroups, after which start throws.
 */
#include "process/Process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "base/Exception.h"
#include "process/ChildGroups.h"

namespace {

// Only Exception is caught, so another exception type escapes and fails the test. The fallback
// text lets a missing throw show up as an ordinary string mismatch.
std::string exceptionMessage(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& e) {
        return e.message();
    }
    return "(nothing thrown)";
}

// Reads to the end of the output before asking for the result, so a script that prints a lot
// cannot stall on a full pipe. The script must exit with 0.
std::vector<std::string> shellLines(const std::string& script, bool separateStderr = false) {
    Process process("/bin/sh", quietSettings());
    process.addArg("-c");
    process.addArg(script);
    process.start(std::nullopt, separateStderr);
    std::vector<std::string> lines = drain(process);
    EXPECT_EQ(process.getResult(), 0) << script;
    return lines;
}

}  // namespace

TEST(ProcessArguments, HoldsAtMost255EntriesAndStaysUnchangedWhenFull) {
    Process process("/bin/echo", quietSettings());
    // The program itself is entry 0, so the loop adds "1" to "254" and brings the count to 255.
    for (int i = 1; i < Process::maxArgs; ++i) process.addArg(std::to_string(i));
    EXPECT_EQ(process.getArgCount(), 255);

    EXPECT_EQ(exceptionMessage([&] { process.addArg("one more"); }), "Process::addArg: to many args");
    EXPECT_EQ(exceptionMessage([&] { process.addArg("n=%d", 7); }), "Process::addArg: to many args");
    // The split form has to fail at its first word, otherwise "a" would be left in the list and
    // the count below would change.
    EXPECT_EQ(exceptionMessage([&] { process.addArgs("a b"); }), "Process::addArg: to many args");
    EXPECT_EQ(process.getArgCount(), 255);
    EXPECT_EQ(process.getArgs().back(), "254");

    // The full list still runs: all 254 arguments reach the child.
    process.start();
    std::optional<std::string> line = process.readLine(10);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->substr(0, 6), "1 2 3 ");
    // Checking the tail as well as the head shows that the long line was not cut on its way
    // through the reader.
    EXPECT_EQ(line->substr(line->size() - 4), " 254");
    EXPECT_EQ(process.getResult(), 0);
}

TEST(ProcessArguments, VerbatimFormattedAndSplitForms) {
    Process process("/bin/tool", quietSettings());
    // Runs of blanks and tabs separate words and yield no empty entries, so this adds just
    // "speed=8" and "-v".
    process.addArgs("  speed=8 \t\t -v  ");
    // With a single parameter the text is taken verbatim, so percent signs stay. It becomes a
    // format only when values follow, as in "dev=%s" below.
    process.addArg("100%");
    process.addArg("%s%d");
    process.addArg("dev=%s", std::string("1,0,0"));
    process.addArg("gracetime=%d", 2);
    // Splitting an empty string adds nothing, while the vector form below keeps both its empty
    // string and the blank inside "a b".
    process.addArgs("");
    process.addArgs(std::vector<std::string>{"a b", ""});
    std::vector<std::string> expected = {"/bin/tool", "speed=8", "-v", "100%", "%s%d", "dev=1,0,0", "gracetime=2",
                                         "a b", ""};
    EXPECT_EQ(process.getArgs(), expected);

    // The formatted text would be 3000 characters long but comes out at exactly maxArgLength,
    // without an exception.
    process.addArg("%s", std::string(3000, 'x'));
    EXPECT_EQ(process.getArgs().back().size(), static_cast<size_t>(Process::maxArgLength));
}

TEST(ProcessArguments, ReachTheChildUnsplitAndUnformatted) {
    Process check("/bin/sh", quietSettings());
    check.addArg("-c");
    check.addArg("for a; do printf '[%s]\\n' \"$a\"; done");
    // The shell takes the first word after the script as $0, so the loop over the arguments begins
    // with "two words". Brackets around each one make an empty argument visible.
    check.addArg("sh");
    check.addArg("two words");
    check.addArg("%d");
    check.addArg("");
    check.addArg("$HOME;*");
    check.start();
    std::vector<std::string> expected = {"[two words]", "[%d]", "[]", "[$HOME;*]"};
    EXPECT_EQ(drain(check), expected);
}

// One child and the result it must give. An exit code is passed on as it is, death by a signal
// gives 1000 plus its number (SIGKILL is 9, so 1009), a program that cannot be executed gives 128
// and an unusable working directory 129.
struct ResultCase {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> workingDirectory;
    int expected;
};

TEST(ProcessResult, ExitCodesSignalsAndStartFailures) {
    TempDir dir;
    // Without an execute bit the kernel refuses to run the file even for root, so the case holds
    // whoever runs the tests.
    writeFile(dir / "not-executable", "#!/bin/sh\nexit 0\n", 0644);
    const std::vector<ResultCase> cases = {
        {"true", "/bin/true", {}, std::nullopt, 0},
        {"false", "/bin/false", {}, std::nullopt, 1},
        {"exit 3", "/bin/sh", {"-c", "exit 3"}, std::nullopt, 3},
        {"exit 255", "/bin/sh", {"-c", "exit 255"}, std::nullopt, 255},
        {"SIGKILL", "/bin/sh", {"-c", "kill -KILL $$"}, std::nullopt, 1009},
        {"SIGTERM", "/bin/sh", {"-c", "kill -TERM $$"}, std::nullopt, 1015},
        {"missing program", "/nonexistent/kiln-tool", {}, std::nullopt, 128},
        {"missing program on PATH", "kiln-no-such-tool", {}, std::nullopt, 128},
        {"program found on PATH", "true", {}, std::nullopt, 0},
        {"not executable", dir / "not-executable", {}, std::nullopt, 128},
        {"directory as program", dir.path(), {}, std::nullopt, 128},
        {"bad working directory", "/bin/true", {}, dir / "missing", 129},
        {"bad directory wins over missing program", "/nonexistent/tool", {}, dir / "missing", 129},
        {"good working directory", "/bin/true", {}, dir.path(), 0},
    };
    for (const ResultCase& c : cases) {
        Process process(c.program, quietSettings());
        for (const std::string& arg : c.args) process.addArg(arg);
        // A failed start does not throw here. It surfaces only in getResult, because it happens in
        // the child after the fork.
        process.start(c.workingDirectory);
        drain(process);
        EXPECT_EQ(process.getResult(), c.expected) << c.name;
        // A child can be waited for only once, so the second call has to answer from the
        // remembered result.
        EXPECT_EQ(process.getResult(), c.expected) << c.name << " (second call)";
        EXPECT_FALSE(process.isRunning()) << c.name;
    }
}

TEST(ProcessResult, NotStartedGivesMinusOneAndSecondStartIsRefused) {
    Process idle("/bin/true", quietSettings());
    // The value -1 lies outside the exit codes and signal results, so a process that was not
    // started cannot be mistaken for one that ended.
    EXPECT_EQ(idle.getResult(), -1);
    EXPECT_FALSE(idle.readLine(0));

    Process process("/bin/true", quietSettings());
    process.start();
    EXPECT_EQ(exceptionMessage([&] { process.start(); }), "Process::start: already started");
    // The refused second start must leave the first child alone, so its own result is still
    // available.
    EXPECT_EQ(process.getResult(), 0);
}

TEST(ProcessResult, RunReadsEveryLineThroughTheOverriddenReader) {
    // Shows that run fetches lines through the virtual readLine, which lets a derived class look
    // at each line. Were the base version called directly, seen would stay empty.
    class Counting : public Process {
    public:
        using Process::Process;
        std::optional<std::string> readLine(int timeoutSeconds) override {
            std::optional<std::string> line = Process::readLine(timeoutSeconds);
            if (line) seen.push_back(*line);
            return line;
        }
        std::vector<std::string> seen;
    };
    Counting process("/bin/sh", quietSettings());
    process.addArg("-c");
    process.addArg("echo one; echo two >&2; exit 4");
    EXPECT_EQ(process.run(), 4);
    // The line "two" was written to standard error, so run must have merged the two streams.
    EXPECT_EQ(process.seen, (std::vector<std::string>{"one", "two"}));
}

TEST(ProcessResult, WorkingDirectoryIsTheChildsCurrentDirectory) {
    TempDir dir;
    Process process("/bin/pwd", quietSettings());
    process.start(dir.path());
    EXPECT_EQ(drain(process), std::vector<std::string>{dir.path()});
    EXPECT_EQ(process.getResult(), 0);
}

TEST(ProcessOutput, StandardErrorMergedOrSeparate) {
    // Merged output must keep the order in which the child wrote it, across both streams.
    EXPECT_EQ(shellLines("echo out; echo err >&2; echo out2"), (std::vector<std::string>{"out", "err", "out2"}));

    Process process("/bin/sh", quietSettings());
    process.addArg("-c");
    process.addArg("echo out; echo err >&2");
    process.start(std::nullopt, true);
    EXPECT_EQ(drain(process), std::vector<std::string>{"err"});
    // Reaching the end of standard error must not close the standard output descriptor, which the
    // raw loop below still needs.
    ASSERT_GE(process.outputFd(), 0);
    std::string raw;
    char buffer[64];
    ssize_t n;
    while ((n = ::read(process.outputFd(), buffer, sizeof buffer)) > 0) raw.append(buffer, static_cast<size_t>(n));
    // The shell wrote "out" before standard error ended, so the text was already waiting in the
    // pipe when the loop began.
    EXPECT_EQ(raw, "out\n");
    EXPECT_EQ(process.getResult(), 0);
}

TEST(ProcessOutput, ProgressLinesWithCarriageReturnsAndBackspaces) {
    // A run of backspaces ends a line just as a carriage return or newline does, so "10%\b\b\b20%"
    // gives "10%" and "20%". The pair "\r\n" and the doubled newline produce no empty lines, and
    // the final "d" is completed by the second printf.
    std::vector<std::string> lines = shellLines(
        "printf '10%%\\b\\b\\b20%%\\b\\b\\b30%%\\n'; printf 'a\\rb\\r\\nc\\n\\nd'; printf '\\n'");
    EXPECT_EQ(lines, (std::vector<std::string>{"10%", "20%", "30%", "a", "b", "c", "d"}));
}

TEST(ProcessOutput, ReadLineTimesOutWithTheReadersMessage) {
    Process process("/bin/sleep", quietSettings());
    process.addArg("5");
    process.start();
    // A plain readLine reports the timeout in its own words and leaves the child running. Stopping
    // it is the part that readLineWithin adds in the tests below.
    EXPECT_EQ(exceptionMessage([&] { process.readLine(1); }), "timeout");
    EXPECT_TRUE(process.isRunning());
}

TEST(ProcessTimeout, StopsTheWholeProcessGroupAndThrowsTheToolsMessage) {
    Process process("/bin/sh", quietSettings());
    process.addArg("-c");
    // The shell puts one sleep in the background, prints its pid and waits in a second sleep. That
    // gives a grandchild whose fate can be checked by number.
    process.addArg("sleep 30 & echo $!; sleep 30");
    process.start();
    std::optional<std::string> grandchild = process.readLine(10);
    ASSERT_TRUE(grandchild);
    pid_t grandchildPid = std::stoi(*grandchild);
    // Makes sure the grandchild is alive first, otherwise the final check would pass without the
    // stop having done anything.
    ASSERT_FALSE(processEnded(grandchildPid));

    EXPECT_EQ(exceptionMessage([&] { process.readLineWithin(1, "mkisofs timeout"); }), "mkisofs timeout");
    EXPECT_FALSE(process.isRunning());
    // SIGTERM is 15, so the result is 1015: the polite signal was enough and no SIGKILL was
    // needed.
    EXPECT_EQ(process.getResult(), 1000 + SIGTERM);
    // The grandchild is not a child of this process and cannot be waited for here, so its end has
    // to be watched for a short while.
    EXPECT_TRUE(processEndsSoon(grandchildPid));
}

TEST(ProcessTimeout, KillsAChildThatIgnoresSigterm) {
    ProcessSettings settings = quietSettings();
    // A short grace period between SIGTERM and SIGKILL keeps the test quick.
    settings.terminateGraceMs = 200;
    Process process("/bin/sh", settings);
    process.addArg("-c");
    // "ready" is printed after the trap is set, so reading that line guarantees that SIGTERM is
    // already ignored when the timeout strikes. The inner sleep inherits the ignored signal as
    // well.
    process.addArg("trap '' TERM; echo ready; while :; do sleep 1; done");
    process.start();
    ASSERT_EQ(process.readLine(10), std::optional<std::string>("ready"));
    EXPECT_EQ(exceptionMessage([&] { process.readLineWithin(1, "cdrecord timeout"); }), "cdrecord timeout");
    EXPECT_EQ(process.getResult(), 1000 + SIGKILL);
}

TEST(ProcessTimeout, OtherReaderFailuresAreNotTurnedIntoTheTimeoutMessage) {
    // Stands in for a reader that fails for a reason of its own. readLineWithin must let that
    // exception through unchanged and must not stop the child, since no time ran out.
    class Failing : public Process {
    public:
        using Process::Process;
        std::optional<std::string> readLine(int) override { throw Exception("parse error"); }
    };
    Failing process("/bin/sleep", quietSettings());
    process.addArg("5");
    process.start();
    EXPECT_EQ(exceptionMessage([&] { process.readLineWithin(1, "tool timeout"); }), "parse error");
    EXPECT_TRUE(process.isRunning());
}

TEST(ProcessLifetime, DestructorKillsAndReapsARunningChildAndItsGroup) {
    // Taken before the child exists, so that the same count at the end proves that its pipes were
    // closed.
    const int descriptorsBefore = openDescriptorCount();
    pid_t child = -1;
    pid_t grandchild = -1;
    {
        Process process("/bin/sh", quietSettings());
        process.addArg("-c");
        process.addArg("sleep 30 & echo $!; sleep 30");
        // Separate streams leave standard output to the raw descriptor, from which the
        // grandchild's pid is read byte by byte up to the newline.
        process.start(std::nullopt, true);
        // The pid is copied out because the object is gone by the time it is checked.
        child = process.getPid();
        std::string raw;
        char c;
        while (::read(process.outputFd(), &c, 1) == 1 && c != '\n') raw += c;
        grandchild = std::stoi(raw);
    }
    // Reaped: the pid is no child of ours any more (not even a zombie).
    int status;
    // waitpid would return 0 for a child still running and the pid for a zombie. Only -1 with
    // ECHILD means that the destructor has already reaped it.
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_TRUE(processEndsSoon(grandchild));
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
}

TEST(ProcessLifetime, NoDescriptorIsLeftInAnyState) {
    // Each block below leaves a Process in a different state and lets its destructor run before
    // the final count.
    const int before = openDescriptorCount();
    {
        Process neverStarted("/bin/cat", quietSettings());
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        ::close(ends[1]);
        // setStdin takes over the read end. It must be closed with the object even though no child
        // was started, while the write end is the test's own to close.
        neverStarted.setStdin(ends[0]);
    }
    {
        Process finished("/bin/true", quietSettings());
        EXPECT_EQ(finished.run(), 0);
    }
    {
        Process separate("/bin/sh", quietSettings());
        separate.addArg("-c");
        separate.addArg("echo x; echo y >&2");
        separate.start(std::nullopt, true);
        drain(separate);
        // The call only waits for the child. Its standard output was not read, so that descriptor
        // has to be closed by the destructor.
        separate.getResult();
    }
    {
        Process failed("/nonexistent/tool", quietSettings());
        // Both the directory and the program are missing. The directory is entered first, which
        // gives 129 and not 128.
        failed.start(std::string("/nonexistent/dir"), true);
        EXPECT_EQ(failed.getResult(), 129);
    }
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST(ProcessLifetime, ChildSeesOnlyItsStandardStreams) {
    // A descriptor the server opened without close-on-exec must not reach
    // the tool.
    int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    Process process("/bin/ls", quietSettings());
    // /proc/self is resolved by ls itself, so the listing shows the descriptors of the child and
    // not those of the test.
    process.addArg("/proc/self/fd");
    process.start();
    std::vector<std::string> lines = drain(process);
    EXPECT_EQ(process.getResult(), 0);
    ::close(stray);
    // ls itself holds the directory it lists open as descriptor 3.
    EXPECT_EQ(lines, (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST(ProcessLifetime, IgnoredSignalsOfTheServerDoNotReachTheChild) {
    struct sigaction ignore = {};
    struct sigaction previous = {};
    // An ignored signal stays ignored across exec, unlike one with a handler. Unless start resets
    // it, tools launched by a server that ignores SIGTERM could not be stopped with it.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTERM, &ignore, &previous);
    Process process("/bin/sh", quietSettings());
    process.addArg("-c");
    // If the signal were still ignored, the shell would survive its own kill, sleep for five
    // seconds and end with 0.
    process.addArg("kill -TERM $$; sleep 5");
    process.start();
    int result = process.getResult();
    ::sigaction(SIGTERM, &previous, nullptr);
    EXPECT_EQ(result, 1000 + SIGTERM);
}

TEST(ProcessInput, FeedsStandardInputAndSeesItsEnd) {
    Process process("/bin/cat", quietSettings());
    process.start();
    const std::string text = "hello\nworld\n";
    ASSERT_TRUE(process.waitReady(5000));
    // The text is far smaller than a pipe's capacity, so one write has to take all of it.
    EXPECT_EQ(process.writeInput(text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // cat ends only when its input does. Without this call the reading below would wait for an end
    // that does not come.
    process.closeInput();
    EXPECT_EQ(process.inputFd(), -1);
    EXPECT_EQ(drain(process), (std::vector<std::string>{"hello", "world"}));
    EXPECT_EQ(process.getResult(), 0);
}

TEST(ProcessInput, WritingToAChildThatClosedItsInputFailsWithoutSigpipe) {
    Process process("/bin/sh", quietSettings());
    process.addArg("-c");
    // The shell closes its input before it prints, so once "closed" has been read the pipe has no
    // reader left.
    process.addArg("exec 0<&-; echo closed; sleep 5");
    process.start();
    ASSERT_EQ(process.readLine(10), std::optional<std::string>("closed"));
    // Cleared so that an older EPIPE cannot make the check below pass.
    errno = 0;
    // Writing to a pipe without a reader normally raises SIGPIPE, whose default action ends the
    // whole process. Here the caller must see only the error.
    EXPECT_EQ(process.writeInput("x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A signal that was merely blocked during the write would still be pending and would strike
    // once unblocked.
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(ProcessInput, RawReadsAndWritesDoNotBlock) {
    Process process("/bin/cat", quietSettings());
    process.start(std::nullopt, true);
    char buffer[16];
    errno = 0;
    // cat has received nothing and so has written nothing. -1 with EAGAIN means no data yet,
    // whereas 0 would mean the end of the output.
    EXPECT_EQ(process.readAvailable(buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EAGAIN);

    // Fill the input pipe until it is full while cat is stopped: the write
    // must come back instead of hanging.
    ::kill(process.getPid(), SIGSTOP);
    // The block may be accepted in part, so the loop adds up what each call really took until the
    // full pipe makes one fail.
    std::string block(65536, 'z');
    ssize_t written;
    size_t total = 0;
    while ((written = process.writeInput(block.data(), block.size())) > 0) total += static_cast<size_t>(written);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GT(total, 0u);
    ::kill(process.getPid(), SIGCONT);

    process.closeInput();
    size_t received = 0;
    // waitReady sleeps until something can happen, which keeps the loop from spinning. A read of 0
    // ends it, and -1 simply leads to another round.
    while (true) {
        ASSERT_TRUE(process.waitReady(5000));
        ssize_t n = process.readAvailable(buffer, sizeof buffer);
        if (n == 0) break;
        if (n > 0) received += static_cast<size_t>(n);
    }
    // Each byte accepted by writeInput must come back, including those from partial writes.
    EXPECT_EQ(received, total);
    EXPECT_EQ(process.getResult(), 0);
}

TEST(ProcessInput, OneChildsOutputFeedsTheNext) {
    Process producer("/bin/sh", quietSettings());
    producer.addArg("-c");
    producer.addArg("echo piped; echo note >&2");
    // With separate streams readLine stays on standard error, so standard output can be given away
    // without disturbing the producer's own reader.
    producer.start(std::nullopt, true);

    Process consumer("/bin/cat", quietSettings());
    // releaseOutput passes ownership on: the producer forgets the descriptor, shown by the -1
    // below, and the consumer closes it. If both kept it, it would be closed twice.
    consumer.setStdin(producer.releaseOutput());
    EXPECT_EQ(producer.outputFd(), -1);
    consumer.start();
    EXPECT_EQ(drain(consumer), std::vector<std::string>{"piped"});
    EXPECT_EQ(drain(producer), std::vector<std::string>{"note"});
    EXPECT_EQ(consumer.getResult(), 0);
    EXPECT_EQ(producer.getResult(), 0);
}

TEST(ProcessInput, EnvironmentForTheChildOnly) {
    ::setenv("KILN_TEST_INHERITED", "kept", 1);
    ::setenv("KILN_TEST_REPLACED", "old", 1);
    Process process("/bin/sh", quietSettings());
    process.addArg("-c");
    process.addArg("echo \"$KILN_TEST_INHERITED $KILN_TEST_REPLACED $MKISOFS\"");
    // These settings belong to the Process object and reach only its child. The second one
    // overrides an inherited value, while variables not named here are passed on.
    process.setEnv("MKISOFS", "/opt/kiln/mkisofs");
    process.setEnv("KILN_TEST_REPLACED", "new");
    process.start();
    EXPECT_EQ(drain(process), std::vector<std::string>{"kept new /opt/kiln/mkisofs"});
    // This holds only if MKISOFS is not already set in the environment that runs the tests.
    EXPECT_EQ(::getenv("MKISOFS"), nullptr);
    EXPECT_STREQ(::getenv("KILN_TEST_REPLACED"), "old");
    ::unsetenv("KILN_TEST_INHERITED");
    ::unsetenv("KILN_TEST_REPLACED");
}

TEST(ProcessDescriptors, OnlyTheInheritedOnesStayOpenUnderTheirNumbers) {
    TempDir dir;
    writeFile(dir / "handed", "handed over\n");
    writeFile(dir / "other", "not for the child\n");
    // Both files are opened close-on-exec, so what reaches the child depends on inheritDescriptors
    // alone.
    UniqueFd handed(::open((dir / "handed").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd other(::open((dir / "other").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(handed && other);
    Process cat("/bin/cat", quietSettings());
    // A /dev/fd path names a descriptor by number, so cat can open it only if the number is the
    // same in the child as here.
    cat.addArg("/dev/fd/" + std::to_string(handed.get()));
    cat.addArg("/dev/fd/" + std::to_string(other.get()));
    // The list also holds a number that is not open and the number of standard output. Neither may
    // upset the start, and descriptor 1 must still be the output pipe, or no line would arrive.
    cat.inheritDescriptors({other.get() + 1000, handed.get(), 1});
    cat.start();
    std::vector<std::string> lines = drain(cat);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "handed over");
    // cat's complaint about the second path is merged into these lines, so the test looks for the
    // file's text and not for an exact list.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "not for the child"), 0);
    EXPECT_NE(cat.getResult(), 0);  // cat found no descriptor of that number
}

TEST(ProcessStop, TerminateAndCancel) {
    Process terminated("/bin/sleep", quietSettings());
    terminated.addArg("30");
    terminated.start();
    terminated.terminate();
    EXPECT_EQ(terminated.getResult(), 1000 + SIGTERM);
    terminated.terminate();  // nothing left to stop

    Process cancelled("/bin/sleep", quietSettings());
    cancelled.addArg("30");
    cancelled.start();
    // Needed for the name of the cancel file below, which contains the pid.
    const pid_t pid = cancelled.getPid();
    cancelled.cancel();
    EXPECT_EQ(cancelled.getResult(), 1000 + SIGTERM);
    // The signal reached the child, so no cancel file was needed.
    EXPECT_FALSE(fileExists("/tmp/Kilncancel-" + std::to_string(pid)));
}

// A file of its own needs both a name and a level of at least 10. When either is missing, the
// child's lines go to the main log.
struct OutputLogCase {
    const char* name;
    int logLevel;
    bool giveName;
    bool expectFile;
};

TEST(ProcessLogging, OwnOutputFileOnlyAboveLevelNine) {
    const std::vector<OutputLogCase> cases = {
        {"level 10 with a name", 10, true, true},
        {"level 9 with a name", 9, true, false},
        {"level 10 without a name", 10, false, false},
    };
    for (const OutputLogCase& c : cases) {
        TempDir dir;
        LogCapture log(dir.path(), c.logLevel);
        ProcessSettings settings = quietSettings(dir.path());
        settings.logLevel = c.logLevel;
        // The directories con/7 do not exist yet, so the file can appear only if they are created
        // on the way.
        const std::string file = dir / "con/7/run-1";
        Process process("/bin/sh", settings);
        process.addArg("-c");
        // The second line ends in a carriage return, yet both logs must show it with a newline.
        process.addArg("echo first; printf 'second\\r'");
        process.setLogFile(c.giveName ? std::optional<std::string>(file) : std::nullopt);
        EXPECT_EQ(process.run(), 0) << c.name;
        EXPECT_EQ(fileExists(file), c.expectFile) << c.name;
        const std::string mainLog = log.text();
        char tag[16];
        // Lines in the main log carry the child's pid, padded to five digits: pid 42 gives "S00042
        // ". The pid must still be known after run has reaped the child.
        std::snprintf(tag, sizeof tag, "S%05d ", process.getPid());
        if (c.expectFile) {
            EXPECT_EQ(readFile(file), "first\nsecond\n") << c.name;
            // Output goes to one place or the other, so with a file of its own the child leaves no
            // tagged line in the main log.
            EXPECT_EQ(mainLog.find(tag), std::string::npos) << c.name;
        } else {
            EXPECT_NE(mainLog.find(std::string(tag) + "first\n"), std::string::npos) << c.name << "\n" << mainLog;
            EXPECT_NE(mainLog.find(std::string(tag) + "second\n"), std::string::npos) << c.name;
        }
    }
}

TEST(ProcessLogging, ChildLinesStayOutOfTheMainLogBelowLevelFive) {
    TempDir dir;
    LogCapture log(dir.path(), 4);
    Process process("/bin/echo", quietSettings(dir.path()));
    process.addArg("invisible");
    EXPECT_EQ(process.run(), 0);
    EXPECT_EQ(log.text().find("invisible"), std::string::npos);
}

TEST(ProcessLogging, CommandLineAtLevelFour) {
    TempDir dir;
    LogCapture log(dir.path(), 4);
    Process process("/usr/bin/tool", quietSettings(dir.path()));
    // Ten arguments make the index reach two digits, which shows the right-aligned column. The
    // "%s" in each must be logged as it stands and not treated as a format.
    for (char c = 'a'; c <= 'j'; ++c) process.addArg(std::string(1, c) + "%s");
    process.logArgs();
    const std::string text = log.text();
    for (const std::string entry : {"L4 Process: \"/usr/bin/tool\"\n", "L4        1: \"a%s\"\n",
                                    "L4        9: \"i%s\"\n", "L4       10: \"j%s\"\n"}) {
        EXPECT_NE(text.find(entry), std::string::npos) << entry << "in\n" << text;
    }
}

// The child writes a numbered mark as it passes each step, into a file named after its pid. A bad
// directory stops it after 3, and 5 appears only when exec has returned, so a file ending in 4
// means that the program took over.
TEST(ProcessLogging, TraceFileMarksEveryStepOfTheChild) {
    struct TraceCase {
        const char* name;
        std::string program;
        std::optional<std::string> workingDirectory;
        std::string marks;
    };
    TempDir dir;
    const std::vector<TraceCase> cases = {
        {"missing program", "/nonexistent/tool", std::nullopt, "1\n2\n3\n4\n5\n"},
        {"bad directory", "/bin/true", dir / "missing", "1\n2\n3\n"},
        {"program runs", "/bin/true", std::nullopt, "1\n2\n3\n4\n"},
    };
    for (const TraceCase& c : cases) {
        // The doubled slash at the end must not matter: the file is still found under logs/childs.
        ProcessSettings settings = quietSettings(dir.path() + "/logs//");
        settings.debug = "HTTPRequest Process::start";
        Process process(c.program, settings);
        process.start(c.workingDirectory);
        // Waiting for the child first makes sure that all its marks have been written before the
        // file is read.
        process.getResult();
        EXPECT_EQ(readFile(dir / ("logs/childs/" + std::to_string(process.getPid()))), c.marks) << c.name;
    }

    ProcessSettings untraced = quietSettings(dir / "quiet");
    // The bare word "Process" does not switch on the trace. It takes "Process::start", which may
    // stand among other words as above.
    untraced.debug = "Process";
    Process process("/bin/true", untraced);
    EXPECT_EQ(process.run(), 0);
    EXPECT_FALSE(fileExists(dir / "quiet/childs"));
}

TEST(ProcessConcurrency, ManyThreadsStartChildrenAtOnce) {
    const int before = openDescriptorCount();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&failures, t] {
            for (int i = 0; i < 15; ++i) {
                Process process("/bin/sh", quietSettings());
                process.addArg("-c");
                process.addArg("echo $1");
                process.addArg("sh");
                // Each child gets a number of its own, for example 307 for thread 3 and round 7,
                // so an answer arriving through another child's pipe would be noticed.
                process.addArg(std::to_string(t * 100 + i));
                process.start();
                std::optional<std::string> line = process.readLine(20);
                // The tests run from left to right, so a missing line is counted as a failure
                // before it could be dereferenced.
                if (!line || *line != std::to_string(t * 100 + i) || process.getResult() != 0) ++failures;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(openDescriptorCount(), before);
}

namespace {

// 'Z' for a child that has ended and waits to be reaped, 'R'/'S'/... for
// one that still runs, '?' when there is no such process.
char processState(pid_t pid) {
    std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!stat) return '?';
    char state = '?';
    // Skips the pid and the command name in parentheses, so "4242 (sleep) Z" gives 'Z'. Skipped
    // fields do not count, which is why success is 1.
    if (std::fscanf(stat, "%*d (%*[^)]) %c", &state) != 1) state = '?';
    std::fclose(stat);
    return state;
}

}  // namespace

// A daemon that ends stops its children; a child whose fork was under way
// while that happened, or that would be started afterwards, must not run on.
TEST(ChildStop, NoChildRunsOnAfterAllWereStopped) {
    // Keeps the objects alive until the end. Their destructors would reap the children, and the
    // zombies looked for below would be gone.
    std::vector<std::unique_ptr<Process>> started;
    std::atomic<int> count{0};
    std::string refusal;
    std::thread starter([&] {
        // The limit only keeps the thread from running forever. The loop is expected to end
        // through the refusal, and if it does not, refusal stays empty and the check fails.
        for (int i = 0; i < 5000; ++i) {
            auto process = std::make_unique<Process>("/bin/sleep", quietSettings());
            process->addArg("30");
            try {
                process->start();
            } catch (const Exception& e) {
                refusal = e.message();
                return;
            }
            started.push_back(std::move(process));
            // The main thread reads only this atomic while the starter runs. The vector and the
            // refusal text have no lock and are read after the join.
            ++count;
        }
    });
    while (count < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Called while the other thread is still starting children, so the stop can fall at any point
    // of a start, including between the fork and its registration.
    ChildGroups::stopAll(2000);
    starter.join();

    EXPECT_EQ(refusal, "server is stopping");
    for (const auto& process : started) {
        char state = '?';
        // Polls for up to two seconds (200 times 10 ms). The sleeps would last 30 seconds, so a
        // zombie within that time was stopped and did not end by itself.
        for (int i = 0; i < 200 && (state = processState(process->getPid())) != 'Z'; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(state, 'Z') << "pid " << process->getPid();
    }
}
