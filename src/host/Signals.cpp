#include "host/Signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "base/Log.h"
#include "base/Thread.h"
#include "process/ChildGroups.h"

namespace {

int wakeRead = -1;
int wakeWrite = -1;
pthread_t mainHandle;

volatile sig_atomic_t hangupNoted = 0;
volatile sig_atomic_t brokenPipeNoted = 0;
// 0 none, 1 on the main thread, 2 on another thread.
volatile sig_atomic_t terminationNoted = 0;

void noteSignal(int signum) {
    int savedErrno = errno;
    switch (signum) {
    case SIGHUP:
        hangupNoted = 1;
        break;
    case SIGPIPE:
        brokenPipeNoted = 1;
        break;
    case SIGTERM:
        if (terminationNoted == 0) terminationNoted = pthread_equal(pthread_self(), mainHandle) ? 1 : 2;
        break;
    }
    char byte = 1;
    // A full pipe already holds a wake-up; losing this byte loses nothing.
    ssize_t ignored = ::write(wakeWrite, &byte, 1);
    (void)ignored;
    errno = savedErrno;
}

const char* fatalText(int signum) {
    switch (signum) {
    case SIGABRT:
        return "sigAbrtHandler: preparing for termination";
    case SIGBUS:
        return "sigBusHandler: preparing for termination";
    default:
        return "sigSegvHandler: preparing for termination";
    }
}

// The process is beyond repair here; writing the log is a best effort
// (a thread that crashed inside the log drops the entry, and should the
// lock be held for good, the alarm ends the wait). The signal is then
// raised again with its default action, so that whoever started the daemon
// sees how it ended.
void onFatalSignal(int signum) {
    ::alarm(5);
    Log::write(1, fatalText(signum));
    ::signal(signum, SIG_DFL);
    ::raise(signum);
}

void install(int signum, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    ::sigaction(signum, &action, nullptr);
}

}  // namespace

int installSignalHandlers(pthread_t mainThread) {
    mainHandle = mainThread;
    int fds[2];
    if (wakeRead < 0 && ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead = fds[0];
        wakeWrite = fds[1];
    }
    for (int signum : {SIGHUP, SIGPIPE, SIGTERM}) install(signum, noteSignal, SA_RESTART);
    for (int signum : {SIGABRT, SIGBUS, SIGSEGV}) install(signum, onFatalSignal, SA_NODEFER);
    return wakeRead;
}

void handlePendingSignals() {
    char drain[64];
    while (::read(wakeRead, drain, sizeof drain) > 0) {
    }
    if (terminationNoted == 1) {
        Log::write(1, "sigTermHandler: preparing for termination");
        // The exit-time clean-up destroys the configuration and the log; with
        // connection threads still running on them that would pull the
        // ground from under their feet, so then the process simply ends.
        if (Thread::count() > 1) {
            // Their threads will not reap them any more: tools still
            // running for an order are stopped rather than left behind.
            ChildGroups::stopAll(2000);
            std::fflush(nullptr);
            ::_exit(0);
        }
        std::exit(0);
    }
    if (terminationNoted == 2) {
        Log::write(1, "sigTermHandler: not main thread");
        ChildGroups::stopAll(2000);
        ::_exit(0);
    }
    if (hangupNoted) {
        hangupNoted = 0;
        Log::write(1, "sigHupHandler: reopening the log file");
        Log::reopen();
    }
    if (brokenPipeNoted) {
        brokenPipeNoted = 0;
        Log::write(5, "sigPipeHandler: broken pipe");
    }
}
