// Throw-away spool directories, a stand-in for the connection that waits in
// line, uploads through a pipe, and the outside audio tools of the tests.
#pragma once

#include "../support/TempDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/WriteAll.h"
#include "store/SessionQueue.h"
#include "store/StoreSettings.h"


// Uses lstat, so a link counts as existing even when its target is gone, and a link left behind is
// not overlooked.
inline bool exists(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

inline bool isLink(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// A connection in the session line: it polls its rank and can be cancelled.
class FakeWaiter : public ServiceWaiter {
public:
    explicit FakeWaiter(int number) : number_(number) {}
    int connectionNumber() const override { return number_; }
    // Runs on the thread that calls createSession and returns 0 when the connection may go on, 1
    // when it was cancelled. The rank is looked at first, so a connection whose turn has come is
    // served even if it was cancelled meanwhile.
    int waitForService(const RankedQueue& queue, int allowedRank, int order) override {
        int previous = -1;
        for (;;) {
            int rank = queue.getRank(order);
            // Only changes are recorded, so ranks() does not depend on how often the loop ran. No
            // rank is -1, so the first one is always kept.
            if (rank != previous) {
                std::lock_guard<std::mutex> guard(mutex_);
                ranks_.push_back(rank);
                previous = rank;
            }
            if (rank <= allowedRank) return 0;
            if (cancelled) return 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Returns a copy made under the lock, since the waiting thread may be adding to the list.
    std::vector<int> ranks() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return ranks_;
    }
    std::atomic<bool> cancelled{false};

private:
    int number_;
    mutable std::mutex mutex_;
    std::vector<int> ranks_;
};

// Bytes arriving through a pipe from a writer thread, like an upload from a
// client; `cutAfter` bytes into it the "client" disconnects.
class PipeFeed {
public:
    explicit PipeFeed(std::string data, size_t cutAfter = std::string::npos) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        readEnd_ = ends[0];
        int writeEnd = ends[1];
        // Has to be computed before the data is moved into the thread. Without a cut, cutAfter is
        // the largest size_t and the whole length wins.
        size_t length = std::min(cutAfter, data.size());
        // A pipe holds only a limited amount, so writing a large upload from the test's own thread
        // would block before anyone reads. Closing the write end is what the reader sees as the
        // end of the stream.
        writer_ = std::thread([writeEnd, data = std::move(data), length] {
            writeAll(writeEnd, data.data(), static_cast<int>(length));
            ::close(writeEnd);
        });
    }
    // Waits for the writer before the read end closes, since writing to a pipe without a reader
    // raises SIGPIPE. A test must therefore read enough for the writer to finish.
    ~PipeFeed() {
        if (writer_.joinable()) writer_.join();
        ::close(readEnd_);
    }
    int fd() const { return readEnd_; }
    void join() {
        if (writer_.joinable()) writer_.join();
    }

private:
    int readEnd_ = -1;
    std::thread writer_;
};

// The standard output of a program (argument vector, no shell), or "" when
// it cannot run.
inline std::string runTool(const std::vector<std::string>& args) {
    int ends[2];
    if (::pipe(ends) != 0) return "";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(ends[1], 1);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::close(ends[0]);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // execvp finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(ends[1]);
    // The parent's write end is closed by now; left open, it would keep the read loop from ever
    // seeing the end.
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
    ::close(ends[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Output counts only after a normal exit with status 0. A failed exec exits with 127 and so
    // gives "".
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "";
}

inline bool haveTool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    // Looks through PATH as execvp would, but skips empty entries.
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Includes the descriptor that the directory walk itself holds open, so only the difference
// between two counts means anything.
inline int openDescriptorCount() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

inline StoreSettings testSettings(const std::string& spool) {
    StoreSettings settings;
    settings.spoolDir = spool;
    settings.maxOpenSessions = 3;
    // No reserve, so the free space of the machine's disk does not decide the tests.
    settings.reservedMBytes = 0;
    settings.maxMBytesInSpoolDir = 100;
    settings.maxMBytesPerSession = 50;
    settings.process.logLevel = 1;
    settings.process.logDir = "/tmp";
    settings.process.terminateGraceMs = 2000;
    return settings;
}
