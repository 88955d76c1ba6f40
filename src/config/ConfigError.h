// ConfigError: the configuration's error or warning (text, help, level), the
// one part of the configuration that several threads change while it is in
// use. Every snapshot copied from one configuration shares one ConfigError,
// so a warning set on the snapshot in use is seen by the next one too.
#pragma once

#include <mutex>
#include <string>

class ConfigError {
public:
    struct State {
        std::string text;
        std::string help;
        int level = 0;  // 0 none, 95 reload pending, 100 file error
    };

    // Takes the error only when `level` is above the present level; returns
    // whether it did.
    bool set(int level, const std::string& text, const std::string& help);
    State get() const;  // a consistent copy
    void clear();
    void replace(const State& state);

private:
    mutable std::mutex lock_;
    State state_;
};
