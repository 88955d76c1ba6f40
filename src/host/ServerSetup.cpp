#include "host/ServerSetup.h"

#include <memory>
#include <mutex>

#include "accounts/Accounts.h"
#include "base/Exception.h"
#include "base/Log.h"
#include "config/Config.h"
#include "protocol/Connections.h"
#include "protocol/SpoolStore.h"
#include "protocol/queues/Queue.h"
#include "setup/Reload.h"
#include "web/Status.h"

namespace {

bool logToStdout = false;  // written once at start-up, before any other thread

// The reload with its checks of the environment on a copy of the
// configuration, which then takes the old one's place; then the log's
// settings from what it read. Answers the new configuration.
ConfigSnapshot reloadConfiguration() {
    ConfigSnapshot config = Config::update([](Config& next) { reloadConfig(next); });
    ++Connections::reloads;
    LogSettings settings = logSettingsFrom(*config);
    settings.toStdout = logToStdout;
    Log::configure(settings);
    return config;
}

}  // namespace

void setupServer() {
    const ConfigSnapshot configSnapshot = Config::current();
    const Config& config = *configSnapshot;
    if (config.error().level >= Config::fileErrorLevel) return;
    auto queues = std::make_shared<WriterQueues>(config);
    Log::write(5, "numOfQueues = " + std::to_string(queues->queueCount()));
    WriterQueues::setCurrent(std::move(queues));
    Log::write(1, "CD-writer used: \"" + config.writers[0].description + "\"");
    try {
        SpoolStore::rebuild(config);
    } catch (const Exception& e) {
        Log::write(1, e.message());
        SpoolStore::setCurrent(nullptr);
    }
    Accounts::setCurrent(std::make_shared<Accounts>(config.accountsFile));
}

void reloadWhenIdle() {
    std::lock_guard<std::mutex> lock(Connections::lock);
    if (Connections::openConnections > 0) {
        Connections::reloadPending = true;
        return;
    }
    // The set-up reads the new configuration, also where the calling thread
    // pinned the old one for its request.
    PinnedConfig reloaded(reloadConfiguration());
    setupServer();
    Connections::reloadPending = false;
}

void initServer(bool stdoutLog) {
    logToStdout = stdoutLog;
    Accounts::setCurrent(nullptr);
    PinnedConfig reloaded(reloadConfiguration());
    setupServer();
    try {
        SpoolStore::removeAnonymousSessions();
    } catch (const Exception& e) {
        Log::write(1, e.message());
    }
    // A faulty configuration skips the set-up; the accounts file is still
    // known, and connection code never has to cope with no accounts object.
    if (!Accounts::current()) Accounts::setCurrent(std::make_shared<Accounts>(Config::current()->accountsFile));
    Connections::reloadWhenIdle = reloadWhenIdle;
    Status::init();
}
