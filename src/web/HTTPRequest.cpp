#include "web/HTTPRequest.h"

#include <climits>

#include "base/BufferedInputStream.h"
#include "base/Exception.h"
#include "base/Log.h"
#include "base/Words.h"

StreamByteSource::StreamByteSource(BufferedInputStream& in, int headerTimeoutMs)
    : in_(in), deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(headerTimeoutMs)) {}

int StreamByteSource::readMore() {
    if (timedOut_) return -1;
    if (in_.buffered() == 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !in_.waitReadable(static_cast<int>(left.count()))) {
            timedOut_ = true;
            return -1;
        }
    }
    return in_.readByte();
}

namespace {

enum class TokenKind { Word, EndOfLine, EndOfInput };

struct Token {
    TokenKind kind;
    std::string text;

    bool is(std::string_view word) const { return kind == TokenKind::Word && text == word; }
};

// Splits the request into words, the one-character words ":" and ",", and
// line ends (CR, CR LF or LF). Bytes up to 32 separate words; bytes from 128
// up are part of words like any other. The end of input ends it for good.
// Every byte taken from the source counts towards the header's bound.
class Tokenizer {
public:
    explicit Tokenizer(ByteSource& in) : in_(in) {}

    Token next(size_t maxLength = HTTPRequest::maxTokenLength) {
        if (ended_) return {TokenKind::EndOfInput, {}};
        int c;
        for (;;) {
            c = get();
            if (c < 0) return end();
            if (c == '\r') {
                int after = get();
                if (after != '\n') unget(after);
                return {TokenKind::EndOfLine, {}};
            }
            if (c == '\n') return {TokenKind::EndOfLine, {}};
            if (c > 32) break;
        }
        if (c == ':' || c == ',') return {TokenKind::Word, std::string(1, static_cast<char>(c))};
        std::string text;
        for (;;) {
            text += static_cast<char>(c);
            if (text.size() >= maxLength) break;
            c = get();
            // A cut-off line makes the token, and with it the request, invalid.
            if (c < 0) return end();
            if (c <= 32 || c == ':' || c == ',') {
                unget(c);
                break;
            }
        }
        return {TokenKind::Word, std::move(text)};
    }

    // Whether the word just read goes on beyond its bound (the byte looked
    // at stays unread).
    bool wordGoesOn() {
        int c = get();
        unget(c);
        return c > 32 && c != ':' && c != ',';
    }

private:
    int get() {
        int c = in_.read();
        if (c >= 0 && ++taken_ > HTTPRequest::maxHeaderBytes) throw BadRequest(400, "header too long");
        return c;
    }
    void unget(int c) {
        if (c < 0) return;
        --taken_;
        in_.unread(c);
    }
    Token end() {
        ended_ = true;
        return {TokenKind::EndOfInput, {}};
    }

