/*
 * Writes what happens during an order to one stream. On a terminal, lasting lines scroll above a
 * single status line, and statusText_ remembers that line so that event() can erase it, print and
 * draw it again. Elsewhere each event is one flushed line of kind and text, and the drawing calls
 * do nothing. step() opens a step and resets its percentages, percent() fills it and finishStep()
 * closes it. uploadStart() has to come before uploadProgress() and uploadDone(), because both
 * measure from its time.
 */
#include "Display.h"

#include <cctype>
#include <cmath>

namespace kiln {

// Divides by 1024 until the value drops below 1024 or TB is reached, so 1536 gives "1.5 KB" and
// 10485760 gives "10.0 MB". Plain bytes get no decimals.
std::string formatBytes(double bytes) {
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    int unit = 0;
    while (bytes >= 1024.0 && unit < 4) bytes /= 1024.0, ++unit;
    char text[32];
    if (unit == 0)
        std::snprintf(text, sizeof text, "%.0f B", bytes);
    else
        std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
    return text;
}

// Works on bytes, so UTF-8 letters pass through unchanged. A newline becomes "?" too, which keeps
// an event on one line.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            out += '?';
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            out += '?';  // U+0080 to U+009F
            // The two bytes of the character give a single "?"; the loop itself steps over the
            // first.
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Rounds to whole seconds first: 65 gives "1:05" and 3725 gives "1:02:05". Negative input counts
// as zero.
std::string formatDuration(double seconds) {
    long s = seconds < 0 ? 0 : std::lround(seconds);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

Display::Display(bool terminal, bool verbose, std::FILE* out) : terminal_(terminal), verbose_(verbose), out_(out) {}

Display::~Display() { clearStatus(); }

// Seconds since this object was made. The clock is steady, so setting the system time cannot
// distort rates or time left.
double Display::now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - origin_).count();
}

// Erases the line but keeps statusText_, unlike clearStatus(), so that event() can draw it again.
void Display::clearLine() {
    if (terminal_ && !statusText_.empty()) std::fputs("\r\033[K", out_);
}

void Display::drawStatus(const std::string& text) {
    if (!terminal_) return;
    statusText_ = printable(text);
    std::fputs("\r\033[K", out_);
    std::fputs(statusText_.c_str(), out_);
    std::fflush(out_);
}

void Display::clearStatus() {
    if (terminal_ && !statusText_.empty()) {
        std::fputs("\r\033[K", out_);
        std::fflush(out_);
        statusText_.clear();
    }
}

void Display::event(std::string_view kindText, std::string_view messageText) {
    const std::string kind = printable(kindText), text = printable(messageText);
    if (terminal_) {
        clearLine();
        if (kind == "done") {
            std::fprintf(out_, "Done: %s\n", text.c_str());
        } else if (kind == "error" || kind == "warning") {
            // stderr is a separate stream: the erase still buffered in out_ must reach the
            // terminal first, or the message would land on the old status line.
            std::fflush(out_);
            std::fprintf(stderr, "kiln: %s\n", text.c_str());
        } else {
            std::fprintf(out_, "%s\n", text.c_str());
        }
        if (!statusText_.empty()) std::fputs(statusText_.c_str(), out_);
    } else {
        std::fprintf(out_, "%s: %s\n", kind.c_str(), text.c_str());
    }
    std::fflush(out_);
}

void Display::detail(std::string_view kind, std::string_view text) {
    if (verbose_) event(kind, text);
}

void Display::uploadStart(long long totalBytes) {
    uploadTotal_ = totalBytes;
    uploadStart_ = now();
    // -1 means nothing drawn yet, so the first progress call draws at once.
    lastUploadDraw_ = -1;
}

