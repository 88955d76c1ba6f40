/*
 * Admits sessions to a fixed table of slots, keeps a running total of their kilobytes and deletes
 * closed sessions when space runs short. createSession() joins the line, waits for its turn and
 * then takes a slot under mutex_; unregister() undoes both. write() adds to the total, makes sure
 * there is room and then writes, so freeSpaceLocked() judges a total that includes the new data.
 * Methods ending in Locked expect the caller to hold mutex_, which is not recursive and must not
 * be taken again inside them.
 */
#include "store/Store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/Exception.h"
#include "base/Paths.h"
#include "base/Fd.h"
#include "base/Log.h"
#include "store/FileTree.h"
#include "store/SafeNames.h"
#include "store/Session.h"
#include "store/SessionRecovery.h"

namespace {

// Between two looks at the file system the store counts what it wrote
// itself; it looks again after this many bytes or this much time (for what
// others wrote), and at every write once the room left is within two such
// amounts of the reserve.
constexpr int64_t spaceCheckBytes = 8 << 20;
constexpr std::chrono::milliseconds spaceCheckInterval(500);

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

}  // namespace

Store::Store(StoreSettings settings, WriterActivity writerActivity)
    : settings_([&] {
          // The member is const, so the path is tidied in the parameter before the move. The body
          // must read settings_, because the parameter has been moved from.
          settings.spoolDir = removeTrailingSlashes(std::move(settings.spoolDir));
          return std::move(settings);
      }()),
      writerActivity_(std::move(writerActivity)) {
    // A negative setting gives an empty table. The table keeps its size from here on; a null entry
    // is a free slot.
    slots_.assign(static_cast<size_t>(std::max(0, settings_.maxOpenSessions)), nullptr);

    struct statfs fs;
    if (::statfs(settings_.spoolDir.c_str(), &fs) != 0) {
        throw Exception(errno == ENOENT || errno == ENOTDIR ? "spoolDir does not exist" : "can't stat spoolDir");
    }
    // The fallback keeps the block size above zero, since it is a divisor here and in blocksOf().
    blockSize_ = fs.f_bsize > 0 ? static_cast<int64_t>(fs.f_bsize) : 4096;
    // With 100 MB reserved and 4096-byte blocks this is 25600 blocks.
    reservedBlocks_ = settings_.reservedMBytes * 1048576 / blockSize_;
    maxSizeInKBytes_ = settings_.maxMBytesInSpoolDir * 1024;

    // Runs parallel to settings_.imageFiles; imageReserveBlocks() uses the same index for both.
    imageOnSpool_.assign(settings_.imageFiles.size(), false);
    if (!settings_.imageOnTheFly) {
        for (size_t i = 0; i < settings_.imageFiles.size(); ++i) {
            const std::string& image = settings_.imageFiles[i];
            // Creates the image or empties an existing one, which shows early that it can be
            // written and gives stat() below a file to look at. The descriptor is closed at once.
            UniqueFd created(::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            if (!created) throw Exception("can't create imageFile");
            created.reset();
            struct stat imageInfo, spoolInfo;
            if (::stat(image.c_str(), &imageInfo) != 0) throw Exception("can't stat imageFile");
            if (::stat(settings_.spoolDir.c_str(), &spoolInfo) != 0) throw Exception("can't stat spoolDir");
            Log::print("imageFileDevice = %lld, spoolDirDevice = %lld", (long long)imageInfo.st_dev,
                       (long long)spoolInfo.st_dev);
            if (imageInfo.st_dev == spoolInfo.st_dev) {
                imageOnSpool_[i] = true;
                // An image on the spool device competes with the sessions, so each one lowers
                // their limit by a full session. With limits of 4000 and 800 MB, one such image
                // leaves 3200 MB, or 3276800 KB.
                maxSizeInKBytes_ -= settings_.maxMBytesPerSession * 1024;
            }
        }
    }

    Dir dir(::opendir(settings_.spoolDir.c_str()));
    if (!dir) throw Exception("spoolDir does not exist");
    while (struct dirent* entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = joinPath(settings_.spoolDir, name);
        if (!Session::isSessionDirectory(path)) continue;
        // Mending must come before readInfo() below, so that the total starts from the corrected
        // size.
        if (settings_.mendSessions && FileTree::isRealDirectory(path)) {
            std::string mended = SessionRecovery::mend(path);
            if (!mended.empty()) Log::write(1, "session " + name + " mended: " + mended);
        }
        ++sessionsTotal_;
        sizeInKBytes_ += Session::readInfo(path).sizeInKBytes;
    }
    Log::print("sessionsTotal=%lld, sizeInKBytes = %lld, reservedBlocks = %lld", (long long)sessionsTotal_,
               (long long)sizeInKBytes_, (long long)reservedBlocks_);
}

Store::~Store() = default;

std::string Store::sessionPath(const std::string& dirName) const { return joinPath(settings_.spoolDir, dirName); }

std::unique_ptr<Session> Store::createSession(ServiceWaiter& connection, std::string_view user,
                                              std::string_view sessionName, bool replace) {
    const std::string dirName = sessionDirName(user, sessionName);
    const int number = connection.connectionNumber();
    // Stands outside the try block: when the line is full nothing was added, so there is nothing
    // to take back.
    queue_.add(number);
    std::unique_ptr<Session> session;
    try {
        // A connection keeps its place in line while its session is open, so its rank counts those
        // ahead of it, open or waiting. With maxOpenSessions 3, ranks 0 to 2 go on, and rank 3
        // waits until someone ahead leaves.
        if (connection.waitForService(queue_, settings_.maxOpenSessions - 1, number) != 0) {
            throw Exception("Waiting for session cancelled.");
        }
        createSession3(number, dirName, replace, session);
    } catch (...) {
        // A session constructed before the failure unregisters itself.
        if (session) session.reset();
        queue_.remove(number);
        throw;
    }
    return session;
}

void Store::createSession3(int connection, const std::string& dirName, bool replace,
                           std::unique_ptr<Session>& result) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Must precede the replace branch, which deletes the directory without asking again whether it
    // is open.
    if (isOpenLocked(dirName)) throw Exception("The session ID is already active.");
    const std::string path = sessionPath(dirName);
    bool isNew = true;
    // An existing session is reused or replaced, anything else at that path is refused, and a free
    // path means a new session.
    if (FileTree::isRealDirectory(path) && Session::isSessionDirectory(path)) {
        if (replace) {
            removeLocked(dirName);
        } else {
            // Opening counts as a use: space recovery removes the least recently used.
            ::utimes(path.c_str(), nullptr);
            isNew = false;
        }
    } else if (FileTree::exists(path)) {
        throw Exception("Cannot get session directory.");
    }
    // The line admits no more connections than there are slots, so finding none free means line
    // and table disagree.
    auto slot = std::find(slots_.begin(), slots_.end(), nullptr);
    if (slot == slots_.end()) throw Exception("internal error in Store::createSession3");

    // The session's destructor takes this mutex to unregister; it may run
    // here only after the slot below is taken, so it is built first and
    // given its slot before anything else can throw.
    auto session = std::make_unique<Session>(*this, connection, dirName, path);
    // A reused session is already in the total. A replaced one was taken off by removeLocked(), so
    // a total of 5 goes to 4 and back to 5.
    if (isNew) ++sessionsTotal_;
    *slot = session.get();
    ++openSessions_;
    result = std::move(session);
}

