// setScheduler PID RR PRIORITY: puts process PID under round-robin real-time
// scheduling with the given priority. Exit 0 on success, 1 when the kernel
// or the checks refuse, 2 on bad arguments.
//
// It may be installed set-uid root (or with CAP_SYS_NICE) so that the server
// can raise its image builder. Then it serves only root and the server user
// named in the root configuration file, and only for processes that belong
// to the caller: real-time priority is a way to take a machine's processors,
// and no other local user may get it through this program.

#include "Decimal.h"
#include "GateLog.h"
#include "ProcessHygiene.h"
#include "ServerUser.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#ifndef KILN_ROOT_CONFIG_FILE
#define KILN_ROOT_CONFIG_FILE "/etc/Kilnserver/config-root"
#endif

using namespace kilngate;

namespace {

enum { kOk = 0, kRefused = 1, kUsage = 2 };

// Real and effective uid of a process, from /proc.
bool processOwner(pid_t pid, uid_t& real, uid_t& effective) {
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f)
        return false;
    char line[512];
    bool found = false;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long r, e;
        if (std::sscanf(line, "Uid: %lu %lu", &r, &e) == 2) {
            real = static_cast<uid_t>(r);
            effective = static_cast<uid_t>(e);
            found = true;
            break;
        }
    }
    std::fclose(f);
    return found;
}

int usage() {
    std::fprintf(stderr, "usage: setScheduler PID RR PRIORITY\n");
    return kUsage;
}

} // namespace

int main(int argc, char** argv) {
    // The kernel's own word: set-uid or set-gid, and file capabilities such
    // as CAP_SYS_NICE too, which leave the user and group ids alone.
    bool privileged = getauxval(AT_SECURE) != 0;
    sanitizeProcess();
    openGateLog("setScheduler");

    if (argc != 4)
        return usage();
    unsigned long long pidValue, priorityValue;
    if (!parseDecimal(argv[1], 0x7FFFFFFF, pidValue) || pidValue == 0) {
        std::fprintf(stderr, "setScheduler: bad process id %s\n", printable(argv[1], 32).c_str());
        return kUsage;
    }
    if (std::strcmp(argv[2], "RR") != 0) {
        std::fprintf(stderr, "setScheduler: unknown policy %s (only RR)\n", printable(argv[2], 32).c_str());
        return kUsage;
    }
    int low = sched_get_priority_min(SCHED_RR), high = sched_get_priority_max(SCHED_RR);
    if (!parseDecimal(argv[3], 1000, priorityValue) || static_cast<long long>(priorityValue) < low ||
        static_cast<long long>(priorityValue) > high) {
        std::fprintf(stderr, "setScheduler: priority must be %d to %d\n", low, high);
        return kUsage;
    }
    pid_t pid = static_cast<pid_t>(pidValue);
    long long priority = static_cast<long long>(priorityValue);

    // A process descriptor pins the target: if it ends, the number cannot be
    // taken over by another process before we have checked it is still there.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        std::fprintf(stderr, "setScheduler: no process %d: %s\n", pid, std::strerror(errno));
        return kRefused;
    }

    uid_t caller = getuid();
    if (privileged && caller != 0) {
        ServerUser server = readServerUser(KILN_ROOT_CONFIG_FILE);
        uid_t real = 0, effective = 0;
        if (!server.uid || *server.uid != caller) {
            gateLog(LOG_WARNING, "refused: uid " + std::to_string(caller) + " is neither root nor the server user");
            close(pidfd);
            return kRefused;
        }
        if (!processOwner(pid, real, effective) || real != caller || effective != caller) {
            gateLog(LOG_WARNING, "refused: process " + std::to_string(pid) + " does not belong to the caller");
            close(pidfd);
            return kRefused;
        }
    }
    if (syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0) {
        std::fprintf(stderr, "setScheduler: process %d has ended\n", pid);
        close(pidfd);
        return kRefused;
    }
    sched_param param{};
    param.sched_priority = static_cast<int>(priority);
    int rc = sched_setscheduler(pid, SCHED_RR, &param);
    int error = errno;
    close(pidfd);
    if (rc != 0) {
        std::fprintf(stderr, "setScheduler: cannot set process %d to RR %lld: %s\n", pid, priority,
                     std::strerror(error));
        return kRefused;
    }
    return kOk;
}