void Display::uploadProgress(long long sent, std::string_view name) {
    if (!terminal_) return;
    double t = now();
    // At most about ten redraws a second, but the call that reaches the total is let through so
    // that the counter ends on the full size.
    if (lastUploadDraw_ >= 0 && t - lastUploadDraw_ < 0.1 && sent < uploadTotal_) return;
    lastUploadDraw_ = t;
    double elapsed = t - uploadStart_;
    std::string text = "Uploading " + formatBytes(static_cast<double>(sent)) + " of " +
                       formatBytes(static_cast<double>(uploadTotal_));
    // Over a very short time the rate would be a wild number, so it is held back at first.
    if (elapsed > 0.2) text += "  " + formatBytes(static_cast<double>(sent) / elapsed) + "/s";
    if (!name.empty()) {
        std::string shown(name);
        // Three dots and the last 37 bytes make 40; the end of a path tells more than its start.
        if (shown.size() > 40) shown = "..." + shown.substr(shown.size() - 37);
        text += "  " + shown;
    }
    drawStatus(text);
}

void Display::uploadDone(long long files, long long directories, long long bytes) {
    double elapsed = now() - uploadStart_;
    char text[160];
    std::snprintf(text, sizeof text, "%lld file%s, %lld director%s, %lld bytes in %.1f s", files,
                  files == 1 ? "" : "s", directories, directories == 1 ? "y" : "ies", bytes, elapsed);
    std::string line = text;
    if (elapsed > 0.05) line += " (" + formatBytes(static_cast<double>(bytes) / elapsed) + "/s)";
    // Must come before event(), which would otherwise draw the finished counter again below the
    // summary.
    clearStatus();
    event("upload", terminal_ ? "Uploaded " + line : line);
}

void Display::step(std::string_view name) {
    // Naming the running step again keeps its bar and start time.
    if (step_ == name) return;
    // Needs the old step_ and stepStart_, so it runs before they are replaced.
    finishStep();
    step_ = std::string(name);
    stepStart_ = now();
    stepFirstPercent_ = -1;
    lastPlainDecile_ = -1;
    lastPercent_ = -1;
    if (terminal_) {
        std::string label = step_;
        if (!label.empty()) label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
        drawStatus(label + " ...");
    } else {
        event("step", step_);
    }
}

void Display::percent(double value) {
    if (value < 0) return;
    if (value > 100) value = 100;
    double t = now();
    // The estimate counts from the first percentage seen; a value below that starts the count
    // afresh.
    if (stepFirstPercent_ < 0 || value < stepFirstPercent_) stepFirstPercent_ = value, stepFirstTime_ = t;
    lastPercent_ = value;
    if (!terminal_) {
        int decile = static_cast<int>(value / 10);
        // Plain output gets a line only for a new ten: 42 prints "40%", 47 nothing, and a jump
        // from 12 to 55 prints just "50%".
        if (decile > lastPlainDecile_) {
            lastPlainDecile_ = decile;
            char text[96];
            std::snprintf(text, sizeof text, "%s %d%%", step_.c_str(), decile * 10);
            event("progress", text);
        }
        return;
    }
    const int width = 30;
    // 42% fills 12 of the 30 places. The cap at 100 keeps the number of dots from going negative.
    int filled = static_cast<int>(value * width / 100);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), '.');
    std::string label = step_;
    if (!label.empty()) label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
    char text[200];
    std::snprintf(text, sizeof text, "%-15s [%s] %3.0f%%", label.c_str(), bar.c_str(), value);
    std::string line = text;
    // Time left from the rate since the first percentage of this step, once
    // there is enough of it to mean something.
    double done = value - stepFirstPercent_;
    double elapsed = t - stepFirstTime_;
    // From 10% to 30% in 20 seconds leaves 70 points at one second each, shown as "1:10 left".
    if (done >= 1.0 && elapsed >= 1.0 && value < 100) line += "  " + formatDuration(elapsed / done * (100 - value)) + " left";
    drawStatus(line);
}

void Display::finishStep() {
    // On a terminal a finished step stays visible as one line.
    if (terminal_ && !step_.empty() && lastPercent_ >= 0) {
        std::string label = step_;
        label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
        // The line is erased here, so its text is forgotten too, or the next event() would bring
        // it back.
        statusText_.clear();
        std::fputs("\r\033[K", out_);
        std::fprintf(out_, "%-15s done in %s\n", label.c_str(), formatDuration(now() - stepStart_).c_str());
        std::fflush(out_);
    }
    step_.clear();
    lastPercent_ = -1;
}

void Display::status(std::string_view text) {
    if (terminal_) drawStatus(std::string(text));
}

}  // namespace kiln
