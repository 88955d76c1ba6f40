/*
 * Fills a Config read from a temporary configuration directory with test values and checks what
 * StoreSettings::fromConfig makes of them, including settings left at their defaults.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/Exception.h"
#include "config/Config.h"
#include "store/StoreSettings.h"
#include "StoreTestSupport.h"

namespace {

TEST(StoreSettings, ComeFromTheActiveConfiguration) {
    TempDir dir;
    ::setenv("CONFIGDIR", dir.path().c_str(), 1);
    Config config;
    config.construct("");
    // The trailing slashes have to go: "/spool//" becomes "/spool", so file names can be appended
    // with a single "/".
    config.item("spoolDir").setActiveValue(dir.path() + "/spool//");
    config.item("maxOpenSessions").setActiveValue("2");
    config.item("reservedMBytes").setActiveValue("7");
    config.item("mpg123Args").setActiveValue("-q -s -");
    config.imageOnTheFly = false;
    config.writerCount = 2;
    config.writers[0].imagePath = "/spool/cdimage0.iso";
    config.writers[1].imagePath = "/spool/cdimage1.iso";

    StoreSettings s = StoreSettings::fromConfig(config);
    ::unsetenv("CONFIGDIR");
    EXPECT_EQ(s.spoolDir, dir.path() + "/spool");
    EXPECT_EQ(s.maxOpenSessions, 2);
    EXPECT_EQ(s.reservedMBytes, 7);
    // This maximum and the next were not set above, so they are the values Config supplies by
    // itself.
    EXPECT_EQ(s.maxMBytesInSpoolDir, 4000);
    EXPECT_EQ(s.maxMBytesPerSession, 800);
    EXPECT_FALSE(s.imageOnTheFly);
    // One image path for each configured writer, in writer order.
    EXPECT_EQ(s.imageFiles, (std::vector<std::string>{"/spool/cdimage0.iso", "/spool/cdimage1.iso"}));
    EXPECT_EQ(s.mpg123Args, "-q -s -");
    EXPECT_FALSE(s.soxPath.empty());
}

}  // namespace
