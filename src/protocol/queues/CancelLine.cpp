/*
 * Splits a client's line into words, evaluates a leading writer address and maps the command word
 * to a kind; a word that matches nothing leaves the default, Cancel. A line for another writer is
 * handed over through that writer's mailbox: postToWriter() puts it in, and takeMailboxLine()
 * fetches it for the thread that holds the writer.
 */
#include "protocol/queues/CancelLine.h"

#include <vector>

#include "config/Settings.h"
#include "config/Values.h"
#include "recording/WriterStatus.h"

namespace {

// The words are views into the caller's text and must not outlive it. Runs of separators produce
// no empty words.
std::vector<std::string_view> wordsOf(std::string_view line) {
    std::vector<std::string_view> words;
    constexpr std::string_view separators = " \t\r\n";
    size_t pos = 0;
    while (true) {
        size_t begin = line.find_first_not_of(separators, pos);
        if (begin == std::string_view::npos) break;
        size_t end = line.find_first_of(separators, begin);
        words.push_back(line.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
        if (end == std::string_view::npos) break;
        pos = end;
    }
    return words;
}

}  // namespace

CancelLine classifyCancelLine(std::string_view line, int servedWriter) {
    std::vector<std::string_view> words = wordsOf(line);
    size_t next = 0;
    // A lone "W" is no address but a command. With servedWriter 2, "W2 setAcceptMedium" continues
    // at word 1 and gives AcceptMedium, while "W5 setAcceptMedium" returns at once for writer 5
    // with its command unread.
    if (!words.empty() && words[0].size() > 1 && words[0][0] == 'W') {
        int32_t n = parseInteger(words[0].substr(1));
        if (n == servedWriter || n < 0 || n >= WriterStatus::count) {
            next = 1;
        } else {
            CancelLine result;
            result.kind = CancelLine::Kind::ForOtherWriter;
            result.writer = n;
            return result;
        }
    }
    CancelLine result;
    // An empty line, or an address with nothing behind it, leaves an empty command and therefore
    // cancels.
    std::string_view command = next < words.size() ? words[next] : std::string_view();
    using Kind = CancelLine::Kind;
    if (equalsIgnoreCase(command, "setBurnOffline")) {
        result.kind = Kind::BurnOffline;
    } else if (equalsIgnoreCase(command, "setAcceptEmptyCD")) {
        result.kind = Kind::AcceptEmptyCD;
    } else if (equalsIgnoreCase(command, "setAcceptKey") || equalsIgnoreCase(command, "setAcceptKey2")) {
        result.kind = Kind::AcceptKey;
        std::string_view key = next + 1 < words.size() ? words[next + 1] : std::string_view("default");
        // Copied into a string because the result may outlive the line.
        result.key = std::string(key.substr(0, 32));
    } else if (equalsIgnoreCase(command, "setAcceptMedium")) {
        result.kind = Kind::AcceptMedium;
    } else if (equalsIgnoreCase(command, "setAcceptWithoutUserID")) {
        result.kind = Kind::AcceptWithoutUserID;
    }
    return result;
}

std::optional<std::string> takeMailboxLine(std::optional<int> heldWriter) {
    if (!heldWriter) return std::nullopt;
    return WriterStatus::at(*heldWriter).takeAnswer();
}

void postToWriter(int writer, std::string line) { WriterStatus::at(writer).postAnswer(std::move(line)); }
