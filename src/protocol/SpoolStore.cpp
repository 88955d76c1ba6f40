#include "protocol/SpoolStore.h"

#include <mutex>

#include "base/Log.h"
#include "config/Config.h"
#include "recording/WriterStatus.h"
#include "store/Store.h"
#include "store/StoreSettings.h"

namespace {

std::mutex storeLock;
std::shared_ptr<Store> installed;  // guarded by storeLock

// Uploads pause while a medium is written, so that the disk stays free for
// the writer.
bool anyWriterWriting() {
    for (int i = 0; i < WriterStatus::count; ++i) {
        const WriterStatus& status = WriterStatus::at(i);
        if (status.state.load() == writerWriting && status.percent.load() < 100) return true;
    }
    return false;
}

// The spool directory whose sessions were mended, once per run of the
// daemon: later stores are built only while no command connection is open,
// so leftovers can only be those of an earlier run.
std::mutex mendLock;
std::string mendedSpool;  // guarded by mendLock

std::shared_ptr<Store> build(const Config& config) {
    std::lock_guard<std::mutex> guard(mendLock);
    StoreSettings settings = StoreSettings::fromConfig(config);
    settings.mendSessions = settings.spoolDir != mendedSpool;
    auto store = std::make_shared<Store>(settings, anyWriterWriting);
    if (settings.mendSessions) mendedSpool = settings.spoolDir;
    return store;
}

}  // namespace

std::shared_ptr<Store> SpoolStore::current() {
    std::lock_guard<std::mutex> guard(storeLock);
    if (!installed) installed = build(*Config::current());
    return installed;
}

void SpoolStore::setCurrent(std::shared_ptr<Store> store) {
    std::lock_guard<std::mutex> guard(storeLock);
    installed = std::move(store);
}

void SpoolStore::rebuild(const Config& config) {
    std::shared_ptr<Store> fresh = build(config);
    std::lock_guard<std::mutex> guard(storeLock);
    installed = std::move(fresh);
}

void SpoolStore::removeAnonymousSessions() {
    for (const std::string& name : current()->removeSessionsStartingWith(std::string(1, anonymousOwnerMark)))
        Log::write(2, "removed " + name + ", the session of an anonymous client of an earlier run");
}
