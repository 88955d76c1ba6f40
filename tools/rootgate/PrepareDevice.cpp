// "-prepareDevice dev=PATH uid=N": gives one CD/DVD device node below the
// device directory to the server user (owner, and read/write for the owner).
//
// The path is resolved first and must still lie below the device directory;
// the resolved name is then opened with O_PATH and no link allowed on the
// way, so a link swapped in afterwards (for the node or any directory above
// it) is refused, and every further check and change is made on that
// descriptor. The device driver is never opened.

#include "Decimal.h"
#include "GateLog.h"
#include "GatePaths.h"
#include "NodeOpen.h"
#include "OpticalDrive.h"
#include "Operations.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace kilngate {

namespace {

int refuse(const std::vector<std::string>& problems) {
    for (const auto& p : problems)
        gateLog(LOG_WARNING, "prepareDevice refused: " + p);
    return kGateRefused;
}

} // namespace

int runPrepareDevice(const Caller& caller, char** arguments) {
    const char* devArgument = arguments[0];
    const char* uidArgument = arguments[1];
    std::vector<std::string> problems;

    std::string path;
    if (std::strncmp(devArgument, "dev=", 4) != 0)
        problems.push_back("first argument is not dev=PATH");
    else
        path = devArgument + 4;
    unsigned long long number = 0;
    // (uid_t)-1 means "unchanged" to chown.
    bool uidGiven = std::strncmp(uidArgument, "uid=", 4) == 0 && parseDecimal(uidArgument + 4, 0xFFFFFFFEull, number);
    uid_t uid = static_cast<uid_t>(number);
    if (!uidGiven)
        problems.push_back("second argument is not uid=<decimal user id>");
    else if (!caller.serverUser.uid)
        problems.push_back("no server user is configured: " + caller.serverUser.problem);
    else if (uid != *caller.serverUser.uid)
        problems.push_back("uid " + std::to_string(uid) + " is not the server user's");

    const std::string deviceDir = KILN_GATE_DEV_DIR;
    if (path.empty() || path.size() >= PATH_MAX)
        problems.push_back("empty or overlong device path");
    else if (path.compare(0, deviceDir.size() + 1, deviceDir + "/") != 0)
        problems.push_back(printable(path) + " is not below " + deviceDir);
    if (!problems.empty())
        return refuse(problems);

    char resolvedBuffer[PATH_MAX];
    char deviceDirBuffer[PATH_MAX];
    if (!realpath(path.c_str(), resolvedBuffer))
        return refuse({printable(path) + ": " + std::strerror(errno)});
    if (!realpath(deviceDir.c_str(), deviceDirBuffer))
        return refuse({deviceDir + ": " + std::strerror(errno)});
    std::string resolved = resolvedBuffer;
    std::string realDeviceDir = deviceDirBuffer;
    if (resolved.compare(0, realDeviceDir.size() + 1, realDeviceDir + "/") != 0)
        return refuse({printable(path) + " leads to " + printable(resolved) + ", outside " + deviceDir});

    int fd = openNodeWithoutLinks(resolved);
    if (fd < 0)
        return refuse({printable(resolved) + ": " + std::strerror(errno)});
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return refuse({printable(resolved) + ": " + std::strerror(errno)});
    }
    if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) {
        close(fd);
        return refuse({printable(resolved) + " is not a device node"});
    }
    if (!isOpticalDrive(nodeFacts(st, resolved, KILN_GATE_SYS_DIR, KILN_GATE_PROC_IDE_DIR))) {
        close(fd);
        return refuse({printable(resolved) + " is not a CD/DVD drive"});
    }

    if (fchownat(fd, "", uid, static_cast<gid_t>(-1), AT_EMPTY_PATH) != 0) {
        int error = errno;
        close(fd);
        return refuse({"cannot change the owner of " + printable(resolved) + ": " + std::strerror(error)});
    }
    // The descriptor's own name in /proc leads to exactly the inode checked above.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    mode_t mode = (st.st_mode & 0777) | S_IRUSR | S_IWUSR;
    if (chmod(self.c_str(), mode) != 0) {
        int error = errno;
        close(fd);
        return refuse({"cannot change the mode of " + printable(resolved) + ": " + std::strerror(error)});
    }
    close(fd);
    gateLog(LOG_NOTICE, "gave " + printable(resolved) + " to uid " + std::to_string(uid) + " for caller uid " +
                            std::to_string(caller.uid));
    std::printf("prepared %s\n", printable(resolved).c_str());
    return kGateOk;
}

} // namespace kilngate
