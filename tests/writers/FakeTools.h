// Throw-away directories and fake outside tools for the writer and reload
// tests. A fake tool is a small shell script that answers each argument line
// with a canned output and exit status.
#pragma once

#include "../support/TempDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>


// A script at `path`. on("-scanbus", text) makes "tool -scanbus" print text;
// the argument line is all arguments joined by single blanks. Lines without
// an answer print `otherwise` and exit with its status.
class FakeTool {
public:
    explicit FakeTool(std::string path) : path_(std::move(path)) {}

    FakeTool& on(const std::string& args, const std::string& output, int status = 0,
                 const std::string& then = {}) {
        answers_[args] = {output, status, then};
        return write();
    }
    FakeTool& otherwise(const std::string& output, int status = 0, const std::string& then = {}) {
        fallback_ = {output, status, then};
        return write();
    }
    const std::string& path() const { return path_; }

private:
    struct Answer {
        std::string output;
        int status = 0;
        std::string then;  // a shell command run after the output (e.g. "sleep 30")
    };

    std::string caseLine(const std::string& pattern, const Answer& answer, int number) {
        std::string file = path_ + ".out" + std::to_string(number);
        writeFile(file, answer.output);
        std::string line = pattern + ") cat '" + file + "';";
        if (!answer.then.empty()) line += " " + answer.then + ";";
        return line + " exit " + std::to_string(answer.status) + ";;\n";
    }

    FakeTool& write() {
        std::string script = "#!/bin/sh\ncase \"$*\" in\n";
        int number = 0;
        for (const auto& [args, answer] : answers_) script += caseLine("'" + args + "'", answer, number++);
        script += caseLine("*", fallback_, number);
        script += "esac\n";
        writeFile(path_, script, 0755);
        return *this;
    }

    std::string path_;
    std::map<std::string, Answer> answers_;
    Answer fallback_;
};

// The bus scan line of a drive as the writer tool prints it.
inline std::string scanLine(int target, const std::string& vendor, const std::string& model,
                            const std::string& revision = "1.00") {
    return "\t0," + std::to_string(target) + ",0\t  " + std::to_string(target) + ") '" + vendor + "' '" + model +
           "' '" + revision + "' Removable CD-ROM\n";
}

inline std::string inquiryLines(const std::string& vendor, const std::string& model, const std::string& revision) {
    return "Device type    : Removable CD-ROM\nVendor_info    : '" + vendor + "'\nIdentifikation : '" + model +
           "'\nRevision       : '" + revision + "'\n";
}

inline std::string capabilityLines(const std::vector<std::string>& writes) {
    std::string text = "Drive capabilities, per MMC-3 page 2A:\n\n  Does read CD-R media\n";
    for (const std::string& medium : writes) text += "  Does write " + medium + " media\n";
    return text;
}
