// A ProgressSink that keeps everything it is told, for the tests to read.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "recording/drivers/ProgressSink.h"

// Calls are kept in separate lists per kind, so the order within a kind is known but not the order
// between kinds.
class RecordingSink : public ProgressSink {
public:
    void hint(const std::string& text) override { hints.push_back(text); }
    void toolLine(std::string_view tag, const std::string& line) override {
        // The tag is copied into a string, since a view need not outlive the call.
        toolLines.emplace_back(std::string(tag), line);
    }
    void writerState(int state) override { states.push_back(state); }
    void percentDone(int percent) override { percents.push_back(percent); }
    void fifoFill(int percent) override { fifo.push_back(percent); }
    // Counts calls, not lines: with 0 the first call already answers true, with 2 the third. Below
    // zero the counter stands still.
    bool cancelRequested() override { return cancelAfterLines >= 0 && ++linesSeen > cancelAfterLines; }

    bool hasHint(const std::string& text) const {
        for (const std::string& h : hints)
            if (h == text) return true;
        return false;
    }

    std::vector<std::string> hints;
    std::vector<std::pair<std::string, std::string>> toolLines;
    std::vector<int> states;
    std::vector<int> percents;
    std::vector<int> fifo;
    int cancelAfterLines = -1;  // -1: never
    int linesSeen = 0;
};