bool Store::isOpenLocked(const std::string& dirName) const {
    return std::any_of(slots_.begin(), slots_.end(),
                       [&](const Session* s) { return s != nullptr && s->dirName() == dirName; });
}

void Store::unregister(const Session& session) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto slot = std::find(slots_.begin(), slots_.end(), &session);
        if (slot != slots_.end()) {
            *slot = nullptr;
            --openSessions_;
        } else {
            // This runs from the session's destructor, so an unknown session is logged instead of
            // thrown.
            Log::write(3, "internal error in Store::unregister");
        }
    }
    // Must follow the freeing of the slot: leaving the line moves the next connection up, and
    // createSession3() would throw if it found the table still full.
    queue_.remove(session.connection());
}

void Store::removeSession(const std::string& dirName) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (isOpenLocked(dirName)) throw Exception("Cannot remove an active session.");
    removeLocked(dirName);
}

std::vector<std::string> Store::removeSessionsStartingWith(std::string_view prefix) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> names;
    {
        Dir dir(::opendir(settings_.spoolDir.c_str()));
        if (!dir) throw Exception("can't open spoolDir");
        while (struct dirent* entry = ::readdir(dir.get())) {
            std::string_view name = entry->d_name;
            // The check for an empty prefix matters because starts_with() would accept every name
            // for it.
            if (!prefix.empty() && name.starts_with(prefix) && !isOpenLocked(std::string(name)))
                names.emplace_back(name);
        }
    }
    // Deletion waits until the scan is over and its stream closed, so the directory does not
    // change under readdir().
    for (const std::string& name : names) removeLocked(name);
    return names;
}

