/*
 * Keeps text in an owned StringBuffer and builds a zero-terminated copy of it only when chars()
 * asks for one. Appends and copy assignment go through mutableBuffer() and drop that copy, so it
 * cannot go stale. Reads treat a string without a buffer as empty, so a moved-from string stays
 * usable. An append on a const string makes a marked temporary, which later links of the chain
 * change in place. The functions at the end work independently of the class.
 */
#include "base/String.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstring>

#include "base/Exception.h"
#include "base/Log.h"

const String String::tmp;

namespace {
constexpr std::string_view nullText = "<null>";
}

String::String() : buffer_(std::make_unique<StringBuffer>(0, StringBuffer::defaultIncrement)) {}

String::String(const char* text) : String(text ? std::string_view(text) : nullText) {}

String::String(std::string_view text) : buffer_(std::make_unique<StringBuffer>(text)) {}

String::String(const StringBuffer& buffer) : buffer_(std::make_unique<StringBuffer>(buffer.view())) {}

// The mark and the cache stay behind: the copy is an ordinary string that builds its own cache on
// demand.
String::String(const String& other) : Object(other), buffer_(std::make_unique<StringBuffer>(other.buffer())) {}

String::String(String&& other) noexcept
    : Object(other), buffer_(std::move(other.buffer_)), cache_(std::move(other.cache_)) {}

String::String(std::unique_ptr<String> adopt) {
    if (adopt) {
        buffer_ = std::move(adopt->buffer_);
        cache_ = std::move(adopt->cache_);
    }
    if (!buffer_) buffer_ = std::make_unique<StringBuffer>(0, StringBuffer::defaultIncrement);
}

String::String(std::unique_ptr<StringBuffer> adopt) : buffer_(std::move(adopt)) {
    if (!buffer_) buffer_ = std::make_unique<StringBuffer>(0, StringBuffer::defaultIncrement);
}

// The one constructor that sets the mark free() asks for; it copies the prefix, so the string the
// chain started on stays unchanged.
String::String(TemporaryTag, const String& prefix)
    : buffer_(std::make_unique<StringBuffer>(prefix.view())), temporary_(true) {}

String::~String() {
    if (magic_ != aliveMagic) {
        // Destroyed before, or never a string: touching the pointers could
        // free memory a second time.
        Log::write(1, "tried to free invalid String");
        (void)buffer_.release();
        (void)cache_.release();
        return;
    }
    buffer_.reset();
    cache_.reset();
    magic_ = 0;
}

String& String::operator=(const String& other) {
    if (this != &other) {
        mutableBuffer() = other.buffer();
        dropCache();
    }
    return *this;
}

String& String::operator=(String&& other) noexcept {
    assign(std::move(other));
    return *this;
}

// Swapping leaves the old contents with other, whose destructor frees them. The marks are not
// swapped, so a named target does not become temporary by taking a chain's result.
void String::assign(String&& other) noexcept {
    if (this == &other) return;
    std::swap(buffer_, other.buffer_);
    std::swap(cache_, other.cache_);
}

void String::assign(std::unique_ptr<String> other) {
    if (other) assign(std::move(*other));
}

void String::assign(const char* text) { assign(String(text)); }

// Gives a moved-from string a new buffer, so it can be appended to or assigned again.
StringBuffer& String::mutableBuffer() {
    if (!buffer_) buffer_ = std::make_unique<StringBuffer>(0, StringBuffer::defaultIncrement);
    return *buffer_;
}

const StringBuffer& String::buffer() const {
    static const StringBuffer& empty = *new StringBuffer(0, StringBuffer::defaultIncrement);  // never freed: outlives every String
    return buffer_ ? *buffer_ : empty;
}

String& String::append(char c) & {
    dropCache();
    mutableBuffer().append(c);
    return *this;
}

String& String::append(int32_t value) & {
    dropCache();
    mutableBuffer().append(value);
    return *this;
}

String& String::append(int64_t value) & {
    dropCache();
    mutableBuffer().append(value);
    return *this;
}

String& String::append(const String& text) & {
    if (&text == this) {
        // A view of this string would point into the very buffer that is growing, so the text is
        // copied first.
        std::string copy = text.str();
        return append(std::string_view(copy));
    }
    return append(text.view());
}

String& String::append(const char* text) & { return append(text ? std::string_view(text) : nullText); }

String& String::append(std::string_view text) & {
    dropCache();
    mutableBuffer().append(text);
    return *this;
}

// Named return value: the result is built in place, so its temporary mark
// survives (a move would clear it).
#define KILN_TMP_APPEND(Type)                          \
    String String::append(Type value) const& {         \
        String result(TemporaryTag{}, *this);          \
        result.append(value);                          \
        return result;                                 \
    }
