// Fuzz target for the command-line pieces that see raw client bytes: cutting,
// splitting, both argument decodings, the path check and reply lines. Each
// input is one command line; the invariants below must hold for any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/NameCodes.h"
#include "protocol/CommandLine.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    std::string_view line = protocol::cutLine(raw);
    require(line.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos);
    protocol::hasControlCharacters(line);

    protocol::CommandWords words = protocol::splitWords(line);
    require(words.count >= 0 && words.count <= protocol::maxWords);
    if (protocol::looksLikeHTTPRequest(line)) require(words.count == 3 && words.word[2].starts_with("HTTP/"));
    for (int i = 0; i < words.count; ++i) {
        const std::string& word = words.word[i];
        require(!word.empty() && word.size() <= static_cast<size_t>(protocol::maxWordLength));
        require(word.find(' ') == std::string::npos);
        for (bool utf8 : {false, true}) {
            std::string decoded = kiln::decodePercent(word, utf8);
            require(decoded.size() <= word.size() * 3);
            require(decoded.find('\0') == std::string::npos);  // a zero byte becomes "_"
            protocol::hasParentComponent(decoded);
        }
        std::string plain = kiln::decodeBackslash(word);
        require(plain.size() <= word.size());
        protocol::hasParentComponent(plain);
        int number;
        protocol::parseNumber(word, number);
    }

    std::string reply = protocol::replyLine("ERR", raw);
    require(reply.size() >= 5 && reply.back() == '\n');
    require(reply.find('\n') == reply.size() - 1);
    require(reply.size() <= 4 + static_cast<size_t>(protocol::maxReplyText) + 1);
    return 0;
}
