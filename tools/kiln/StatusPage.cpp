#include "StatusPage.h"

#include "base/Exception.h"

#include <cctype>

namespace kiln {

namespace {

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The cells (td or th) of each row of one table.
std::vector<std::vector<std::string>> rows(const std::string& table) {
    std::vector<std::vector<std::string>> out;
    std::string low = lower(table);
    size_t at = 0;
    while ((at = low.find("<tr", at)) != std::string::npos) {
        size_t end = low.find("</tr>", at);
        if (end == std::string::npos) end = low.size();
        std::vector<std::string> cells;
        size_t cell = at;
        while ((cell = low.find("<t", cell + 1)) != std::string::npos && cell < end) {
            if (low.compare(cell, 3, "<td") != 0 && low.compare(cell, 3, "<th") != 0) continue;
            size_t open = low.find('>', cell);
            if (open == std::string::npos || open > end) break;
            size_t close = low.find("</t", open);
            if (close == std::string::npos || close > end) close = end;
            cells.push_back(htmlText(table.substr(open + 1, close - open - 1)));
            cell = close;
        }
        out.push_back(std::move(cells));
        at = end;
    }
    return out;
}

bool isNumber(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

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
        for (const auto& cells : rows(html.substr(at, end - at))) {
            if (cells.size() == 5 && isNumber(cells[0]))
                page.writers.push_back({cells[0], cells[1], cells[2], cells[3], cells[4]});
            else if (firstTable && cells.size() == 3 && !cells[1].empty() && !isNumber(cells[0]) &&
                     (isNumber(cells[1]) || cells[1] == "?"))
                page.connections.push_back({cells[0], cells[1], cells[2]});
        }
        firstTable = false;
        at = end;
    }
    return page;
}

std::string fetchHTTP(const ServerAddress& address, const std::string& path, const std::string& what) {
    Connection connection(address.host, address.port);
    connection.sendLine("GET " + path + " HTTP/1.0\r");
    connection.sendLine("Host: " + address.host + ":" + std::to_string(address.port) + "\r");
    connection.sendLine("Connection: close\r");
    connection.sendLine("\r");
    std::string answer = connection.readToEnd();
    size_t lineEnd = answer.find('\n');
    std::string status = answer.substr(0, lineEnd);
    if (status.find(" 200") == std::string::npos)
        throw Exception("the server has no " + what + " (" + htmlText(status) + ")");
    size_t body = answer.find("\r\n\r\n");
    return body == std::string::npos ? answer : answer.substr(body + 4);
}

StatusPage fetchStatusPage(const ServerAddress& address) {
    return parseStatusPage(fetchHTTP(address, "/status.html", "status page"));
}

std::string fetchStatusDocument(const ServerAddress& address) {
    return fetchHTTP(address, "/status.json", "status document");
}

}  // namespace kiln