// The caller must have made sure that the session is not open; this method does not check.
void Store::removeLocked(const std::string& dirName) {
    const std::string path = sessionPath(dirName);
    if (FileTree::isRealDirectory(path) && Session::isSessionDirectory(path)) {
        --sessionsTotal_;
        // The recorded size has to be read before the tree is deleted. The total is held at zero
        // or above, as the recorded size can differ from what was added for the session.
        sizeInKBytes_ = std::max<int64_t>(0, sizeInKBytes_ - Session::readInfo(path).sizeInKBytes);
    }
    Log::write(3, "remove(" + path + ")");
    waitForIdleWriters();
    FileTree::remove(path);
    Log::write(3, "remove(" + path + ")");
}

std::vector<std::string> Store::listSessions(std::string_view user, int maximum) {
    std::lock_guard<std::mutex> guard(mutex_);
    Dir dir(::opendir(settings_.spoolDir.c_str()));
    if (!dir) throw Exception("can't open spoolDir");
    const std::string prefix = sessionDirPrefix(user);
    std::vector<std::string> names;
    // Checking the limit before each read makes a maximum of zero or less give an empty list.
    while (static_cast<int>(names.size()) < maximum) {
        struct dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) break;
        std::string_view name = entry->d_name;
        if (name.size() >= prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
            // The user's prefix is cut off, leaving the part that follows it. Open sessions are
            // listed too.
            names.emplace_back(name.substr(prefix.size()));
        }
    }
    return names;
}

// Takes no lock, as it uses only the constant settings and the info file on disk.
SessionInfo Store::getSessionInfo(std::string_view user, std::string_view sessionName) {
    return Session::readInfo(sessionPath(sessionDirName(user, sessionName)));
}

void Store::waitForIdleWriters() const {
    // Calling an empty std::function would throw, so a store without a writer check returns here.
    if (!writerActivity_) return;
    while (writerActivity_()) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Rounds up: with 4096-byte blocks, 4096 bytes take 1 block and 4097 take 2. Subtracting first
// avoids the overflow that adding a block size could cause.
int64_t Store::blocksOf(int64_t bytes) const { return bytes <= 0 ? 0 : (bytes - 1) / blockSize_ + 1; }

// Blocks that images on the spool device may still grow by: a full session each, less what the
// file already holds. For 800 MB sessions and 4096-byte blocks, an image of 300 MB still reserves
// 204800 - 76800 = 128000 blocks.
int64_t Store::imageReserveBlocks() const {
    if (settings_.imageOnTheFly) return 0;
    int64_t reserve = 0;
    for (size_t i = 0; i < imageOnSpool_.size(); ++i) {
        if (!imageOnSpool_[i]) continue;
        int64_t blocks = blocksOf(settings_.maxMBytesPerSession * 1048576);
        struct stat info;
        // If the image can't be examined, its full size stays reserved.
        if (::stat(settings_.imageFiles[i].c_str(), &info) == 0) blocks -= blocksOf(info.st_size);
        // The floor of zero keeps an oversized image from reducing the reserve of another.
        reserve += std::max<int64_t>(0, blocks);
    }
    return reserve;
}

void Store::freeSpace() {
    std::lock_guard<std::mutex> guard(mutex_);
    freeSpaceLocked(false);
}

// Each turn measures anew and either returns or deletes the oldest closed session, so no more are
// removed than needed. With force, the measurement can't end the loop, and exactly one session
// goes before it returns.
void Store::freeSpaceLocked(bool force) {
    for (;;) {
        struct statfs fs;
        if (::statfs(settings_.spoolDir.c_str(), &fs) != 0) throw Exception("can't stat spoolDir");
        const int64_t free = static_cast<int64_t>(fs.f_bavail);
        const int64_t reserved = reservedBlocks_ + imageReserveBlocks();
        // Both limits must hold: free blocks strictly above the reserve, and the sessions' total
        // within its maximum.
        if (!force && free > reserved && sizeInKBytes_ <= maxSizeInKBytes_) {
            // These values let roomKnownLocked() answer the next writes without another statfs().
            freeBlocksSeen_ = free;
            reservedBlocksSeen_ = reserved;
            writtenSinceSeen_ = 0;
            spaceSeenAt_ = std::chrono::steady_clock::now();
            spaceSeen_ = true;
            return;
        }
        // The earlier look no longer counts once something is to be removed. After a forced
        // removal it stays invalid, so the next write measures again.
        spaceSeen_ = false;
        Log::printVerbose("freeSpace: free = %lld, reserved = %lld", (long long)free, (long long)reserved);
        if (sizeInKBytes_ > maxSizeInKBytes_) {
            Log::printVerbose("sizeInKBytes = %lld, maxSizeInKBytes = %lld", (long long)sizeInKBytes_,
                              (long long)maxSizeInKBytes_);
        }

        Dir dir(::opendir(settings_.spoolDir.c_str()));
        if (!dir) throw Exception("can't open spoolDir");
        std::string oldest;
        struct timespec oldestTime {};
        while (struct dirent* entry = ::readdir(dir.get())) {
            std::string name = entry->d_name;
            if (name == "." || name == ".." || isOpenLocked(name)) continue;
            std::string path = sessionPath(name);
            struct stat info;
            if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !Session::isSessionDirectory(path)) continue;
            // Age is the directory's modification time, which createSession3() renews on opening;
            // nanoseconds decide within the same second.
            if (oldest.empty() || info.st_mtim.tv_sec < oldestTime.tv_sec ||
                (info.st_mtim.tv_sec == oldestTime.tv_sec && info.st_mtim.tv_nsec < oldestTime.tv_nsec)) {
                oldest = name;
                oldestTime = info.st_mtim;
            }
        }
        dir.reset();
        // Only open sessions are left, and those are not sacrificed.
        if (oldest.empty()) throw Exception("out of disk space");
        removeLocked(oldest);
        if (force) return;
    }
}

