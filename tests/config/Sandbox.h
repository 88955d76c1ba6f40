// The environment of the configuration tests: every variable the
// configuration reads points into one throw-away directory.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "../support/ConfigEnv.h"
#include "../support/TempDir.h"

// Every variable the configuration reads, pointed into one sandbox (or
// unset), so that no test sees the machine's own configuration.
class ConfigSandbox : public ::testing::Test {
protected:
    void SetUp() override {
        isolateConfiguration(env, dir.path());
        env.set("HOME", dir.path());
    }

    std::string configFile() const { return dir / "config"; }

    TempDir dir{"kiln-config"};
    ScopedEnv env;
};
