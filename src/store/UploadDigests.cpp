#include "store/UploadDigests.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <mutex>

#include "base/Sha256.h"

namespace {

// Finished files kept for later orders; about 200 bytes each.
constexpr size_t maxFinished = 100000;

struct FileKey {
    uint64_t device = 0, inode = 0, generation = 0;
    int64_t bornSeconds = 0, bornNanoseconds = 0;
    auto operator<=>(const FileKey&) const = default;
};

struct Known {
    FileKey key;
    uint64_t size = 0;
};

std::optional<Known> keyOf(int fd) {
    struct statx info {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_BTIME | STATX_SIZE, &info) != 0)
        return std::nullopt;
    if (!(info.stx_mask & STATX_BTIME) || !(info.stx_mask & STATX_INO) || !S_ISREG(info.stx_mode)) return std::nullopt;
    Known known;
    known.key.device = (static_cast<uint64_t>(info.stx_dev_major) << 32) | info.stx_dev_minor;
    known.key.inode = info.stx_ino;
    known.key.bornSeconds = info.stx_btime.tv_sec;
    known.key.bornNanoseconds = info.stx_btime.tv_nsec;
    known.size = info.stx_size;
    // Birth times are coarse: an inode used again at once may be born in the
    // same tick. Its generation number tells the two files apart.
    unsigned int generation = 0;
    if (::ioctl(fd, FS_IOC_GETVERSION, &generation) != 0) return std::nullopt;
    known.key.generation = generation;
    return known;
}

struct Finished {
    uint64_t bytes = 0;
    std::string digest;
};

std::mutex lock;  // guards the two below
std::map<FileKey, Finished> finished;
std::deque<FileKey> finishedOrder;

void remember(const FileKey& key, Finished file) {
    std::lock_guard<std::mutex> guard(lock);
    auto [place, fresh] = finished.insert_or_assign(key, std::move(file));
    (void)place;
    if (!fresh) return;
    finishedOrder.push_back(key);
    if (finishedOrder.size() > maxFinished) {
        finished.erase(finishedOrder.front());
        finishedOrder.pop_front();
    }
}

void forget(const FileKey& key) {
    std::lock_guard<std::mutex> guard(lock);
    finished.erase(key);
}

}  // namespace

UploadDigest::UploadDigest() = default;
UploadDigest::~UploadDigest() = default;

void UploadDigest::start() {
    digest_ = std::make_unique<Sha256>();
    bytes_ = 0;
}

void UploadDigest::add(const void* bytes, size_t length) {
    if (!digest_) return;
    bytes_ += length;
    if (bytes_ > hashedBytes) {
        digest_.reset();
        return;
    }
    digest_->update(bytes, length);
}

void UploadDigest::finish(int fd) {
    std::optional<Known> file = keyOf(fd);
    if (!file) {
        digest_.reset();
        return;
    }
    // The inode may have held a file digested before: that digest is no
    // longer this file's, whatever happens below.
    if (!digest_ || file->size != bytes_) {
        digest_.reset();
        forget(file->key);
        return;
    }
    remember(file->key, Finished{bytes_, digest_->hex()});
    digest_.reset();
}

void UploadDigest::drop() { digest_.reset(); }

namespace UploadDigests {

std::optional<std::string> digestOf(int fd) {
    std::optional<Known> file = keyOf(fd);
    if (!file) return std::nullopt;
    // An empty upload never reaches a write.
    if (file->size == 0) return sha256OfText("");
    std::lock_guard<std::mutex> guard(lock);
    auto found = finished.find(file->key);
    if (found == finished.end() || found->second.bytes != file->size) return std::nullopt;
    return found->second.digest;
}

}  // namespace UploadDigests
