// Integer and Boolean: the value classes of configuration settings (text
// settings use String). Each answers instanceOf for its own class name and for
// "Object", and gives its text through toString ("true"/"false", decimal).
//
// Thread safety: plain values; a value belongs to the Config that holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/Object.h"
#include "base/String.h"

class Boolean : public Object {
public:
    explicit Boolean(bool value = false) : value_(value) {}

    bool value() const noexcept { return value_; }
    void set(bool value) noexcept { value_ = value; }

    bool instanceOf(std::string_view className) const override;
    std::unique_ptr<String> toString() const override;

private:
    bool value_;
};

class Integer : public Object {
public:
    explicit Integer(int32_t value = 0) : value_(value) {}

    int32_t value() const noexcept { return value_; }
    void set(int32_t value) noexcept { value_ = value; }

    bool instanceOf(std::string_view className) const override;
    std::unique_ptr<String> toString() const override;

private:
    int32_t value_;
};

// The integer form of a configuration value: leading blanks, an optional "-",
// decimal digits; "on" counts as 1 and "off" as 0 at the first non-digit, any
// other character throws "invalid integer <text>". The empty text is 0.
int32_t parseInteger(std::string_view text);
