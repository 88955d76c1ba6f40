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

// The log files are created before the daemon gives up root; they must
// stay writable for the server's user afterwards.
void chownLogFiles(const Config& config) {
    std::string dir = config.getActiveValue("logDir");
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // This runs as root on names below a directory the server user may
    // choose: never follow a link, and hand over only regular files.
    for (const char* name : {"/connects", "/log"}) {
        std::string path = (dir == "/" ? "" : dir) + name;
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat info;
        if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        (void)::fchown(fd.get(), config.uid, config.gid);
    }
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
    Config& config = Config::current();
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
    try {
        chownLogFiles(config);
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

    try {
        Log::open();
    } catch (const Exception& e) {
        std::printf("%s\n", e.message().c_str());
        std::fflush(stdout);
    }
    Log::write(1, bannerLine(formatDateTime()));
    Log::write(1, identityLine(::getuid(), ::geteuid(), ::getgid(), ::getegid()));
    if (!identityProblems.empty()) Log::write(1, "cannot switch to the configured user: " + identityProblems);

    initServer(options.toStdout);

    int wakeFd = installSignalHandlers(::pthread_self());
    // Ready once the reload checks have run and the signals are handled.
    manager.ready(writersStatusLine());
    acceptForEver(*server, wakeFd, manager);
}
