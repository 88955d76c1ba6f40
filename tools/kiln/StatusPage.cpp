/*
 * Fetches the status page and the status document over plain HTTP and picks the table rows out of
 * the HTML. fetchHTTP() sends one GET on a connection of its own and gives the whole answer to
 * httpBody(), which checks the status line and the length and strips the headers. The page then
 * goes to parseStatusPage(), the document through a JSON check. The parser looks for tags in a
 * lower-case copy but cuts the text from the original, so both must keep the same byte positions.
 * Failures leave as exceptions, ConnectionError for an answer that is malformed or cut short.
 */
#include "StatusPage.h"

#include "base/Exception.h"
#include "base/JsonValue.h"
#include "base/TextCodes.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace kiln {

namespace {

// Changes byte for byte and never the length: rows() uses offsets found in the result to cut from
// the original text. The cast to unsigned char is needed because tolower() is undefined for
// negative values.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The cells (td or th) of each row of the table html[from, to) (low is the
// page in lower case) that has three or five: the only rows read, so that a
// page of endless rows or cells costs no more memory than the rows it holds.
std::vector<std::vector<std::string>> rows(const std::string& html, const std::string& low, size_t from, size_t to) {
    std::vector<std::vector<std::string>> out;
    size_t at = from;
    while ((at = low.find("<tr", at)) != std::string::npos && at < to) {
        size_t end = low.find("</tr>", at);
        // A row without an end tag, or whose next end tag lies beyond the table, runs to the end
        // of the table.
        if (end == std::string::npos || end > to) end = to;
        std::vector<std::string> cells;
        size_t count = 0;
        size_t cell = at;
        while ((cell = low.find("<t", cell + 1)) != std::string::npos && cell < end) {
            if (low.compare(cell, 3, "<td") != 0 && low.compare(cell, 3, "<th") != 0) continue;
            size_t open = low.find('>', cell);
            if (open == std::string::npos || open > end) break;
            size_t close = low.find("</t", open);
            if (close == std::string::npos || close > end) close = end;
            // Past the fifth cell only the count goes on. A row of six is thus still told from a
            // row of five, and dropped below, without its text being kept.
            if (++count <= 5) cells.push_back(htmlText(html.substr(open + 1, close - open - 1)));
            cell = close;
        }
        if (count == 3 || count == 5) out.push_back(std::move(cells));
        at = end;
    }
    return out;
}

bool isNumber(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

// Works in two passes: the first drops tags and decodes entities, the second folds runs of blanks
// and trims both ends. "<b>CD&nbsp; R</b> " becomes "CD  R " and then "CD R". Folding comes last
// so that blanks from &nbsp; are folded too.
std::string htmlText(const std::string& html) {
    std::string text;
    bool inTag = false;
    for (size_t i = 0; i < html.size(); ++i) {
        char c = html[i];
        if (inTag) {
            inTag = c != '>';
            continue;
        }
        if (c == '<') {
            inTag = true;
            continue;
        }
        if (c == '&') {
            static const std::pair<const char*, const char*> entities[] = {
                {"&nbsp;", " "}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}};
            bool replaced = false;
            for (const auto& [name, value] : entities) {
                std::string n = name;
                if (html.compare(i, n.size(), n) == 0) {
                    text += value;
                    // The loop's own ++i steps over the last character of the entity. Decoded text
                    // is not looked at again, so "&amp;lt;" gives "&lt;" and not "<".
                    i += n.size() - 1;
                    replaced = true;
                    break;
                }
            }
            if (replaced) continue;
        }
        text += std::isspace(static_cast<unsigned char>(c)) ? ' ' : c;
    }
    std::string folded;
    for (char c : text) {
        if (c == ' ' && (folded.empty() || folded.back() == ' ')) continue;
        folded += c;
    }
    while (!folded.empty() && folded.back() == ' ') folded.pop_back();
    return folded;
}

StatusPage parseStatusPage(const std::string& html) {
    StatusPage page;
    std::string low = lower(html);
    size_t at = 0;
    bool firstTable = true;
    while ((at = low.find("<table", at)) != std::string::npos) {
        size_t end = low.find("</table>", at);
        if (end == std::string::npos) end = low.size();
        for (const auto& cells : rows(html, low, at, end)) {
            // Heading rows drop out here without a rule of their own: their first cell is not a
            // number, and in the other branch their second is neither a number nor "?".
            if (cells.size() == 5 && isNumber(cells[0]))
                page.writers.push_back({cells[0], cells[1], cells[2], cells[3], cells[4]});
            else if (firstTable && cells.size() == 3 && !cells[1].empty() && !isNumber(cells[0]) &&
                     (isNumber(cells[1]) || cells[1] == "?"))
                page.connections.push_back({cells[0], cells[1], cells[2]});
        }
        // Cleared after the first table whatever it held, so three-cell rows of later tables are
        // not taken for connections.
        firstTable = false;
        at = end;
    }
    return page;
}

std::string httpBody(std::string answer, const std::string& what) {
    size_t head = answer.find("\r\n\r\n");
    size_t lineEnd = answer.find("\r\n");
    // Without a line end, npos is larger than the size and the whole answer counts as the status
    // line.
    std::string status = answer.substr(0, std::min(lineEnd, answer.size()));
    // "HTTP/1.x 200" and a reason or nothing.
    bool http = status.size() >= 12 && status.compare(0, 7, "HTTP/1.") == 0 &&
                std::isdigit(static_cast<unsigned char>(status[7])) && status[8] == ' ';
    if (!http || head == std::string::npos)
        throw ConnectionError("the server's answer is no HTTP answer (" + htmlText(status.substr(0, 80)) + ")");
    // The code must be followed by a blank or by nothing, so "HTTP/1.0 2000" is not taken for 200.
    if (status.compare(9, 3, "200") != 0 || (status.size() > 12 && status[12] != ' '))
        throw Exception("the server has no " + what + " (" + htmlText(status.substr(0, 200)) + ")");
    // A Content-Length tells whether the whole body came.
    std::string headers = lower(answer.substr(0, head + 2));
    // Moved, not copied, as the answer may be megabytes long; nothing may read `answer` after
    // this.
    std::string body = std::move(answer);
    body.erase(0, head + 4);
    for (size_t at = headers.find("\r\ncontent-length:"); at != std::string::npos;
         at = headers.find("\r\ncontent-length:", at + 1)) {
        // 17 is the length of "\r\ncontent-length:". The headers kept their last line end, so an
        // empty value stops at that "\r", gives no digits and is refused below.
        size_t value = headers.find_first_not_of(' ', at + 17);
        size_t end = headers.find("\r\n", value);
        std::string digits = headers.substr(value, end - value);
        while (!digits.empty() && digits.back() == ' ') digits.pop_back();
        // At most 15 digits, so that stoull cannot overflow and throw an exception of its own
        // kind.
        if (digits.empty() || digits.size() > 15 || !isNumber(digits))
            throw ConnectionError("the server's answer has a bad Content-Length (" + htmlText(digits.substr(0, 40)) + ")");
        size_t length = static_cast<size_t>(std::stoull(digits));
        if (body.size() < length)
            throw ConnectionError("the server's answer ended early: " + std::to_string(body.size()) + " of " +
                                  std::to_string(length) + " bytes");
        // Bytes beyond the promised length are cut off.
        body.resize(length);
        break;
    }
    return body;
}

// HTTP/1.0 with "Connection: close" makes the server close after its answer, so reading to the end
// gives exactly one answer, and it does not come in chunks that would have to be joined. The empty
// line ends the request; without it the server would go on waiting for headers.
std::string fetchHTTP(const ServerAddress& address, const std::string& path, const std::string& what) {
    Connection connection(address.host, address.port);
    connection.sendLine("GET " + path + " HTTP/1.0\r");
    connection.sendLine("Host: " + address.host + ":" + std::to_string(address.port) + "\r");
    connection.sendLine("Connection: close\r");
    connection.sendLine("\r");
    return httpBody(connection.readToEnd(kMaxHttpAnswer), what);
}

StatusPage fetchStatusPage(const ServerAddress& address) {
    return parseStatusPage(fetchHTTP(address, "/status.html", "status page"));
}

std::string fetchStatusDocument(const ServerAddress& address) {
    std::string text = fetchHTTP(address, "/status.json", "status document");
    // The document is handed on as it came, so it must be one: a JSON
    // object in UTF-8.
    std::optional<json::Value> document = json::parse(text);
    if (!document || document->kind != json::Value::Kind::Object || !isValidUtf8(text))
        throw Exception("the server's status document is not a JSON object in UTF-8");
    return text;
}

}  // namespace kiln
