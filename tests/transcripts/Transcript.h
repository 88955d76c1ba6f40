// Transcript: a recorded output of an outside tool, as kept in
// tests/fixtures/tools. The file starts with header lines "# key: value"
// ("source" first and always; "exit" the tool's result, default 0;
// "signal" a signal number the tool dies of at the end). The rest is the
// output: each line is printed followed by a line feed, "\r" and "\b" in it
// are a carriage return and a backspace, "\\" a backslash, and a line that
// ends in "\c" gets no line feed (the tool rewrote it with a carriage
// return).
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

struct Transcript {
    std::string source;
    int exitCode = 0;
    int signal = 0;
    std::vector<std::string> chunks;  // the bytes, one printed piece per file line

    static Transcript load(const std::string& path) {
        std::ifstream in(path);
        if (!in) throw std::runtime_error("cannot read " + path);
        Transcript t;
        std::string line;
        bool header = true;
        while (std::getline(in, line)) {
            if (header && line.starts_with("# ")) {
                size_t colon = line.find(": ");
                std::string key = line.substr(2, colon == std::string::npos ? std::string::npos : colon - 2);
                std::string value = colon == std::string::npos ? "" : line.substr(colon + 2);
                if (key == "source") t.source = value;
                else if (key == "exit") t.exitCode = std::stoi(value);
                else if (key == "signal") t.signal = std::stoi(value);
                else if (key != "note") throw std::runtime_error(path + ": unknown header " + key);
                continue;
            }
            header = false;
            t.chunks.push_back(decode(line));
        }
        if (t.source.empty()) throw std::runtime_error(path + ": no source line");
        return t;
    }

    static std::string decode(const std::string& line) {
        std::string out;
        bool newline = true;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] != '\\' || i + 1 == line.size()) {
                out += line[i];
                continue;
            }
            char c = line[++i];
            if (c == 'r') out += '\r';
            else if (c == 'b') out += '\b';
            else if (c == '\\') out += '\\';
            else if (c == 'c' && i + 1 == line.size()) newline = false;
            else throw std::runtime_error("unknown escape \\" + std::string(1, c) + " in: " + line);
        }
        if (newline) out += '\n';
        return out;
    }

    // Everything the tool prints, as one text.
    std::string text() const {
        std::string all;
        for (const std::string& c : chunks) all += c;
        return all;
    }
};
