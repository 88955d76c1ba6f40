// The server's status page, read over HTTP on the command port: the command
// protocol has no status question of its own (the writer state report comes
// only to an order that waits in line), so "kiln status" reads the table
// rows of the page that browsers see.
#pragma once

#include "Client.h"

#include <array>
#include <string>
#include <vector>

namespace kiln {

struct StatusPage {
    std::vector<std::array<std::string, 3>> connections;  // label, now, maximum
    std::vector<std::array<std::string, 5>> writers;      // number, writer, media, state, time or percent left
};

// Table rows of the page: writer rows have five cells and a number in the
// first; the connection rows are the three-cell rows of the first table.
StatusPage parseStatusPage(const std::string& html);

StatusPage fetchStatusPage(const ServerAddress& address);

// The largest HTTP answer taken (the pages are a few kilobytes).
constexpr size_t kMaxHttpAnswer = 16u << 20;

// The body of a whole HTTP answer: an answer other than 200 throws "the
// server has no <what> (<status line>)"; one that is no HTTP answer, or
// shorter than its Content-Length, throws ConnectionError.
std::string httpBody(std::string answer, const std::string& what);
// The body of a GET of `path` on the command port, as httpBody().
std::string fetchHTTP(const ServerAddress& address, const std::string& path, const std::string& what);
// The server's status document ("/status.json") as it sent it; throws when
// it is not a JSON object in UTF-8.
std::string fetchStatusDocument(const ServerAddress& address);

// Text of an HTML fragment: tags removed, entities decoded, blanks folded.
std::string htmlText(const std::string& html);

}  // namespace kiln