// Inside each of these, result is a named non-const string, so the call picks the in-place
// overload and does not recurse. In String::tmp.append("copy ").append(3) only the first link
// comes here; the second appends to the object the first one made.
KILN_TMP_APPEND(char)
KILN_TMP_APPEND(int32_t)
KILN_TMP_APPEND(int64_t)
KILN_TMP_APPEND(const String&)
KILN_TMP_APPEND(const char*)
KILN_TMP_APPEND(std::string_view)
#undef KILN_TMP_APPEND

int String::length() const noexcept { return buffer_ ? buffer_->length() : 0; }

int String::charAt(int index) const { return buffer().charAt(index); }

// A zero byte within the text is copied too, so C functions see the text end there.
const char* String::chars() const {
    if (!cache_) {
        std::string_view text = view();
        cache_.reset(new char[text.size() + 1]);
        std::memcpy(cache_.get(), text.data(), text.size());
        cache_[text.size()] = '\0';
    }
    return cache_.get();
}

std::string_view String::view() const noexcept { return buffer_ ? buffer_->view() : std::string_view(); }

bool String::equals(std::string_view text) const noexcept { return view() == text; }
bool String::equalsIgnoreCase(std::string_view text) const noexcept { return buffer().equalsIgnoreCase(text); }
bool String::startsWith(std::string_view text) const noexcept { return buffer().startsWith(text); }
bool String::endsWith(std::string_view text) const noexcept { return buffer().endsWith(text); }
int String::indexOf(std::string_view text, int fromIndex) const noexcept { return buffer().indexOf(text, fromIndex); }
int String::lastIndexOf(std::string_view text) const noexcept { return buffer().lastIndexOf(text); }

// nullText views a literal, so its data() is zero-terminated as strcasecmp requires.
int String::compareIgnoreCase(const char* text) const { return strcasecmp(chars(), text ? text : nullText.data()); }

std::unique_ptr<String> String::substring(int beginIndex, int endIndex) const {
    return std::make_unique<String>(buffer().substring(beginIndex, endIndex));
}

std::unique_ptr<String> String::substring(int beginIndex) const { return substring(beginIndex, length()); }

std::unique_ptr<String> String::replace(char oldChar, char newChar) const {
    std::string text = str();
    for (char& c : text) {
        if (c == oldChar) c = newChar;
    }
    return std::make_unique<String>(std::string_view(text));
}

std::unique_ptr<String> String::valueOf(int32_t value) { return valueOf(static_cast<int64_t>(value)); }

std::unique_ptr<String> String::valueOf(int64_t value) {
    auto result = std::make_unique<String>();
    result->append(value);
    return result;
}

// Empties the string but does not end its life: the destructor still runs later, and a second call
// finds the mark gone and only logs.
void String::free(String&& s) {
    if (!s.temporary_) {
        Log::write(1, "String::free: non-tmp string: <" + s.str() + ">");
        return;
    }
    s.buffer_.reset();
    s.cache_.reset();
    s.temporary_ = false;
}

bool String::instanceOf(std::string_view className) const {
    return className == "String" || Object::instanceOf(className);
}

std::unique_ptr<String> String::toString() const { return std::make_unique<String>(*this); }

bool parseBoolean(std::string_view text) {
    // For " On\t" begin is 1 and end is 2, so word becomes "On" and matches "on". Empty or
    // all-blank text has no begin and throws.
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) throw Exception("invalid boolean");
    size_t end = text.find_last_not_of(" \t");
    std::string word(text.substr(begin, end - begin + 1));
    for (const char* yes : {"1", "on", "true"}) {
        if (strcasecmp(word.c_str(), yes) == 0) return true;
    }
    for (const char* no : {"0", "off", "false"}) {
        if (strcasecmp(word.c_str(), no) == 0) return false;
    }
    throw Exception("invalid boolean");
}

// leftPad(7, 3) gives "007", while 1234 at width 3 stays "1234": nothing is cut off.
std::string leftPad(long long value, int width) {
    std::string text = std::to_string(value);
    if (static_cast<int>(text.size()) < width) text.insert(0, static_cast<size_t>(width) - text.size(), '0');
    return text;
}

void makeParentDirectories(std::string_view filePath) {
    std::string path(filePath);
    // Starting at 1 skips a leading "/". For "/a/b/c" the prefixes are "/a/" and then "/a/b/";
    // parents must come first because mkdir creates only the last component.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string prefix = path.substr(0, slash + 1);
        (void)::mkdir(prefix.c_str(), 0700);  // existing directories are the usual case
    }
}
