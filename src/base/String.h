// String: the server's own text object. Owns one StringBuffer, keeps a cached
// zero-terminated copy for chars(), and supports message chains started on the
// empty sentinel String::tmp:
//
//     String s = String::tmp.append("copy ").append(3).append(" done");
//
// An append on String::tmp (or any const String) leaves it unchanged and
// yields a new string marked temporary; the following links of the chain
// append to that one, so a chain yields exactly one owned result, which is
// moved into its consumer (move construction and assign() clear the temporary
// mark). Appends on a named, non-const string change it in place and return it.
//
// Thread safety: a String belongs to one thread at a time; String::tmp is
// never changed and may be used by all threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/Object.h"
#include "base/StringBuffer.h"

class String : public Object {
public:
    static const String tmp;

    String();
    explicit String(const char* text);  // nullptr gives "<null>"
    explicit String(std::string_view text);
    explicit String(const std::string& text) : String(std::string_view(text)) {}
    explicit String(const StringBuffer& buffer);
    String(const String& other);
    // Adopting move: takes over the buffer and cache; clears the temporary flag.
    String(String&& other) noexcept;
    explicit String(std::unique_ptr<String> adopt);
    explicit String(std::unique_ptr<StringBuffer> adopt);
    ~String() override;

    String& operator=(const String& other);
    String& operator=(String&& other) noexcept;
    // Stores a (usually temporary) result into this string.
    void assign(String&& other) noexcept;
    void assign(std::unique_ptr<String> other);
    void assign(const char* text);

    String& append(char c) &;
    String& append(int32_t value) &;
    String& append(int64_t value) &;
    String& append(const String& text) &;
    String& append(const char* text) &;  // nullptr appends "<null>"
    String& append(std::string_view text) &;
    String& append(const std::string& text) & { return append(std::string_view(text)); }

    String&& append(char c) && { return std::move(append(c)); }
    String&& append(int32_t value) && { return std::move(append(value)); }
    String&& append(int64_t value) && { return std::move(append(value)); }
    String&& append(const String& text) && { return std::move(append(text)); }
    String&& append(const char* text) && { return std::move(append(text)); }
    String&& append(std::string_view text) && { return std::move(append(text)); }
    String&& append(const std::string& text) && { return std::move(append(text)); }

    // On String::tmp (or any const string): a new temporary string.
    String append(char c) const&;
    String append(int32_t value) const&;
    String append(int64_t value) const&;
    String append(const String& text) const&;
    String append(const char* text) const&;
    String append(std::string_view text) const&;
    String append(const std::string& text) const& { return append(std::string_view(text)); }

    int length() const noexcept;
    int charAt(int index) const;
    // Zero-terminated 8-bit text, valid until the string next changes.
    const char* chars() const;
    std::string_view view() const noexcept;
    std::string str() const { return std::string(view()); }

    bool equals(std::string_view text) const noexcept;
    bool equals(const String& text) const noexcept { return equals(text.view()); }
    bool equalsIgnoreCase(std::string_view text) const noexcept;
    bool startsWith(std::string_view text) const noexcept;
    bool endsWith(std::string_view text) const noexcept;
    int indexOf(std::string_view text, int fromIndex = 0) const noexcept;
    int lastIndexOf(std::string_view text) const noexcept;
    int compareIgnoreCase(const char* text) const;

    std::unique_ptr<String> substring(int beginIndex, int endIndex) const;
    std::unique_ptr<String> substring(int beginIndex) const;
    std::unique_ptr<String> replace(char oldChar, char newChar) const;
    static std::unique_ptr<String> valueOf(int32_t value);
    static std::unique_ptr<String> valueOf(int64_t value);

    // Consumes a temporary string; a string without the temporary flag is
    // left alone and reported to the log.
    static void free(String&& s);

    bool isTemporary() const noexcept { return temporary_; }
    const StringBuffer& buffer() const;

    bool instanceOf(std::string_view className) const override;
    std::unique_ptr<String> toString() const override;

private:
    static constexpr uint32_t aliveMagic = 0x12488421;
    struct TemporaryTag {};
    explicit String(TemporaryTag, const String& prefix);
    StringBuffer& mutableBuffer();
    void dropCache() noexcept { cache_.reset(); }

    std::unique_ptr<StringBuffer> buffer_;  // null only in a moved-from string
    mutable std::unique_ptr<char[]> cache_;
    bool temporary_ = false;
    uint32_t magic_ = aliveMagic;
};

// "1", "on", "true" / "0", "off", "false" after trimming blanks and tabs,
// any letter case; anything else throws "invalid boolean".
bool parseBoolean(std::string_view text);
// Decimal value with leading "0"s up to at least `width` characters.
std::string leftPad(long long value, int width);
// Creates every missing directory (mode 0700) on the way to the file; the file
// itself is not created and errors are ignored.
void makeParentDirectories(std::string_view filePath);
