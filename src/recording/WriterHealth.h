// WriterHealth: how one writer has fared since the server started (discs
// written and failed, verify failures, the last failure, the speed reached
// against the speed asked) and whether it is out of service. A writer whose
// last orders failed one after the other for reasons of the drive or the
// medium is taken out of service; an operator puts it back.
//
// Thread safety: every member function takes the object's own mutex; the
// out-of-service flag is also kept atomic so that the queues can test it
// without the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

// Whether a failed order counts against the writer: the failure came while
// the drive was blanking, writing, fixating or verifying (the WriterState
// then), and not from a client who cancelled or left.
bool isDriveOrMediumFailure(int writerState, const std::string& message);

struct WriterHealthFigures {
    int64_t written = 0;         // discs finished
    int64_t failed = 0;          // orders failed for drive or medium reasons
    int64_t verifyFailures = 0;  // of those, failed verifications
    int32_t failuresInARow = 0;
    std::string lastFailure;     // its message; empty when none yet
    time_t lastFailureTime = 0;
    // Average speed factor reached and asked over the discs written, in
    // hundredths (250 = 2.5x); 0 when no disc gave a figure.
    int64_t reachedSpeed100 = 0;
    int64_t askedSpeed100 = 0;
    int64_t bytesWritten = 0;
    bool outOfService = false;
    std::string outOfServiceReason;
};

class WriterHealth {
public:
    // A disc written: `seconds` of writing for `bytes` at the speed asked
    // (0 when unknown), `dvd` for the DVD speed unit. A final success ends
    // a run of failures; one still to be verified waits for recordVerified.
    void recordSuccess(int64_t bytes, int64_t seconds, int32_t askedSpeed, bool dvd, bool final = true);
    void recordVerified();
    // A failed order. Counts only a drive or medium failure; true when this
    // one takes the writer out of service (after `limit` in a row; a limit
    // below 1 never does).
    bool recordFailure(int writerState, const std::string& message, int32_t limit);
    // Back in service; the failures in a row start again from 0.
    void putBack();

    bool outOfService() const { return outOfService_.load(); }
    WriterHealthFigures figures() const;
    // Everything back to a fresh start (start-up and tests).
    void reset();

private:
    mutable std::mutex mutex_;  // guards figures_ and the speed sums
    WriterHealthFigures figures_;
    int64_t speedSamples_ = 0;
    double reachedSum_ = 0;
    double askedSum_ = 0;
    std::atomic<bool> outOfService_{false};
};
