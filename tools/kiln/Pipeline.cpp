#include "Pipeline.h"

#include <utility>

namespace kiln {

namespace {

// Commands and small data are gathered up to this much per write; larger
// data goes out as it is.
constexpr size_t kGathered = 256u << 10;

}  // namespace

void Pipeline::send(const std::string& line, const char* bytes, size_t length, Done done) {
    while (waiting_.size() >= maxCommands || (!waiting_.empty() && bytesOnTheirWay_ + length > maxBytes)) {
        flush();
        readReply(-1);
    }
    out_ += line;
    out_ += '\n';
    if (length >= kGathered) {
        flush();
        client_.connection().sendBytes(bytes, length);
    } else if (length > 0) {
        out_.append(bytes, length);
    }
    waiting_.push_back({length, std::move(done)});
    bytesOnTheirWay_ += length;
    if (out_.size() >= kGathered) flush();
    // Whatever has been answered meanwhile is taken now.
    while (!waiting_.empty() && readReply(0)) {
    }
}

void Pipeline::drain() {
    flush();
    while (!waiting_.empty()) readReply(-1);
}

void Pipeline::flush() {
    if (out_.empty()) return;
    client_.connection().sendBytes(out_.data(), out_.size());
    out_.clear();
}

bool Pipeline::readReply(int timeoutMs) {
    for (;;) {
        std::string text;
        if (timeoutMs < 0) {
            text = client_.connection().nextLine();
        } else if (client_.connection().readLine(text, timeoutMs) != Connection::Read::Line) {
            // Nothing yet, or a signal: the caller looks at it between commands.
            return false;
        }
        ReplyLine reply = parseReplyLine(text, kProtocolLevel);
        if (!reply.final()) {
            if (++infoLines_ > kMaxReplyLines) throw ConnectionError("the server's answers to the upload do not end");
            continue;
        }
        infoLines_ = 0;
        if (waiting_.empty()) return true;  // an answer to nothing of ours
        Waiting answered = std::move(waiting_.front());
        waiting_.pop_front();
        bytesOnTheirWay_ -= answered.bytes;
        if (answered.done) answered.done(reply);
        return true;
    }
}

}  // namespace kiln
