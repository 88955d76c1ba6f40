/*
 * Keeps text as bytes in one heap array with a separate length, so there is no terminator and NUL
 * bytes are ordinary content. The appends and typed inserts format or slice their argument and end
 * in the string_view insert, which asks ensureCapacity for room and moves the tail. Searches and
 * comparisons work on view() and leave the buffer unchanged. Each constructor passes through
 * countInstance and the destructor lowers the alive count, so the atomic counters are the state
 * that buffers share.
 */
#include "base/StringBuffer.h"

#include <atomic>
#include <cctype>
#include <cstring>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/String.h"

namespace {

std::atomic<int64_t> constructed{0};
std::atomic<int32_t> alive{0};
std::atomic<int32_t> threshold{100};

std::string indexMessage(const char* operation, int index, int length) {
    return std::string(operation) + " index = " + std::to_string(index) + ", len = " + std::to_string(length);
}

// toupper is defined only for unsigned char values and EOF, so a byte such as 0xE9, negative where
// char is signed, must be converted first.
int upper(char c) { return std::toupper(static_cast<unsigned char>(c)); }

}  // namespace

int64_t StringBuffer::no() noexcept { return constructed.load(); }
int32_t StringBuffer::existing() noexcept { return alive.load(); }
int32_t StringBuffer::reportThreshold() noexcept { return threshold.load(); }

// Raises both counters and reports when the alive count passes the threshold. With threshold 100,
// the 101st living buffer moves it to 200 and writes one line; the next report needs 201.
void StringBuffer::countInstance() {
    int64_t n = ++constructed;
    int32_t e = ++alive;
    int32_t t = threshold.load();
    // The threshold is raised before the report is written, so that buffers
    // made while reporting cannot trigger another report.
    while (e > t) {
        // Only the thread whose exchange succeeds reports. A failed exchange reloads t, so the
        // loop ends by itself once another thread has raised the threshold to e or beyond.
        if (threshold.compare_exchange_weak(t, t + 100)) {
            Log::write(1, "StringBuffer: no = " + std::to_string(n) + " existing = " + std::to_string(e));
            break;
        }
    }
}

// A negative capacity counts as 0. The increment must stay positive, because the growth loop in
// ensureCapacity would not end with a step of 0.
StringBuffer::StringBuffer(int capacity, int increment)
    : chars_(new char[capacity > 0 ? capacity : 0]),
      capacity_(capacity > 0 ? capacity : 0),
      increment_(increment > 0 ? increment : defaultIncrement) {
    countInstance();
}

StringBuffer::StringBuffer(std::string_view text)
    : chars_(new char[text.size()]), capacity_(static_cast<int>(text.size())) {
    countInstance();
    insert(0, text);
}

StringBuffer::StringBuffer(const String& text) : StringBuffer(text.view()) {}

StringBuffer::StringBuffer(const StringBuffer& other)
    : chars_(new char[other.capacity_]),
      length_(other.length_),
      capacity_(other.capacity_),
      increment_(other.increment_) {
    if (length_ > 0) std::memcpy(chars_.get(), other.chars_.get(), static_cast<size_t>(length_));
    countInstance();
}

StringBuffer::StringBuffer(std::unique_ptr<StringBuffer> adopt) {
    countInstance();
    // A null argument gives an empty buffer; chars_ still gets an array, so it is not left null.
    if (adopt) assign(std::move(adopt));
    else chars_.reset(new char[0]);
}

StringBuffer::~StringBuffer() { --alive; }

StringBuffer& StringBuffer::operator=(const StringBuffer& other) {
    if (this != &other) {
        // Allocates before touching a member, so a failed allocation leaves the old content
        // intact.
        std::unique_ptr<char[]> copy(new char[other.capacity_]);
        if (other.length_ > 0) std::memcpy(copy.get(), other.chars_.get(), static_cast<size_t>(other.length_));
        chars_ = std::move(copy);
        length_ = other.length_;
        capacity_ = other.capacity_;
        increment_ = other.increment_;
    }
    return *this;
}

void StringBuffer::assign(std::unique_ptr<StringBuffer> adopt) {
    if (!adopt || adopt.get() == this) {
        adopt.release();  // never ours to delete when it is this very buffer
        return;
    }
    chars_ = std::move(adopt->chars_);
    length_ = adopt->length_;
    capacity_ = adopt->capacity_;
    increment_ = adopt->increment_;
    adopt->chars_.reset(new char[0]);
    adopt->length_ = adopt->capacity_ = 0;
}

void StringBuffer::checkIndex(const char* operation, int index) const {
    if (index < 0 || index >= length_) throw Exception(indexMessage(operation, index, length_));
}

int StringBuffer::charAt(int index) const {
    checkIndex("StringBuffer::charAt:", index);
    return static_cast<signed char>(chars_[index]);
}

void StringBuffer::setCharAt(int index, int character) {
    checkIndex("StringBuffer::setCharAt:", index);
    chars_[index] = static_cast<char>(character);
}

