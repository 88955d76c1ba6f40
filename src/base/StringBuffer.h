// StringBuffer: growable character sequence with linear growth and process-wide
// instance counters (shown on the web pages, reported to the log on new highs).
//
// Thread safety: one buffer belongs to one thread at a time; the counters are
// atomic.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class String;

class StringBuffer {
public:
    static constexpr int defaultIncrement = 16;

    StringBuffer(int capacity, int increment);
    explicit StringBuffer(std::string_view text);
    explicit StringBuffer(const String& text);
    StringBuffer(const StringBuffer& other);
    // Adopts the array and settings of a buffer that is given up.
    explicit StringBuffer(std::unique_ptr<StringBuffer> adopt);
    ~StringBuffer();

    StringBuffer& operator=(const StringBuffer& other);
    // Takes over the other buffer's array, length, capacity and increment.
    void assign(std::unique_ptr<StringBuffer> adopt);

    int length() const noexcept { return length_; }
    int capacity() const noexcept { return capacity_; }
    int increment() const noexcept { return increment_; }

    // The stored character, sign-extended from 8 bits (0x80..0xFF < 0).
    int charAt(int index) const;
    void setCharAt(int index, int character);
    std::unique_ptr<StringBuffer> substring(int beginIndex, int endIndex) const;

    void insert(int index, char character);
    void insert(int index, int32_t value);
    void insert(int index, int64_t value);
    void insert(int index, std::string_view text);
    void insert(int index, std::string_view text, int offset, int count);
    void append(char c) { insert(length_, c); }
    void append(int32_t v) { insert(length_, v); }
    void append(int64_t v) { insert(length_, v); }
    void append(std::string_view text) { insert(length_, text); }

    // Removes [start, end); an end beyond the length removes the rest.
    void remove(int start, int end);
    void ensureCapacity(int extra);
    void clear() noexcept { length_ = 0; }

    bool equals(std::string_view text) const noexcept;
    bool equalsIgnoreCase(std::string_view text) const noexcept;
    bool startsWith(std::string_view text) const noexcept;
    bool endsWith(std::string_view text) const noexcept;
    int indexOf(std::string_view text, int fromIndex = 0) const noexcept;
    int lastIndexOf(std::string_view text) const noexcept;

    std::string_view view() const noexcept { return {chars_.get(), static_cast<size_t>(length_)}; }
    std::string str() const { return std::string(view()); }

    // Class-wide counters.
    static int64_t no() noexcept;        // buffers ever constructed
    static int32_t existing() noexcept;  // buffers alive now
    static int32_t reportThreshold() noexcept;

private:
    void countInstance();
    void checkIndex(const char* operation, int index) const;

    std::unique_ptr<char[]> chars_;  // one byte per character; charAt sign-extends
    int length_ = 0;
    int capacity_ = 0;
    int increment_ = defaultIncrement;
};
