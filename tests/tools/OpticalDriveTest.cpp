// The rule by which the root gate prepares, and the verify tool reads with
// its extra rights, only CD/DVD drives: decided from the node's kind and
// device number and what the kernel tells about that device.
#include "OpticalDrive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

#include "../support/TempDir.h"

using kilngate::isOpticalDrive;
using kilngate::NodeFacts;
using kilngate::NodeKind;

TEST(OpticalDrive, DecidesFromTheNodeFacts) {
    struct Case {
        NodeKind kind;
        unsigned major;
        const char* ideMedia;
        const char* scsiType;
        bool optical;
    } cases[] = {
        {NodeKind::Block, 11, "", "", true},          // /dev/sr0
        {NodeKind::Block, 3, "cdrom", "", true},      // /dev/hdc of an IDE CD drive
        {NodeKind::Block, 22, "cdrom", "", true},
        {NodeKind::Block, 3, "disk", "", false},      // an IDE hard disk
        {NodeKind::Block, 3, "", "", false},
        {NodeKind::Block, 8, "cdrom", "", false},     // sd: media words do not count for other majors
        {NodeKind::Block, 7, "", "", false},          // a loop device
        {NodeKind::Block, 259, "", "", false},        // NVMe
        {NodeKind::Character, 21, "", "5", true},     // /dev/sg of a CD drive
        {NodeKind::Character, 21, "", "0", false},    // /dev/sg of a disk
        {NodeKind::Character, 21, "", "", false},
        {NodeKind::Character, 11, "", "5", false},    // no character node of the CD driver
        {NodeKind::Character, 1, "", "5", false},     // /dev/mem and friends
        {NodeKind::Other, 11, "cdrom", "5", false},   // a file, whatever its facts
    };
    for (const Case& c : cases) {
        NodeFacts facts{c.kind, c.major, c.ideMedia, c.scsiType};
        EXPECT_EQ(isOpticalDrive(facts), c.optical) << "major " << c.major << " media " << c.ideMedia << " type "
                                                     << c.scsiType;
    }
}

TEST(OpticalDrive, ReadsTheFactsFromTheKernelFiles) {
    TempDir root("opticaldrive");
    auto put = [&](const std::string& relative, const std::string& text) { writeFile(root / relative, text); };
    put("sys/dev/char/21:3/device/type", "5\n");
    put("sys/dev/block/3:0/device/media", "disk\n");
    put("proc/ide/hdc/media", "cdrom\n");
    const std::string sys = root.path() + "/sys", ide = root.path() + "/proc/ide";

    struct stat node {};
    node.st_mode = S_IFCHR | 0600;
    node.st_rdev = makedev(21, 3);
    EXPECT_TRUE(isOpticalDrive(kilngate::nodeFacts(node, "/dev/sg3", sys, ide)));
    node.st_rdev = makedev(21, 4);
    EXPECT_FALSE(isOpticalDrive(kilngate::nodeFacts(node, "/dev/sg4", sys, ide)));
    node.st_mode = S_IFBLK | 0600;
    node.st_rdev = makedev(3, 0);
    EXPECT_FALSE(isOpticalDrive(kilngate::nodeFacts(node, "/dev/hda", sys, ide)));
    node.st_rdev = makedev(22, 0);
    EXPECT_TRUE(isOpticalDrive(kilngate::nodeFacts(node, "/dev/hdc", sys, ide)));
    node.st_mode = S_IFREG | 0600;
    EXPECT_FALSE(isOpticalDrive(kilngate::nodeFacts(node, "/dev/hdc", sys, ide)));
}
