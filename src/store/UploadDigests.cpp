#include "store/UploadDigests.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "base/Sha256.h"

namespace {

// Finished files kept for later orders; about 200 bytes each.
constexpr size_t maxFinished = 100000;

struct FileKey {
    uint64_t device = 0, inode = 0, generation = 0;
    int64_t bornSeconds = 0, bornNanoseconds = 0;
    auto operator<=>(const FileKey&) const = default;
};

std::optional<FileKey> keyOf(int fd) {
    struct statx info {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME | STATX_SIZE, &info) != 0) return std::nullopt;
    if (!(info.stx_mask & STATX_BTIME) || !(info.stx_mask & STATX_INO)) return std::nullopt;
    FileKey key;
    key.device = (static_cast<uint64_t>(info.stx_dev_major) << 32) | info.stx_dev_minor;
    key.inode = info.stx_ino;
    key.bornSeconds = info.stx_btime.tv_sec;
    key.bornNanoseconds = info.stx_btime.tv_nsec;
    // Birth times are coarse: an inode used again at once may be born in the
    // same tick. Its generation number tells the two files apart.
    unsigned int generation = 0;
    if (::ioctl(fd, FS_IOC_GETVERSION, &generation) != 0) return std::nullopt;
    key.generation = generation;
    return key;
}

// One file being written; hashed under its own lock, so that uploads of
// several connections are digested side by side.
struct Running {
    std::mutex lock;  // after the registry's lock when both are held
    FileKey key;
    uint64_t bytes = 0;
    std::unique_ptr<Sha256> digest;  // gone once finished or spoilt
};

struct Finished {
    uint64_t bytes = 0;
    std::string digest;
};

std::mutex lock;
std::map<int, std::shared_ptr<Running>> running;  // by descriptor: the file being written through it
std::map<FileKey, Finished> finished;
std::deque<FileKey> finishedOrder;

// With both locks held.
void finishLocked(Running& file) {
    if (!file.digest) return;
    auto [place, fresh] = finished.insert_or_assign(file.key, Finished{file.bytes, file.digest->hex()});
    (void)place;
    if (fresh) {
        finishedOrder.push_back(file.key);
        if (finishedOrder.size() > maxFinished) {
            finished.erase(finishedOrder.front());
            finishedOrder.pop_front();
        }
    }
    file.digest.reset();
}

}  // namespace

namespace UploadDigests {

void noteWrite(int fd, const void* bytes, size_t length) {
    off_t position = ::lseek(fd, 0, SEEK_CUR);
    std::unique_lock<std::mutex> registry(lock);
    auto it = running.find(fd);
    std::shared_ptr<Running> file;
    std::unique_lock<std::mutex> guard;
    if (position == 0) {
        // A new file on this descriptor: the one before it is complete.
        if (it != running.end()) {
            std::shared_ptr<Running> before = it->second;
            std::lock_guard<std::mutex> old(before->lock);
            finishLocked(*before);
            running.erase(it);
        }
        std::optional<FileKey> key = keyOf(fd);
        if (!key) return;
        finished.erase(*key);
        file = std::make_shared<Running>();
        file->key = *key;
        file->digest = std::make_unique<Sha256>();
        running.emplace(fd, file);
        guard = std::unique_lock<std::mutex>(file->lock);
    } else {
        if (it == running.end()) return;
        file = it->second;
        guard = std::unique_lock<std::mutex>(file->lock);
        if (!file->digest || position < 0 || static_cast<uint64_t>(position) != file->bytes) {
            // The descriptor may have moved on to another file, which leaves
            // the one before complete; a write out of order spoils its own file.
            std::optional<FileKey> key = keyOf(fd);
            if (!key || *key != file->key) finishLocked(*file);
            file->digest.reset();
            running.erase(it);
            return;
        }
    }
    registry.unlock();
    file->digest->update(bytes, length);
    file->bytes += length;
}

std::optional<std::string> digestOf(int fd) {
    std::optional<FileKey> key = keyOf(fd);
    struct stat st;
    if (!key || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // An empty upload never reaches a write.
    if (st.st_size == 0) return sha256OfText("");
    std::lock_guard<std::mutex> registry(lock);
    // A file still on its descriptor counts once nothing more is written.
    for (auto it = running.begin(); it != running.end(); ++it) {
        std::shared_ptr<Running> file = it->second;
        std::lock_guard<std::mutex> guard(file->lock);
        if (file->key == *key) {
            finishLocked(*file);
            running.erase(it);
            break;
        }
    }
    auto found = finished.find(*key);
    if (found == finished.end() || found->second.bytes != static_cast<uint64_t>(st.st_size)) return std::nullopt;
    return found->second.digest;
}

}  // namespace UploadDigests
