#include "config/ConfigAccess.h"

#include <mutex>
#include <shared_mutex>

namespace {

std::recursive_mutex writers;  // one rewriting thread at a time, nesting allowed
std::shared_mutex readers;     // shared by page builders, exclusive while rewritten
thread_local int writeDepth = 0;

}  // namespace

ConfigWriteGuard::ConfigWriteGuard() {
    writers.lock();
    if (writeDepth++ == 0) readers.lock();
}

ConfigWriteGuard::~ConfigWriteGuard() {
    if (--writeDepth == 0) readers.unlock();
    writers.unlock();
}

ConfigReadGuard::ConfigReadGuard() {
    if (writeDepth > 0) return;
    readers.lock_shared();
    shared_ = true;
}

ConfigReadGuard::~ConfigReadGuard() {
    if (shared_) readers.unlock_shared();
}
