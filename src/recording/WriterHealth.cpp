/*
 * Decides whether a failed order is to be blamed on the drive or the medium, and keeps the figures
 * by which a writer is taken out of service. recordFailure lengthens the run of failures; a final
 * success, a passed verification or putBack ends it. The out-of-service state is held twice, in
 * the figures and in the atomic flag, and both change together under the mutex.
 */
#include "recording/WriterHealth.h"

#include <algorithm>
#include <cctype>

#include "recording/WriterStatus.h"

namespace {

// Compares without regard to case, so "Cancelled" matches "cancel". The cast to unsigned char is
// needed because std::tolower is undefined for negative char values.
bool mentions(const std::string& text, std::string_view word) {
    auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    auto found = std::search(text.begin(), text.end(), word.begin(), word.end(),
                             [&](char a, char b) { return lower(a) == lower(b); });
    return found != text.end();
}

// Bytes per second of speed 1.
constexpr double cdSpeedUnit = 153600.0;
constexpr double dvdSpeedUnit = 1385000.0;

}  // namespace

bool isDriveOrMediumFailure(int writerState, const std::string& message) {
    switch (writerState) {
    case writerBlanking:
    case writerWriting:
    case writerFixating:
    case writerVerifying:
        break;
    default:
        return false;
    }
    // A client that cancels or goes away in the middle of a write says
    // nothing about the drive.
    return !mentions(message, "cancel") && !mentions(message, "end of outStream");
}

void WriterHealth::recordVerified() {
    std::lock_guard<std::mutex> guard(mutex_);
    figures_.failuresInARow = 0;
}

void WriterHealth::recordSuccess(int64_t bytes, int64_t seconds, int32_t askedSpeed, bool dvd, bool final) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++figures_.written;
    if (final) figures_.failuresInARow = 0;
    figures_.bytesWritten += bytes;
    // A write that lacks one of these numbers still counts as a disc, but stays out of both sums
    // so that the two averages cover the same discs.
    if (bytes > 0 && seconds > 0 && askedSpeed > 0) {
        ++speedSamples_;
        // 737280000 bytes in 480 seconds are 1536000 bytes per second, which is 10 in CD units; as
        // the only sample it gives reachedSpeed100 = 1000.
        reachedSum_ += static_cast<double>(bytes) / static_cast<double>(seconds) / (dvd ? dvdSpeedUnit : cdSpeedUnit);
        askedSum_ += askedSpeed;
        figures_.reachedSpeed100 = static_cast<int64_t>(reachedSum_ * 100 / static_cast<double>(speedSamples_));
        figures_.askedSpeed100 = static_cast<int64_t>(askedSum_ * 100 / static_cast<double>(speedSamples_));
    }
}

bool WriterHealth::recordFailure(int writerState, const std::string& message, int32_t limit) {
    // Other failures leave the run as it is: they neither lengthen nor end it.
    if (!isDriveOrMediumFailure(writerState, message)) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    ++figures_.failed;
    if (writerState == writerVerifying) ++figures_.verifyFailures;
    ++figures_.failuresInARow;
    figures_.lastFailure = message;
    figures_.lastFailureTime = std::time(nullptr);
    // With a limit of 3 the third failure in a row returns true; a fourth is counted but returns
    // false, because the writer is already out.
    if (figures_.outOfService || limit < 1 || figures_.failuresInARow < limit) return false;
    figures_.outOfService = true;
    figures_.outOfServiceReason = std::to_string(figures_.failuresInARow) + " failures in a row, the last: " + message;
    outOfService_ = true;
    return true;
}

void WriterHealth::putBack() {
    std::lock_guard<std::mutex> guard(mutex_);
    figures_.outOfService = false;
    figures_.outOfServiceReason.clear();
    figures_.failuresInARow = 0;
    outOfService_ = false;
}

WriterHealthFigures WriterHealth::figures() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return figures_;
}

void WriterHealth::reset() {
    std::lock_guard<std::mutex> guard(mutex_);
    figures_ = WriterHealthFigures{};
    speedSamples_ = 0;
    reachedSum_ = 0;
    askedSum_ = 0;
    outOfService_ = false;
}
