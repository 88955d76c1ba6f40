// JsonText: builds the JSON documents the server hands to programs (the
// status document, the event stream's data). Text from clients may be any
// bytes: well-formed UTF-8 stays as it is, every other byte is taken as
// Latin-1, so the output is always valid UTF-8 JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace json {

// `text` as a JSON string with its quotes. Quotes, backslashes, control
// characters and "<", ">", "&" are escaped (the last three so that the text
// can sit inside an HTML page unchanged).
std::string quoted(std::string_view text);

// An object or array written member by member; the writer adds the commas.
class Writer {
public:
    Writer& beginObject();
    Writer& endObject();
    Writer& beginArray();
    Writer& endArray();
    // The name of the next member of an object.
    Writer& key(std::string_view name);
    Writer& value(std::string_view text);
    Writer& value(const char* text) { return value(std::string_view(text)); }
    Writer& value(const std::string& text) { return value(std::string_view(text)); }
    Writer& value(int64_t number);
    Writer& value(int number) { return value(static_cast<int64_t>(number)); }
    Writer& value(bool flag);
    Writer& null();
    // Text that is already JSON (a nested document).
    Writer& raw(std::string_view json);

    const std::string& text() const { return out_; }

private:
    void separate();

    std::string out_;
    bool needComma_ = false;
};

}  // namespace json
