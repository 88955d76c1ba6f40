/*
 * Holds the process-wide table of writer records and finds a thread's writer by searching the
 * owners. reserve prepares a record and names its owner, the recording steps then reach it through
 * the current thread, and release or forgetOwner breaks that link. The mailbox and the loaded
 * medium share one mutex, while the fields beside them are atomic.
 */
#include "recording/WriterStatus.h"

#include <array>

#include "base/Exception.h"
#include "base/Thread.h"

namespace {

// The table is built on first use, which C++ makes thread-safe. Records hold mutexes and atomics
// and cannot be copied, so callers work on references.
std::array<WriterStatus, WriterStatus::count>& records() {
    static std::array<WriterStatus, WriterStatus::count> table;
    return table;
}

}  // namespace

const char* writerStateName(int state) {
    switch (state) {
    case writerFree: return "free";
    case writerReserved: return "reserved";
    case writerBlanking: return "blanking";
    case writerCreatingImage: return "creating image";
    case writerWriting: return "writing";
    case writerFixating: return "fixating";
    case writerVerifying: return "verifying";
    case writerReading: return "reading";
    default: return "";
    }
}

WriterStatus& WriterStatus::at(int index) {
    if (index < 0 || index >= count) throw Exception("Internal error: no writer slot %d", index);
    return records()[static_cast<size_t>(index)];
}

std::optional<int> WriterStatus::findHeldByCurrentThread() {
    Thread* self = Thread::currentThread();
    // Free records have no owner; a thread outside the registry must not
    // match them.
    if (self == nullptr) return std::nullopt;
    // When a thread owns several records the lowest index wins, so it must forget one before it
    // works on another.
    for (int i = 0; i < count; ++i) {
        if (records()[static_cast<size_t>(i)].owner.load() == self) return i;
    }
    return std::nullopt;
}

int WriterStatus::heldByCurrentThread() {
    std::optional<int> index = findHeldByCurrentThread();
    if (!index) throw Exception(std::string("Internal error: Has no writer"));
    return *index;
}

void WriterStatus::resetAll() {
    for (WriterStatus& record : records()) record.reset();
}

void WriterStatus::reset() {
    fifo = 100;
    holder = nullptr;
    owner = nullptr;
    state = writerFree;
    percent = 0;
    deadline = 0;
    startTime = 0;
    medium = MediumInfo{};
    // Health takes its own mutex here, before the mailbox lock is taken, so the two locks are
    // never nested.
    health.reset();
    std::lock_guard<std::mutex> guard(mailboxLock_);
    mailbox_.clear();
    loadedMedium_.clear();
}

void WriterStatus::reserve(Server* holdingHandler, Thread* ownerThread, time_t reservationDeadline) {
    // An answer left for the previous order is not for this one.
    (void)takeAnswer();
    setLoadedMedium({});
    holder = holdingHandler;
    percent = 0;
    deadline = reservationDeadline;
    startTime = std::time(nullptr);
    state = writerReserved;
    // The owner is stored last: whoever finds the record by its thread sees the values of the new
    // reservation.
    owner = ownerThread;
}

void WriterStatus::release() {
    state = writerFree;
    owner = nullptr;
}

// An empty line cannot be told from an empty mailbox, so posting one only discards the waiting
// answer.
void WriterStatus::postAnswer(std::string line) {
    std::lock_guard<std::mutex> guard(mailboxLock_);
    mailbox_ = std::move(line);
}

std::optional<std::string> WriterStatus::takeAnswer() {
    std::lock_guard<std::mutex> guard(mailboxLock_);
    if (mailbox_.empty()) return std::nullopt;
    std::string line = std::move(mailbox_);
    // A moved-from string has unspecified content; without the clear an old answer might be taken
    // again.
    mailbox_.clear();
    return line;
}

void WriterStatus::setLoadedMedium(std::string type) {
    std::lock_guard<std::mutex> guard(mailboxLock_);
    loadedMedium_ = std::move(type);
}

std::string WriterStatus::loadedMedium() {
    std::lock_guard<std::mutex> guard(mailboxLock_);
    return loadedMedium_;
}
