// Commands sent one after the other without waiting for each reply: the
// server answers them in order, and each reply is handed to the function
// given with its command as soon as it is read. At most maxCommands commands
// and maxBytes bytes of upload data are ever on their way, so that the
// replies the server writes meanwhile always fit into the connection's
// buffers and neither side waits for the other.
#pragma once

#include "Client.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <string>

namespace kiln {

class Pipeline {
public:
    // Gets the final reply line (OK or ERR) of its command; may throw, which
    // leaves the pipeline unusable.
    using Done = std::function<void(const ReplyLine&)>;

    static constexpr size_t maxCommands = 512;
    static constexpr size_t maxBytes = 8u << 20;

    explicit Pipeline(Client& client) : client_(client) {}
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Sends `line` (already encoded) and then `length` bytes of data.
    void send(const std::string& line, const char* bytes, size_t length, Done done);
    // Sends everything and waits for every reply.
    void drain();

private:
    struct Waiting {
        size_t bytes = 0;
        Done done;
    };
    void flush();
    // Reads one reply line; false when none is there within timeoutMs
    // (< 0: the connection's time-out, which throws).
    bool readReply(int timeoutMs);

    Client& client_;
    std::string out_;                // commands not yet written
    std::deque<Waiting> waiting_;    // sent, in order, their replies not yet read
    size_t bytesOnTheirWay_ = 0;
    size_t infoLines_ = 0;           // read since the last final line
};

}  // namespace kiln
