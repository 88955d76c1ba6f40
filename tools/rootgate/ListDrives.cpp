// "-listIDEDevices": one optical drive per line, "<device> <media> <driver>".
// Taken from /proc/ide on kernels that have it, else from /sys/block. Reads
// only world-readable kernel files, so it runs without privileges.

#include "GateLog.h"
#include "GatePaths.h"
#include "Operations.h"
#include "SysFiles.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace kilngate {

namespace {

// Kernel device names only; anything else would garble the line format.
bool plainName(const std::string& name) {
    // Refusing a leading dot also drops the "." and ".." entries that readdir returns.
    if (name.empty() || name.size() > 32 || name[0] == '.')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
}

// Sorted because readdir promises no order, so the listing stays the same from run to run. A
// directory that cannot be opened gives the same empty list as one without fitting entries.
std::vector<std::string> entriesOf(const std::string& directory) {
    std::vector<std::string> names;
    DIR* dir = opendir(directory.c_str());
    if (!dir)
        return names;
    while (dirent* d = readdir(dir))
        if (plainName(d->d_name))
            names.push_back(d->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

struct Drive {
    std::string device, media, driver;
};

std::vector<Drive> fromProcIde(const std::string& procIde) {
    std::vector<Drive> drives;
    for (const auto& name : entriesOf(procIde)) {
        if (name.compare(0, 2, "hd") != 0)
            continue;
        std::string media = firstWordOf(procIde + "/" + name + "/media");
        if (media != "cdrom")
            continue;
        std::string driver = firstWordOf(procIde + "/" + name + "/driver");
        // The fallback word keeps the third column filled, so a line always has three fields.
        drives.push_back({"/dev/" + name, media, driver.empty() ? "unknown" : driver});
    }
    return drives;
}

std::vector<Drive> fromSysBlock(const std::string& sys) {
    std::vector<Drive> drives;
    std::string block = sys + "/block";
    for (const auto& name : entriesOf(block)) {
        std::string device = block + "/" + name + "/device";
        std::string media = firstWordOf(device + "/media");
        // Without a media word the SCSI peripheral type decides: 5 is a CD/DVD device and is
        // reported as "cdrom", while a disk of type 0 is skipped below.
        if (media.empty() && firstWordOf(device + "/type") == "5")
            media = "cdrom";
        if (media != "cdrom")
            continue;
        std::string driver = "unknown";
        char target[PATH_MAX];
        // readlink does not terminate what it writes, so one byte of the buffer is held back for
        // the '\0' set below. A failed call leaves the driver "unknown".
        ssize_t n = readlink((device + "/driver").c_str(), target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            // The driver's name is the last part of the link target: ".../bus/scsi/drivers/sr"
            // gives "sr". It did not come through entriesOf, so plainName has to check it here.
            const char* slash = std::strrchr(target, '/');
            std::string base = slash ? slash + 1 : target;
            if (plainName(base))
                driver = base;
        }
        drives.push_back({"/dev/" + name, media, driver});
    }
    return drives;
}

} // namespace

// The group is given up first, because once setuid has dropped root, setgid could no longer change
// it. Finding no drive is not an error: nothing is printed and the result is still kGateOk.
int runListDrives(const Caller&, char**) {
    // Nothing here needs root: give it up before reading anything.
    if (setgid(getgid()) != 0 || setuid(getuid()) != 0) {
        gateLog(LOG_ERR, std::string("cannot give up privileges: ") + std::strerror(errno));
        return kGateRefused;
    }
    struct stat st;
    // One source serves the whole run. If the /proc/ide directory exists, /sys/block is not
    // consulted, even when the first yields no drives.
    std::vector<Drive> drives = stat(KILN_GATE_PROC_IDE_DIR, &st) == 0 && S_ISDIR(st.st_mode)
                                    ? fromProcIde(KILN_GATE_PROC_IDE_DIR)
                                    : fromSysBlock(KILN_GATE_SYS_DIR);
    for (const auto& d : drives)
        std::printf("%s\t%s\t%s\n", d.device.c_str(), d.media.c_str(), d.driver.c_str());
    return kGateOk;
}

} // namespace kilngate
