// JsonValue: a parsed JSON document, for the programs that read the
// server's status document. Numbers are kept as double; object members in
// their order. Nesting deeper than 64 levels and malformed text are refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json {

struct Value {
    enum class Kind { Null, Boolean, Number, String, Array, Object };

    Kind kind = Kind::Null;
    bool flag = false;
    double number = 0;
    std::string text;
    std::vector<Value> items;                           // Array
    std::vector<std::pair<std::string, Value>> members;  // Object

    // The member `name` of an object; none for a missing member or another kind.
    const Value* get(std::string_view name) const;
    bool isNull() const { return kind == Kind::Null; }
    // The text of a string, else `fallback`.
    std::string stringOr(std::string fallback) const { return kind == Kind::String ? text : fallback; }
    // The number, else `fallback`.
    double numberOr(double fallback) const { return kind == Kind::Number ? number : fallback; }
};

// The document in `text`, or none when it is no valid JSON (trailing
// blanks allowed, nothing else).
std::optional<Value> parse(std::string_view text);

}  // namespace json
