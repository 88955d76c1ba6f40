#include "host/Daemon.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <string>

#include "base/Exception.h"
#include "base/Fd.h"
#include "base/Log.h"
#include "base/ServerSocket.h"
#include "base/Socket.h"
#include "base/Thread.h"
#include "base/TimeFormat.h"
#include "config/Config.h"
#include "host/Connection.h"
#include "host/DaemonOptions.h"
#include "host/ServerSetup.h"
#include "host/ServiceNotify.h"
#include "host/Signals.h"

namespace {

constexpr const char* defaultPidFile = "/var/run/Kilnserver.pid";

// The pid file is a convenience for init scripts: when it cannot be written
// the daemon runs on without one and says nothing.
void writePidFile() {
    const char* path = std::getenv("pidFile");
    if (path == nullptr || *path == '\0') path = defaultPidFile;
    UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return;
    std::string text = std::to_string(::getpid()) + "\n";
    (void)writeRetry(fd.get(), text.data(), text.size());
}

// Log files made by an earlier run as root must stay writable for the
// server's user. Root hands them over only in a directory that user could
// write already (its own, not a link, writable by no one else): `logDir`
// comes from a file the server user may rewrite, and elsewhere the handing
// over would give him a file of root's. Returns why nothing was handed
// over, or an empty text.
std::string chownLogFiles(const Config& config) {
    if (::geteuid() != 0 || config.uid == 0) return {};
    std::string dir = config.getActiveValue("logDir");
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    struct stat info;
    if (::lstat(dir.c_str(), &info) != 0) return {};  // no directory: no files either
    if (!S_ISDIR(info.st_mode))
        return "logDir " + dir + " is a link or no directory: its log files keep their owner";
    UniqueFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory || ::fstat(directory.get(), &info) != 0)
        return "logDir " + dir + " cannot be examined: its log files keep their owner";
    if (info.st_uid != config.uid || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return "logDir " + dir + " (owner uid " + std::to_string(info.st_uid) + ", mode " + mode +
               ") is not the server user's own directory: its log files keep their owner";
    }
    // Never follow a link, and hand over only regular files.
    for (const char* name : {"connects", "log"}) {
        UniqueFd fd(::openat(directory.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        (void)::fchown(fd.get(), config.uid, config.gid);
    }
    return {};
}

// Failures are remembered and logged once the log is open; the reload then
// reports the daemon as not running as its configured user.
std::string switchIdentity(const Config& config) {
    std::string problems;
    if (::geteuid() == 0) {
        gid_t groups[1] = {config.gid};
        if (::setgroups(1, groups) != 0) problems += "setgroups: " + errnoText(errno) + "; ";
    }
    if (::setgid(config.gid) != 0)
        problems += "setgid(" + std::to_string(config.gid) + "): " + errnoText(errno) + "; ";
    if (::setuid(config.uid) != 0)
        problems += "setuid(" + std::to_string(config.uid) + "): " + errnoText(errno) + "; ";
    return problems;
}

// How often the accept loop looks up from waiting to keep the service
// manager's state line current.
constexpr int statusLookMs = 2000;

[[noreturn]] void acceptForEver(ServerSocket& server, int wakeFd, ServiceNotify& manager) {
    int waitMs = -1;
    if (manager.active()) {
        waitMs = statusLookMs;
        if (manager.pingInterval().count() > 0)
            waitMs = static_cast<int>(std::min<long long>(waitMs, manager.pingInterval().count()));
    }
    for (long number = 1;; ++number) {
        Log::write(5, "waiting for request...");
        std::unique_ptr<Socket> socket;
        while (!socket) {
            struct pollfd fds[2] = {{server.getFd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
            int ready = ::poll(fds, wakeFd >= 0 ? 2 : 1, waitMs);
            // The watchdog hears from the loop itself: a loop that hangs stops the pings.
            manager.pingWhenDue();
            if (manager.active()) manager.status(writersStatusLine());
            handlePendingSignals();
            if (ready <= 0 || !(fds[0].revents & POLLIN)) continue;
            try {
                socket = server.accept();
            } catch (const Exception& e) {
                // Out of descriptors and the like: give the system a moment.
                Log::write(1, e.message());
                ::usleep(100000);
            }
        }
        Log::write(4, "Connection " + std::to_string(number) + " accepted");
        admitConnection(std::move(socket));
    }
}

}  // namespace

int runDaemon(int argc, char** argv) {
    DaemonOptions options = parseDaemonArguments(argc, argv);
    // Taken before anything could start a child that inherits the socket.
    ServiceNotify manager;
    if (options.showUsage) {
        std::fputs(usageText(argc > 0 ? argv[0] : "").c_str(), stdout);
        return 0;
    }

    Config::load(options.configFile);
    // Whatever the load reported must be seen now, not when the buffer fills.
    std::fflush(stdout);
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    LogSettings logSettings = logSettingsFrom(config);
    logSettings.toStdout = options.toStdout;
    Log::configure(logSettings);

    if (!options.foreground) {
        std::fflush(nullptr);
        pid_t child = ::fork();
        if (child < 0) {
            std::printf("fork: %s\n", errnoText(errno).c_str());
            return 1;
        }
        if (child > 0) ::_exit(0);
        Thread::afterFork(::getpid());
    }

    writePidFile();
    std::string handOverProblem;
    try {
        handOverProblem = chownLogFiles(config);
    } catch (const Exception&) {
        // No logDir to look at: the log open below reports it.
    }

    std::unique_ptr<ServerSocket> server;
    try {
        int port = config.getActiveInt("portNo");
        server = std::make_unique<ServerSocket>(static_cast<uint16_t>(port));
    } catch (const Exception& e) {
        std::printf("%s\n", e.message().c_str());
        std::fflush(stdout);
        return 1;
    }

    std::string identityProblems = switchIdentity(config);
    ::umask(077);
    ::unsetenv("HOME");

    // Opened only now, with the server user's rights alone.
    try {
        Log::open();
        int error = errno;
        if (!Log::instance().isOpen())
            std::printf("cannot open the log file in %s as uid %d: %s\n", config.getActiveValue("logDir").c_str(),
                        static_cast<int>(::geteuid()), errnoText(error).c_str());
    } catch (const Exception& e) {
        std::printf("%s\n", e.message().c_str());
    }
    std::fflush(stdout);
    if (!handOverProblem.empty()) {
        Log::write(1, handOverProblem);
        std::printf("%s\n", handOverProblem.c_str());
        std::fflush(stdout);
    }
    Log::write(1, bannerLine(formatDateTime()));
    Log::write(1, identityLine(::getuid(), ::geteuid(), ::getgid(), ::getegid()));
    if (!identityProblems.empty()) Log::write(1, "cannot switch to the configured user: " + identityProblems);

    // Before the reload checks start their tools: with the default action a
    // SIGTERM now would end the daemon at once and leave a check's tool
    // running. It is handled once the checks are done.
    int wakeFd = installSignalHandlers(::pthread_self());
    initServer(options.toStdout);

    // Ready once the reload checks have run and the signals are handled.
    manager.ready(writersStatusLine());
    acceptForEver(*server, wakeFd, manager);
}
