// WriterStatus: the shared status records of the writers, one per writer
// slot (the record index is the writer index). A connection thread that has
// reserved a writer is the record's owner thread; every recording step finds
// the writer it works on by looking for the current thread among the owners.
//
// Thread safety: the records live for the whole process. Only the owner
// thread writes its record after the reservation; the status pages and the
// state report of other connections read state, percent done, fifo fill,
// deadline, start time and holder at any time, so those are atomic. The
// medium information block is read and written by the owner thread only.
// The answer mailbox is written by one thread (the handler that read the
// client's line) and taken by another (the one serving that writer), so it
// has its own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "recording/WriterHealth.h"

class Server;
class Thread;

enum WriterState : int32_t {
    writerFree = 0,
    writerReserved = 1,
    writerBlanking = 2,
    writerCreatingImage = 3,
    writerWriting = 4,
    writerFixating = 5,
    writerVerifying = 6,
    writerReading = 7,
};

// The state's name: "free", "reserved", "blanking", "creating image",
// "writing", "fixating", "verifying", "reading"; "" for any other value.
const char* writerStateName(int state);

// What the recording steps learn about the medium in a writer.
struct MediumInfo {
    int32_t blankState = -1;  // 1 blank, 0 written, -1 unknown
    int64_t blocksTotal = 0;
    int64_t blocksCurrent = 0;    // free blocks on the medium
    int64_t blocksRemaining = 0;  // free after this write
    int32_t sectorSize = 2048;
    int64_t scheduledExtents = 0;  // from the image builder
    int32_t singleSession = 0;     // 1: written as one closed session
    int32_t erasable = 0;
    int32_t burnFree = 0;          // the writer can prevent buffer underruns
    int32_t firstTrackData = 0;    // 1 when the first track is a data track
    int64_t kilobytesWritten = 0;
    int64_t lastSessionStart = -1;
    int64_t nextWritableAddress = -1;
    int32_t manufacturerIndex = -2;
    std::string mediumType = "CD-R";
    std::string preparerId;
    int32_t writingSpeed = 1;
};

class WriterStatus {
public:
    static constexpr int count = 20;

    // The record of a writer slot; an index outside 0..19 throws
    // "Internal error: no writer slot " + index.
    static WriterStatus& at(int index);
    // The writer the current thread holds, or none. A thread that is not a
    // Thread of the server holds none.
    static std::optional<int> findHeldByCurrentThread();
    // The same, throwing "Internal error: Has no writer" when there is none:
    // every recording step starts with it.
    static int heldByCurrentThread();
    static WriterStatus& current() { return at(heldByCurrentThread()); }
    // Every record back to its initial state (start-up and tests).
    static void resetAll();

    // The reservation: holder, owner thread, state reserved, deadline and
    // start time (now).
    void reserve(Server* holdingHandler, Thread* ownerThread, time_t deadline);
    // The writer is free again; the owner is forgotten, so the thread no
    // longer holds it.
    void release();
    // Gives up ownership but keeps the state (a copy source stays reserved
    // while its thread takes a second writer).
    void forgetOwner() { owner.store(nullptr); }

    // A client line addressed to this writer. A second line before the first
    // was taken replaces it.
    void postAnswer(std::string line);
    // Takes the waiting line out of the mailbox; none when it is empty.
    std::optional<std::string> takeAnswer();

    // The medium the last medium query found in the writer ("CD-R",
    // "DVD+RW"); empty while unknown. Set by the owner thread, read by the
    // status pages.
    void setLoadedMedium(std::string type);
    std::string loadedMedium();

    std::atomic<int32_t> fifo{100};            // percent
    std::atomic<Server*> holder{nullptr};      // borrowed: the reserving handler
    std::atomic<Thread*> owner{nullptr};       // the thread that reserved the writer
    std::atomic<int32_t> state{writerFree};    // a WriterState
    std::atomic<int32_t> percent{0};           // percent done of the current step
    std::atomic<time_t> deadline{0};           // reservation deadline, seconds since the epoch
    std::atomic<time_t> startTime{0};          // when the writer was taken
    MediumInfo medium;                         // owner thread only
    WriterHealth health;                       // locks itself

private:
    void reset();

    std::mutex mailboxLock_;  // guards mailbox_ and loadedMedium_
    std::string mailbox_;
    std::string loadedMedium_;
};
