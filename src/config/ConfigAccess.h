// Guards for the configuration while a reload or an editor form rewrites it
// in place. Command connections need none (a reload waits until none is
// open); web requests and the status port read it at any time, so they hold
// a ConfigReadGuard while they build a page, and whatever rewrites it holds
// a ConfigWriteGuard. Write guards nest within one thread, and a thread that
// holds one reads freely; a thread must never ask for a write guard while it
// holds a read guard.
#pragma once

class ConfigWriteGuard {
public:
    ConfigWriteGuard();
    ~ConfigWriteGuard();
    ConfigWriteGuard(const ConfigWriteGuard&) = delete;
    ConfigWriteGuard& operator=(const ConfigWriteGuard&) = delete;
};

class ConfigReadGuard {
public:
    ConfigReadGuard();
    ~ConfigReadGuard();
    ConfigReadGuard(const ConfigReadGuard&) = delete;
    ConfigReadGuard& operator=(const ConfigReadGuard&) = delete;

private:
    bool shared_ = false;  // false inside a write guard of this thread
};
