// Store: owns the spool directory in which every user session keeps its
// files and tracks. It lets only maxOpenSessions sessions be open at once
// (further connections wait in line through their ServiceWaiter), performs
// every write of uploaded data so that each kilobyte is accounted for, keeps
// reservedMBytes free on the spool file system (looked at now and then, and
// at every write once the room comes near the reserve) and the sessions within
// maxMBytesInSpoolDir by removing the least recently used closed sessions.
//
// Thread safety: mutex_ guards every field below it; createSession (after its
// wait in line), unregister, removeSession, write, freeSpace and the listing
// run under it. The wait in line happens before the mutex is taken, so
// waiting connections do not block others; the wait for idle writers happens
// while it is held, so all store operations pause while a medium is written.
// Sessions hold a reference to their store: every Session must be gone
// before its Store is deleted (stores are replaced only while no command
// connection is open).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "store/InfoFile.h"
#include "store/SessionQueue.h"
#include "store/StoreSettings.h"

class Session;

// The store's numbers for the status page.
struct StoreStatus {
    int32_t sessionsTotal = 0;
    int32_t openSessions = 0;
    int32_t slotCount = 0;
    int64_t sizeInKBytes = 0;
    int64_t maxSizeInKBytes = 0;
    int64_t reservedBlocks = 0;
    int64_t blockSize = 0;
    std::string spoolDir;
};

class Store {
public:
    // Scans the spool directory (see the .cpp). Throws "spoolDir does not
    // exist", "can't stat spoolDir", "can't create imageFile", "can't stat
    // imageFile".
    explicit Store(StoreSettings settings, WriterActivity writerActivity = {});
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Opens the session `sessionName` of `user` for the connection, creating
    // it when needed; `replace` removes an existing one first. Waits in line
    // while maxOpenSessions sessions are open.
    std::unique_ptr<Session> createSession(ServiceWaiter& connection, std::string_view user,
                                           std::string_view sessionName, bool replace);
    // Frees the session's slot and its place in line (from ~Session).
    void unregister(const Session& session);
    // Throws "Cannot remove an active session." for an open session.
    void removeSession(const std::string& dirName);
    // Removes every session that is not open and whose directory name
    // starts with `prefix`; returns their names.
    std::vector<std::string> removeSessionsStartingWith(std::string_view prefix);
    // Names of the user's sessions, at most `maximum`, in directory order.
    // Throws "can't open spoolDir".
    std::vector<std::string> listSessions(std::string_view user, int maximum);
    // The recorded numbers of a session on disk (0 when there is none).
    SessionInfo getSessionInfo(std::string_view user, std::string_view sessionName);

    // Writes uploaded bytes with space accounting. Throws "out of disk space",
    // "bad file descriptor", "file to big", "hardware error", "unknown error".
    void write(int fd, const void* bytes, int length);
    // Makes room; throws "out of disk space" when it cannot.
    void freeSpace();
    // Bytes written with write() that are no longer on disk (a dropped
    // upload, a replaced file); never more than was counted for them.
    void release(int64_t bytes);

    StoreStatus status() const;
    const StoreSettings& settings() const noexcept { return settings_; }
    const std::string& spoolDir() const noexcept { return settings_.spoolDir; }
    std::string sessionPath(const std::string& dirName) const;

private:
    void createSession3(int connection, const std::string& dirName, bool replace, std::unique_ptr<Session>& result);
    void removeLocked(const std::string& dirName);
    // force: remove one session even when the numbers say there is room
    // (the file system said otherwise).
    void freeSpaceLocked(bool force);
    // Whether the last look at the file system, less what was written since
    // (`bytes` now included), still shows ample room above the reserve.
    bool roomKnownLocked(int64_t bytes);
    void waitForIdleWriters() const;
    bool isOpenLocked(const std::string& dirName) const;
    int64_t blocksOf(int64_t bytes) const;
    int64_t imageReserveBlocks() const;

    const StoreSettings settings_;
    const WriterActivity writerActivity_;
    SessionQueue queue_;  // has its own lock

    mutable std::mutex mutex_;  // guards every field below
    std::vector<const Session*> slots_;
    int32_t openSessions_ = 0;
    int32_t sessionsTotal_ = 0;
    int64_t blockSize_ = 0;
    int64_t reservedBlocks_ = 0;
    int64_t maxSizeInKBytes_ = 0;
    int64_t sizeInKBytes_ = 0;
    std::vector<bool> imageOnSpool_;
    // The last look at the spool file system that found room.
    bool spaceSeen_ = false;
    int64_t freeBlocksSeen_ = 0;
    int64_t reservedBlocksSeen_ = 0;
    int64_t writtenSinceSeen_ = 0;  // bytes
    std::chrono::steady_clock::time_point spaceSeenAt_;
};
