// What the user sees. On a terminal: messages scroll above one status line
// that is redrawn in place (upload counter, place in line, a progress bar
// with percent and time left). Otherwise plain lines, one per event, each
// "<kind>: <text>", so that scripts can follow an order:
//
//   upload: 3 files, 2 directories, 10485760 bytes in 1.2 s (8.3 MB/s)
//   queue: place 1 in line
//   writer: 1 KILNSIM CD-RW 52X writing 42%
//   notice: Please insert a CD-R!
//   step: writing
//   progress: writing 40%
//   disc: refused: medium is blank -> eject
//   done: cdrecord success
//   error: waiting for writer cancelled
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

namespace kiln {

std::string formatBytes(double bytes);     // "1.5 MB"
// Text from the server (or a file name) made safe to print: control
// characters, C0 and C1, become "?", so that no text can move the cursor,
// retitle or reprogram the terminal, or forge a line of the plain output.
std::string printable(std::string_view text);
std::string formatDuration(double seconds);  // "1:05", "1:02:03"

class Display {
public:
    Display(bool terminal, bool verbose, std::FILE* out = stdout);
    ~Display();

    // One line of kind and text (plain), or the text above the status line;
    // both are shown printable().
    void event(std::string_view kind, std::string_view text);
    // Only shown with --verbose.
    void detail(std::string_view kind, std::string_view text);

    // Upload progress: bytes sent of total, with the rate since start.
    void uploadStart(long long totalBytes);
    void uploadProgress(long long sentBytes, std::string_view currentName);
    void uploadDone(long long files, long long directories, long long bytes);

    // A step of the order ("making image", "writing", "fixating",
    // "verifying", ...): starts a new bar.
    void step(std::string_view name);
    void percent(double value);
    // A status line without a bar (e.g. "waiting for a disc").
    void status(std::string_view text);
    // Clears the status line (before the final line or a prompt).
    void clearStatus();
    // Ends the current step (a terminal keeps a line saying how long it took).
    void finishStep();

private:
    void drawStatus(const std::string& text);
    void clearLine();
    double now() const;

    bool terminal_;
    bool verbose_;
    std::FILE* out_;
    std::string statusText_;  // what the status line shows (terminal)
    std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();

    long long uploadTotal_ = 0;
    double uploadStart_ = 0;
    double lastUploadDraw_ = -1;

    std::string step_;
    double stepStart_ = 0;
    double stepFirstPercent_ = -1;
    double stepFirstTime_ = 0;
    int lastPlainDecile_ = -1;
    double lastPercent_ = -1;
};

}  // namespace kiln