std::unique_ptr<StringBuffer> StringBuffer::substring(int beginIndex, int endIndex) const {
    if (beginIndex < 0 || endIndex < beginIndex || endIndex > length_) {
        throw Exception("StringBuffer::substring: beginIndex = " + std::to_string(beginIndex) +
                        ", endIndex = " + std::to_string(endIndex) + ", len = " + std::to_string(length_));
    }
    auto result = std::make_unique<StringBuffer>(endIndex - beginIndex, defaultIncrement);
    result->insert(0, view().substr(static_cast<size_t>(beginIndex), static_cast<size_t>(endIndex - beginIndex)));
    return result;
}

// extra counts the free bytes needed beyond the length, not a total. With capacity 10, length 8,
// increment 16 and extra 20, wanted goes 10, 26, 42 and stops, since 42 - 8 covers 20.
void StringBuffer::ensureCapacity(int extra) {
    if (capacity_ - length_ >= extra) return;
    int wanted = capacity_;
    // Linear growth: buffers built in bulk choose a large increment themselves.
    while (wanted - length_ < extra) wanted += increment_;
    std::unique_ptr<char[]> grown(new char[wanted]);
    if (length_ > 0) std::memcpy(grown.get(), chars_.get(), static_cast<size_t>(length_));
    chars_ = std::move(grown);
    capacity_ = wanted;
}

void StringBuffer::insert(int index, char character) { insert(index, std::string_view(&character, 1)); }

void StringBuffer::insert(int index, int32_t value) { insert(index, static_cast<int64_t>(value)); }

void StringBuffer::insert(int index, int64_t value) {
    char digits[24];
    int n = 0;
    // Negating in unsigned arithmetic also covers the smallest int64_t, whose positive value does
    // not fit the signed type.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        // Digits come out lowest first, so they fill the array from its end: -42 puts '2', '4' and
        // '-' at 23, 22 and 21. The longest value takes 20 places, and the do loop still writes
        // one digit for 0.
        digits[sizeof digits - 1 - n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) digits[sizeof digits - 1 - n++] = '-';
    insert(index, std::string_view(digits + sizeof digits - n, static_cast<size_t>(n)));
}

void StringBuffer::insert(int index, std::string_view text) {
    // index may equal the length, which is how append works. This check comes first, so a bad
    // index throws even for empty text.
    if (index < 0 || index > length_) throw Exception(indexMessage("StringBuffer::insert:", index, length_));
    int count = static_cast<int>(text.size());
    if (count == 0) return;
    ensureCapacity(count);
    // Fetched only now, because ensureCapacity may have replaced the array.
    char* p = chars_.get();
    std::memmove(p + index + count, p + index, static_cast<size_t>(length_ - index));
    std::memcpy(p + index, text.data(), static_cast<size_t>(count));
    length_ += count;
}

void StringBuffer::insert(int index, std::string_view text, int offset, int count) {
    // The sum is formed in size_t, since offset + count could overflow an int.
    if (offset < 0 || count < 0 || static_cast<size_t>(offset) + static_cast<size_t>(count) > text.size()) {
        throw Exception("StringBuffer::insert: offset = " + std::to_string(offset) + ", count = " +
                        std::to_string(count) + ", len = " + std::to_string(text.size()));
    }
    insert(index, text.substr(static_cast<size_t>(offset), static_cast<size_t>(count)));
}

void StringBuffer::remove(int start, int end) {
    // Out-of-range arguments are tolerated here instead of throwing. remove(1, 3) on "abcdef"
    // moves "def" to position 1 and leaves "adef"; the capacity stays.
    if (end > length_) end = length_;
    if (start < 0 || start >= end) return;
    char* p = chars_.get();
    std::memmove(p + start, p + end, static_cast<size_t>(length_ - end));
    length_ -= end - start;
}

bool StringBuffer::equals(std::string_view text) const noexcept { return view() == text; }

bool StringBuffer::equalsIgnoreCase(std::string_view text) const noexcept {
    std::string_view mine = view();
    if (mine.size() != text.size()) return false;
    for (size_t i = 0; i < mine.size(); ++i) {
        if (upper(mine[i]) != upper(text[i])) return false;
    }
    return true;
}

bool StringBuffer::startsWith(std::string_view text) const noexcept { return view().substr(0, text.size()) == text; }

bool StringBuffer::endsWith(std::string_view text) const noexcept {
    std::string_view mine = view();
    // The size test must come first: a longer text would make the subtraction wrap and substr
    // throw inside a noexcept function.
    return text.size() <= mine.size() && mine.substr(mine.size() - text.size()) == text;
}

int StringBuffer::indexOf(std::string_view text, int fromIndex) const noexcept {
    if (fromIndex < 0) fromIndex = 0;
    if (fromIndex > length_) return -1;
    size_t at = view().find(text, static_cast<size_t>(fromIndex));
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

int StringBuffer::lastIndexOf(std::string_view text) const noexcept {
    if (text.empty()) return length_;
    size_t at = view().rfind(text);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}
