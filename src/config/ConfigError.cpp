/*
 * Keeps one error state under a mutex held for each whole call; set lets the first of two errors
 * of equal level stand, while replace overwrites it whatever the level.
 */
#include "config/ConfigError.h"

bool ConfigError::set(int level, const std::string& text, const std::string& help) {
    std::lock_guard<std::mutex> guard(lock_);
    if (level <= state_.level) return false;
    state_ = {text, help, level};
    return true;
}

ConfigError::State ConfigError::get() const {
    std::lock_guard<std::mutex> guard(lock_);
    return state_;
}

void ConfigError::replace(const State& state) {
    std::lock_guard<std::mutex> guard(lock_);
    state_ = state;
}

void ConfigError::clear() {
    std::lock_guard<std::mutex> guard(lock_);
    state_ = {};
}
