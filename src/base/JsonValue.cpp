/*
 * Reads a JSON text by recursive descent in one forward pass. The parse methods share the cursor
 * at_, and each one that succeeds leaves it just behind what it has read. A failure travels up as
 * false until document() turns it into an empty result, so a half-built value is not handed out.
 * Strings are decoded while they are read, and Value::get() then searches the finished tree.
 */
#include "base/JsonValue.h"

#include <cstdlib>

#include "base/TextCodes.h"

namespace json {

namespace {

// Each nested array or object costs a level of recursion, so this limit also bounds the stack. The
// outermost value has depth 0; depth 64 is still read and depth 65 is refused.
constexpr int maxDepth = 64;

// Good for one document: the cursor is not reset. The text is held as a view and must outlive the
// parser.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    std::optional<Value> document() {
        Value value;
        if (!parseValue(value, 0)) return std::nullopt;
        skipBlanks();
        if (at_ != text_.size()) return std::nullopt;
        return value;
    }

private:
    void skipBlanks() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }

    // The cursor moves only on a match, so parseValue() can try one word after another from the
    // same place.
    bool literal(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    // Expects a freshly made `value`: "null" and "false" rely on the defaults of kind and flag and
    // do not set them.
    bool parseValue(Value& value, int depth) {
        if (depth > maxDepth) return false;
        skipBlanks();
        if (at_ >= text_.size()) return false;
        char c = text_[at_];
        if (c == '{') return parseObject(value, depth);
        if (c == '[') return parseArray(value, depth);
        if (c == '"') {
            value.kind = Value::Kind::String;
            return parseString(value.text);
        }
        if (literal("true")) {
            value.kind = Value::Kind::Boolean;
            value.flag = true;
            return true;
        }
        if (literal("false")) {
            value.kind = Value::Kind::Boolean;
            return true;
        }
        if (literal("null")) return true;
        return parseNumber(value);
    }

    bool parseNumber(Value& value) {
        size_t start = at_;
        if (at_ < text_.size() && text_[at_] == '-') ++at_;
        // Steps over a run of digits and tells whether there was at least one. This is what
        // refuses "-", "1." and "1e".
        auto digits = [&] {
            size_t from = at_;
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
            return at_ > from;
        };
        if (!digits()) return false;
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            if (!digits()) return false;
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
            if (!digits()) return false;
        }
        value.kind = Value::Kind::Number;
        // strtod needs a terminated string, which a view into the middle of the text is not, hence
        // the copy. A number too large for a double, such as 1e999, is accepted as infinity.
        value.number = std::strtod(std::string(text_.substr(start, at_ - start)).c_str(), nullptr);
        return true;
    }

    // Called with the cursor on the opening quote, for string values and member names alike.
    bool parseString(std::string& out) {
        ++at_;  // the quote
        while (at_ < text_.size()) {
            char c = text_[at_++];
            if (c == '"') return true;
            // Without the cast, bytes from 0x80 up would be negative where char is signed, and
            // UTF-8 text would be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= text_.size()) return false;
            char e = text_[at_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                long code = kiln::hexNumberAt(text_, at_, 4);
                if (code < 0) return false;
                at_ += 4;
                if (code >= 0xD800 && code <= 0xDBFF && text_.substr(at_, 2) == "\\u") {
                    long low = kiln::hexNumberAt(text_, at_ + 2, 4);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                        at_ += 6;
                    }
                }
                // Half a pair has no UTF-8 form and becomes U+FFFD. An escape after it that was no
                // low half is still unread and is decoded by itself.
                if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
                kiln::appendUtf8(out, static_cast<unsigned>(code));
                break;
            }
            default: return false;
            }
        }
        return false;
    }

    bool parseArray(Value& value, int depth) {
        value.kind = Value::Kind::Array;
        ++at_;
        skipBlanks();
        if (at_ < text_.size() && text_[at_] == ']') {
            ++at_;
            return true;
        }
        // After a comma another value must follow, so "[1,]" fails in parseValue().
        for (;;) {
            Value item;
            if (!parseValue(item, depth + 1)) return false;
            value.items.push_back(std::move(item));
            skipBlanks();
            if (at_ >= text_.size()) return false;
            char c = text_[at_++];
            if (c == ']') return true;
            if (c != ',') return false;
        }
    }

    bool parseObject(Value& value, int depth) {
        value.kind = Value::Kind::Object;
        ++at_;
        skipBlanks();
        if (at_ < text_.size() && text_[at_] == '}') {
            ++at_;
            return true;
        }
        for (;;) {
            skipBlanks();
            std::string name;
            if (at_ >= text_.size() || text_[at_] != '"' || !parseString(name)) return false;
            skipBlanks();
            if (at_ >= text_.size() || text_[at_++] != ':') return false;
            Value member;
            if (!parseValue(member, depth + 1)) return false;
            // A repeated name is kept as a further member; get() finds the first one.
            value.members.emplace_back(std::move(name), std::move(member));
            skipBlanks();
            if (at_ >= text_.size()) return false;
            char c = text_[at_++];
            if (c == '}') return true;
            if (c != ',') return false;
        }
    }

    std::string_view text_;
    size_t at_ = 0;
};

}  // namespace

// The result points into `members`, so it lasts only as long as this value stays alive and its
// members unchanged.
const Value* Value::get(std::string_view name) const {
    if (kind != Kind::Object) return nullptr;
    for (const auto& [key, value] : members)
        if (key == name) return &value;
    return nullptr;
}

std::optional<Value> parse(std::string_view text) { return Parser(text).document(); }

}  // namespace json
