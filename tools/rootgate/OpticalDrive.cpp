/*
 * Decides in two steps whether a device node is a CD/DVD drive. nodeFacts turns the node's stat
 * data into a kind, a major number and, only for majors that need it, a word from the kernel
 * files. isOpticalDrive then judges those facts without touching the file system, so a major added
 * to one step must be known to the other.
 */
#include "OpticalDrive.h"

#include <sys/sysmacros.h>

#include "SysFiles.h"

namespace kilngate {

namespace {

constexpr unsigned kScsiCdromMajor = 11;
constexpr unsigned kScsiGenericMajor = 21;
constexpr unsigned kIdeMajors[] = {3, 22, 33, 34, 56, 57, 88, 89, 90, 91};

bool isIdeMajor(unsigned major) {
    for (unsigned ide : kIdeMajors)
        if (major == ide)
            return true;
    return false;
}

} // namespace

bool isOpticalDrive(const NodeFacts& facts) {
    switch (facts.kind) {
    case NodeKind::Block:
        return facts.major == kScsiCdromMajor || (isIdeMajor(facts.major) && facts.ideMedia == "cdrom");
    case NodeKind::Character:
        return facts.major == kScsiGenericMajor && facts.scsiType == "5";
    case NodeKind::Other:
        break;
    }
    return false;
}

NodeFacts nodeFacts(const struct stat& info, const std::string& resolvedPath, const std::string& sysDir,
                    const std::string& procIdeDir) {
    NodeFacts facts;
    facts.major = ::major(info.st_rdev);
    // Entries below /sys/dev are named major:minor, so device 22, 0 is looked up as "22:0".
    std::string number = std::to_string(facts.major) + ":" + std::to_string(::minor(info.st_rdev));
    if (S_ISBLK(info.st_mode)) {
        facts.kind = NodeKind::Block;
        if (isIdeMajor(facts.major)) {
            facts.ideMedia = firstWordOf(sysDir + "/dev/block/" + number + "/device/media");
            if (facts.ideMedia != "cdrom") {
                // Without a slash, rfind gives npos and npos + 1 wraps to 0, which keeps the whole
                // path as the name.
                std::string name = resolvedPath.substr(resolvedPath.rfind('/') + 1);
                facts.ideMedia = firstWordOf(procIdeDir + "/" + name + "/media");
            }
        }
    } else if (S_ISCHR(info.st_mode)) {
        facts.kind = NodeKind::Character;
        if (facts.major == kScsiGenericMajor)
            facts.scsiType = firstWordOf(sysDir + "/dev/char/" + number + "/device/type");
    }
    return facts;
}

} // namespace kilngate
