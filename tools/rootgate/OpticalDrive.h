// Whether a device node is a CD/DVD drive: the rule of the root gate's
// device preparation, shared with the verify tool, which opens only such
// drives with its extra rights. What the kernel says about the node's device
// number decides, never its name.
#pragma once

#include <string>
#include <sys/stat.h>

namespace kilngate {

enum class NodeKind { Block, Character, Other };

// What the rule looks at: the node's kind and device number, and what the
// kernel files tell about that device.
struct NodeFacts {
    NodeKind kind = NodeKind::Other;
    unsigned major = 0;
    std::string ideMedia;  // "media" of an IDE drive (/sys, else /proc/ide)
    std::string scsiType;  // peripheral type of a SCSI generic node's device
};

// The SCSI CD driver (block major 11), an IDE drive whose media is "cdrom",
// or a SCSI generic node (character major 21) of peripheral type 5.
bool isOpticalDrive(const NodeFacts& facts);

// The facts of the node `info` (its resolved name is `resolvedPath`), read
// from the kernel files below `sysDir` and `procIdeDir`.
NodeFacts nodeFacts(const struct stat& info, const std::string& resolvedPath, const std::string& sysDir,
                    const std::string& procIdeDir);

}  // namespace kilngate