bool Store::roomKnownLocked(int64_t bytes) {
    if (!spaceSeen_ || sizeInKBytes_ > maxSizeInKBytes_) return false;
    // The bytes are added even if the answer turns out to be false; freeSpaceLocked() then
    // measures and starts the sum again at zero.
    writtenSinceSeen_ += bytes;
    if (writtenSinceSeen_ > spaceCheckBytes || std::chrono::steady_clock::now() - spaceSeenAt_ > spaceCheckInterval)
        return false;
    // Written since the look: the file system has at most this much less.
    const int64_t free = freeBlocksSeen_ - blocksOf(writtenSinceSeen_);
    // With 4096-byte blocks, 8 MB are 2048 blocks, so more than 4096 blocks must remain above the
    // reserve.
    return free - reservedBlocksSeen_ > 2 * blocksOf(spaceCheckBytes);
}

void Store::write(int fd, const void* bytes, int length) {
    std::lock_guard<std::mutex> guard(mutex_);
    waitForIdleWriters();
    // Each call rounds up by itself, so two writes of 100 bytes count as 2 KB.
    const int64_t kilobytes = length > 0 ? (static_cast<int64_t>(length) + 1023) / 1024 : 0;
    // Counted before the check, so that this write can itself trigger the removal of old sessions.
    sizeInKBytes_ += kilobytes;
    try {
        if (!roomKnownLocked(length > 0 ? length : 0)) freeSpaceLocked(false);
    } catch (...) {
        // Nothing was written: nothing stays counted.
        sizeInKBytes_ -= kilobytes;
        throw;
    }
    const char* data = static_cast<const char*>(bytes);
    int done = 0;
    while (done < length) {
        ssize_t n = ::write(fd, data + done, static_cast<size_t>(length - done));
        if (n >= 0) {
            // A write may take only part of the data; the next turn goes on from there.
            done += static_cast<int>(n);
            continue;
        }
        switch (errno) {
        case EINTR:
            continue;
        case ENOSPC:
            spaceSeen_ = false;
            // The file system is fuller than the numbers say: make room by
            // removing a session outright, else every retry would fail again.
            freeSpaceLocked(true);
            // Retries the remaining bytes. Repeated failures end when freeSpaceLocked() finds no
            // closed session to remove and throws.
            continue;
        case EBADF:
            throw Exception("bad file descriptor");
        case EFBIG:
            throw Exception("file to big");
        case EIO:
            throw Exception("hardware error");
        default:
            throw Exception("unknown error");
        }
    }
}

void Store::release(int64_t bytes) {
    // Rounds down where write() rounds up: 1500 bytes written in one call count as 2 KB but
    // release 1, so rounding can't push the total too low.
    if (bytes < 1024) return;
    std::lock_guard<std::mutex> guard(mutex_);
    sizeInKBytes_ = std::max<int64_t>(0, sizeInKBytes_ - bytes / 1024);
}

StoreStatus Store::status() const {
    // One lock over all the copies gives numbers that belong to the same moment.
    std::lock_guard<std::mutex> guard(mutex_);
    StoreStatus s;
    s.sessionsTotal = sessionsTotal_;
    s.openSessions = openSessions_;
    s.slotCount = static_cast<int32_t>(slots_.size());
    s.sizeInKBytes = sizeInKBytes_;
    s.maxSizeInKBytes = maxSizeInKBytes_;
    s.reservedBlocks = reservedBlocks_;
    s.blockSize = blockSize_;
    s.spoolDir = settings_.spoolDir;
    return s;
}