    ByteSource& in_;
    size_t taken_ = 0;
    bool ended_ = false;
};

// Decimal digits at the start of the text, at most 9 of them; -1 when the
// text does not start with a digit.
int64_t leadingNumber(const std::string& text) {
    int64_t value = 0;
    size_t i = 0;
    for (; i < text.size() && i < 9 && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
    return i == 0 ? -1 : value;
}

std::string joinWords(const std::vector<std::string>& words) {
    std::string joined;
    for (const std::string& word : words) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    return joined;
}

}  // namespace

HTTPRequest::HTTPRequest(ByteSource& in) { parse(in); }

HTTPRequest::HTTPRequest(std::string_view bytes) {
    StringByteSource in(bytes);
    parse(in);
}

bool HTTPRequest::isMethod(std::string_view name) const { return equalsIgnoreCase(method_, name); }

bool HTTPRequest::isHTTPMethod() const { return isMethod("GET") || isMethod("HEAD") || isMethod("POST"); }

void HTTPRequest::parse(ByteSource& in) {
    Tokenizer tokens(in);
    Token token = tokens.next();
    if (token.kind != TokenKind::Word) throw BadRequest(400, "method expected");
    method_ = std::move(token.text);
    if (!isHTTPMethod()) return;

    // The URI is read up to its bound and not a byte further.
    token = tokens.next(maxURILength);
    if (token.kind != TokenKind::Word) throw BadRequest(400, "URI expected");
    uri_ = std::move(token.text);
    // An absolute URI falls apart at its colons; join it again.
    for (;;) {
        if (tokens.wordGoesOn()) throw BadRequest(414, "URI too long");
        token = tokens.next();
        if (!token.is(":")) break;
        if (uri_.size() + 1 >= maxURILength) throw BadRequest(414, "URI too long");
        Token part = tokens.next(maxURILength - uri_.size() - 1);
        if (part.kind != TokenKind::Word) throw BadRequest(400, "protocol expected");
        uri_ += ':';
        uri_ += part.text;
    }
    if (token.kind != TokenKind::Word) throw BadRequest(400, "protocol expected");
    protocol_ = std::move(token.text);
    if (tokens.next().kind != TokenKind::EndOfLine) throw BadRequest(400, "EOL expected");

    for (;;) {
        Token name = tokens.next();
        if (name.kind == TokenKind::EndOfLine) break;
        if (name.kind != TokenKind::Word || !tokens.next().is(":")) throw BadRequest(400, ": expected");
        std::vector<std::string> values;
        for (;;) {
            Token value = tokens.next();
            if (value.kind != TokenKind::Word) break;
            if (values.size() < maxTokensPerHeader) values.push_back(std::move(value.text));
        }
        header(name.text, values);
    }
}

void HTTPRequest::header(const std::string& name, const std::vector<std::string>& values) {
    if (Log::traceEnabled("HTTPRequest")) Log::trace("HTTPRequest", "- <" + name + "> <" + joinWords(values) + ">");
    if (equalsIgnoreCase(name, "Host")) {
        host_ = values.empty() || values[0] == ":" ? std::string() : values[0];
    } else if (equalsIgnoreCase(name, "Accept-Language")) {
        for (const std::string& value : values)
            if (value != ",") acceptLanguage_.add(value);
    } else if (equalsIgnoreCase(name, "If-Modified-Since")) {
        int64_t seconds = parseDate(values);
        if (seconds >= 0) ifModifiedSince_ = static_cast<int32_t>(seconds);
    } else if (equalsIgnoreCase(name, "Content-Length")) {
        // A length that is no number, or a negative one, counts as no body.
        int64_t length = 0;
        if (!values.empty()) {
            const std::string& text = values[0];
            size_t i = 0;
            for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
                length = length * 10 + (text[i] - '0');
                if (length > INT32_MAX) {
                    length = INT32_MAX;
                    break;
                }
            }
        }
        contentLength_ = static_cast<int32_t>(length);
    }
}

int64_t HTTPRequest::parseDate(const std::vector<std::string>& tokens) {
    static const char* const monthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    static const int daysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

    size_t i = 0;
    // The weekday is not looked at: only its length tells it from the day.
    if (!tokens.empty() && tokens[0].size() == 3) {
        i = 1;
        if (i < tokens.size() && tokens[i] == ",") ++i;
    }
    if (tokens.size() < i + 8) return -1;
    int64_t day = leadingNumber(tokens[i]);
    int month = -1;
    for (int m = 0; m < 12; ++m)
        if (tokens[i + 1] == monthNames[m]) month = m;
    int64_t year = leadingNumber(tokens[i + 2]);
    int64_t hour = leadingNumber(tokens[i + 3]);
    int64_t minute = leadingNumber(tokens[i + 5]);
    int64_t second = leadingNumber(tokens[i + 7]);
    if (tokens[i + 4] != ":" || tokens[i + 6] != ":") return -1;
    if (day < 0 || month < 0 || year < 1970 || hour < 0 || minute < 0 || second < 0) return -1;
    // Later years do not fit the 32-bit field.
    if (year > 2038) return -1;

    int64_t leapDays = 0;
    for (int64_t y = 1970; y < year; ++y)
        if (y % 4 == 0) ++leapDays;
    int64_t days = (year - 1970) * 365 + leapDays + daysBeforeMonth[month] + day - 1;
    if (month >= 2 && year % 4 == 0) ++days;
    int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
    if (seconds < 0 || seconds > INT32_MAX) return -1;
    return seconds;
}
