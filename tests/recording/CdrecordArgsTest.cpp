/*
 * Checks that the device address becomes a single leading "dev=" argument, even with blanks or
 * "%s" in it, and that the options follow unchanged.
 */
#include "recording/CdrecordArgs.h"

#include <gtest/gtest.h>

TEST(CdrecordArgs, DeviceAddressComesFirstAndStaysOneArgument) {
    EXPECT_EQ(cdrecordDeviceArgs("0,6,0", {"-inq", "-V"}), (std::vector<std::string>{"dev=0,6,0", "-inq", "-V"}));
    EXPECT_EQ(cdrecordDeviceArgs("ATAPI:0,1,0", {}), std::vector<std::string>{"dev=ATAPI:0,1,0"});
    EXPECT_EQ(cdrecordDeviceArgs("/dev/sr0 %s x", {"-eject"}),
              (std::vector<std::string>{"dev=/dev/sr0 %s x", "-eject"}));
}
