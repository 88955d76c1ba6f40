// The image builder's messages: raw bytes from its message pipe cut into
// lines, and what a line tells of the builder's progress. Every driver that
// runs the builder (directly, inside the DVD tool, or streaming an image)
// reads its messages through these.
#pragma once

#include <functional>
#include <string>
#include <string_view>

// What one message line of the builder reports.
struct BuilderLine {
    enum Kind {
        other,
        scheduled,       // "Total extents scheduled to be written = N": extents
        extentsWritten,  // "N extents written (M MB)": kilobytes
        amount,          // "N kB in use" and the like: kilobytes
        percentage,      // "  3.41% done, estimate finish ...": percent
    };
    Kind kind = other;
    long extents = 0;     // scheduled
    long kilobytes = 0;   // extentsWritten, amount (two per counted unit)
    double percent = 0;   // percentage
};

BuilderLine parseBuilderLine(const std::string& line);

// Cuts the builder's raw messages into lines. It ends its progress lines
// with a carriage return, so CR ends a line as LF does; empty lines are
// skipped. Used by one thread.
class BuilderMessageLines {
public:
    // Adds what came from the pipe and calls `line` for each line it
    // completes.
    void add(std::string_view bytes, const std::function<void(const std::string&)>& line);
    // What followed the last line end, which the builder left unfinished;
    // empty when nothing did.
    std::string takeRest();

private:
    std::string pending_;
};
