/*
 * Keeps a session's symbolic links to local files in a record file and lends those files to a
 * builder as open descriptors. record() rewrites that file through readRecords() and
 * writeRecords(); pin() reads it, opens and checks the files of one track and turns the links to
 * "/dev/fd/N". Destroying the resulting PinnedFiles turns them back, and restore() does the same
 * for links left behind by a run that ended early. Pinning, putting back and restoring take turns
 * under registryMutex, which also guards the registry of tracks in use.
 */
#include "protocol/LocalLinks.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/Exception.h"
#include "base/Fd.h"
#include "base/Log.h"
#include "base/TextCodes.h"
#include "base/WriteAll.h"

namespace {

constexpr const char* descriptorPrefix = "/dev/fd/";
// Followed by a number: links on their way into a track.
constexpr const char* temporaryLink = "Kilnserver.pin-new.";

struct Record {
    std::string link;  // relative to the session directory
    FileIdentity identity;
    std::string localPath;
};

// Names go into the record file with blanks, line ends, "%" and bytes from
// 127 up as "%XX", so that a record is one line of blank-separated words.
std::string escape(const std::string& text) {
    // The loop variable is unsigned so that a byte such as 0xC3 prints as "%C3"; as a negative
    // char it would be widened to eight digits and cut off by the four-byte buffer. "a b" becomes
    // "a%20b".
    std::string out;
    for (unsigned char c : text) {
        if (c <= ' ' || c == '%' || c >= 127) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::optional<std::string> unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A negative result counts as a malformed escape and fails the whole text. In "a%20b" the
        // "%" is at 1, its digits give 32, a blank, and i moves to 3; the loop's own step then
        // reaches "b".
        long value = kiln::hexNumberAt(text, i + 1, 2);
        if (value < 0) return std::nullopt;
        out += static_cast<char>(value);
        i += 2;
    }
    return out;
}

std::string recordPath(const std::string& sessionDir) { return sessionDir + "/" + LocalLinks::fileName; }

std::vector<Record> readRecords(const std::string& sessionDir) {
    std::vector<Record> records;
    UniqueFd fd(::open(recordPath(sessionDir).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // A session without a record file simply has no records; an open that fails for another reason
    // looks the same to the callers.
    if (!fd) return records;
    std::string text;
    char piece[65536];
    for (ssize_t n; (n = readRetry(fd.get(), piece, sizeof piece)) > 0;) text.append(piece, static_cast<size_t>(n));
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) break;  // a line cut short by a crash is no record
        // Escaping can triple a name's length, hence three times PATH_MAX. The width 12287 in the
        // scan format goes with these buffers and leaves room for the closing zero byte, so the
        // two must change together.
        char link[PATH_MAX * 3 + 1], local[PATH_MAX * 3 + 1];
        unsigned long long device, inode;
        long long size, modified, changed;
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // An overlong or malformed line is passed over, and the records after it still count.
        if (line.size() > 2 * sizeof link) continue;
        if (std::sscanf(line.c_str(), "%12287s %llu %llu %lld %lld %lld %12287s", link, &device, &inode, &size,
                        &modified, &changed, local) != 7)
            continue;
        std::optional<std::string> linkName = unescape(link), localPath = unescape(local);
        if (!linkName || !localPath) continue;
        Record r{*linkName, {device, inode, size, modified, changed}, *localPath};
        // A link recorded again replaces what was recorded for it before.
        std::erase_if(records, [&](const Record& old) { return old.link == r.link; });
        records.push_back(std::move(r));
    }
    return records;
}

// Gives nothing when the path is missing or is no symbolic link. readlink() adds no closing zero
// byte, so the returned length decides where the target ends.
std::optional<std::string> linkTarget(const std::string& path) {
    char target[PATH_MAX];
    ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
    if (length < 0) return std::nullopt;
    return std::string(target, static_cast<size_t>(length));
}

// The link still names the recorded file (or a descriptor, when a run of
// the builder ended without putting it back); anything else that took its
// place is no longer this record's business.
bool inPlace(const std::string& sessionDir, const Record& r) {
    std::optional<std::string> target = linkTarget(sessionDir + "/" + r.link);
    return target && (*target == r.localPath || target->starts_with(descriptorPrefix));
}

// `link` names `target` from now on; the change is atomic, so the link never
// disappears in between.
void relink(const std::string& sessionDir, const std::string& link, const std::string& target) {
    // The counter keeps temporary names apart within one process. It starts again with the next
    // process, so a leftover of the same name is unlinked first; symlink() would fail on it.
    static std::atomic<unsigned> counter{0};
    const std::string temporary = sessionDir + "/" + temporaryLink + std::to_string(++counter);
    ::unlink(temporary.c_str());
    if (::symlink(target.c_str(), temporary.c_str()) != 0 || ::rename(temporary.c_str(), link.c_str()) != 0) {
        // Saved at once, because the unlink() below may change errno before the message is built.
        int error = errno;
        ::unlink(temporary.c_str());
        throw Exception("cannot link " + link + ": " + errnoText(error));
    }
}

// Writes the complete list to a second file, syncs it and renames it over the old one, so a crash
// leaves either the former list or the new one. The sync must precede the rename, or the new name
// could come to stand for unwritten data.
void writeRecords(const std::string& sessionDir, const std::vector<Record>& records) {
    std::string text;
    for (const Record& r : records) {
        // Five numbers of at most 20 characters and six blanks make 106, so 160 is enough.
        char numbers[160];
        std::snprintf(numbers, sizeof numbers, " %llu %llu %lld %lld %lld ",
                      static_cast<unsigned long long>(r.identity.device), static_cast<unsigned long long>(r.identity.inode),
                      static_cast<long long>(r.identity.size), static_cast<long long>(r.identity.modified),
                      static_cast<long long>(r.identity.changed));
        // The order of the fields must match the scan format in readRecords().
        text += escape(r.link) + numbers + escape(r.localPath) + "\n";
    }
    const std::string path = recordPath(sessionDir), temporary = path + ".new";
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || writeAll(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fsync(fd.get()) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw Exception("cannot record the link to a local file");
    }
}

std::mutex registryMutex;
// The pinned tracks, by track directory; an entry whose pointer has expired
// is being put back right now.
std::map<std::string, std::weak_ptr<PinnedFiles>>& registry() {
    static std::map<std::string, std::weak_ptr<PinnedFiles>> pinned;
    return pinned;
}

}  // namespace

// Times become one number: 2 s and 5 ns give 2000000005. The change time is included because a
// program can set the modification time back after rewriting a file, but not the change time in
// the same way.
FileIdentity FileIdentity::of(const struct stat& info) {
    auto nanoseconds = [](const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
    return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino), static_cast<int64_t>(info.st_size),
            nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

void LocalLinks::record(const std::string& sessionDir, const std::string& link, const std::string& localPath,
                        const FileIdentity& identity) {
    // Records hold the path below the session directory: with session "/s/1", the link "/s/1/t/a"
    // is kept as "t/a". A link outside it could not be expressed and is refused.
    if (!link.starts_with(sessionDir + "/")) throw Exception("cannot record the link to a local file");
    std::vector<Record> records = readRecords(sessionDir);
    // Records whose link is gone or leads elsewhere are dropped at each new entry, which keeps the
    // file from growing with dead ones.
    std::erase_if(records, [&](const Record& r) { return !inPlace(sessionDir, r); });
    std::string relative = link.substr(sessionDir.size() + 1);
    std::erase_if(records, [&](const Record& r) { return r.link == relative; });
    records.push_back({relative, identity, localPath});
    writeRecords(sessionDir, records);
}

// Judges by the link targets alone; the local files are neither opened nor compared.
int LocalLinks::count(const std::string& sessionDir) {
    int live = 0;
    for (const Record& r : readRecords(sessionDir))
        if (inPlace(sessionDir, r)) ++live;
    return live;
}

void LocalLinks::restore(const std::string& sessionDir) {
    // Held to the end, so that no pin() can turn links to descriptors while this loop turns them
    // back. It also means that a temporary link found below is a leftover, since relink() runs
    // under this mutex.
    std::lock_guard<std::mutex> lock(registryMutex);
    for (const auto& [track, pins] : registry())
        if (track.starts_with(sessionDir + "/")) return;  // in use right now
    if (DIR* dir = ::opendir(sessionDir.c_str())) {
        while (struct dirent* entry = ::readdir(dir))
            if (std::string_view(entry->d_name).starts_with(temporaryLink))
                ::unlink((sessionDir + "/" + entry->d_name).c_str());
        ::closedir(dir);
    }
    for (const Record& r : readRecords(sessionDir)) {
        std::string link = sessionDir + "/" + r.link;
        std::optional<std::string> target = linkTarget(link);
        // A link that already names its file, or has been replaced by something else, is left
        // alone.
        if (!target || !target->starts_with(descriptorPrefix)) continue;
        // One link that cannot be put back must not keep the remaining ones from being tried.
        try {
            relink(sessionDir, link, r.localPath);
        } catch (const Exception& e) {
            Log::write(1, e.message());
        }
    }
}

// Users of the same track share one PinnedFiles. An expired entry means its deleter is still
// waiting for the mutex or at work, so the loop gives up the lock between attempts; keeping it
// would block that deleter for ever.
std::shared_ptr<PinnedFiles> LocalLinks::pin(const std::string& sessionDir, const std::string& trackDir) {
    for (;;) {
        std::unique_lock<std::mutex> lock(registryMutex);
        auto found = registry().find(trackDir);
        if (found == registry().end()) break;
        if (std::shared_ptr<PinnedFiles> shared = found->second.lock()) return shared;
        // The last user is putting the links back: wait for it.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::lock_guard<std::mutex> lock(registryMutex);
    // The constructor is private and open to LocalLinks as a friend, which std::make_unique is
    // not.
    std::unique_ptr<PinnedFiles> pins(new PinnedFiles);
    pins->sessionDir_ = sessionDir;
    pins->trackDir_ = trackDir;
    // The closing slash keeps track "t1" from taking in the links of "t10".
    const std::string prefix = trackDir + "/";
    std::vector<Record> records = readRecords(sessionDir);
    try {
        for (const Record& r : records) {
            const std::string link = sessionDir + "/" + r.link;
            if (!link.starts_with(prefix) || !inPlace(sessionDir, r)) continue;
            // A FIFO put in the file's place must not hold up the order.
            UniqueFd fd(::open(r.localPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            // The check looks at the open descriptor, not the path: whatever is put under the path
            // later, the builder reads the file examined here.
            struct stat info;
            if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || !(FileIdentity::of(info) == r.identity))
                throw Exception(link.substr(prefix.size()) + " changed since it was compared: " + r.localPath);
            // Entered before the link is changed, so that the destructor covers this link too if
            // relink() throws. The entry has a copy of the number; descriptors_ takes over
            // ownership through release().
            pins->entries_.push_back({link, r.localPath, fd.get()});
            pins->descriptors_.push_back(fd.release());
            relink(sessionDir, link, descriptorPrefix + std::to_string(pins->entries_.back().fd));
        }
    } catch (...) {
        pins.reset();  // puts back what was changed so far
        throw;
    }
    if (!pins->entries_.empty()) Log::write(3, "local files pinned: " + std::to_string(pins->entries_.size()));
    // The deleter holds the mutex while it removes the entry and puts the links back, so a waiting
    // pin() sees the entry gone only after the links are restored.
    std::shared_ptr<PinnedFiles> shared(pins.release(), [](PinnedFiles* p) {
        std::lock_guard<std::mutex> lock(registryMutex);
        registry().erase(p->trackDir_);
        delete p;
    });
    registry()[trackDir] = shared;
    return shared;
}

// Runs with registryMutex already held, both from the deleter and from the failure path in pin(),
// so it must not lock it again. Links go back before the descriptors close; otherwise a link could
// lead to a closed or reused number.
PinnedFiles::~PinnedFiles() {
    for (const Entry& e : entries_) {
        try {
            relink(sessionDir_, e.link, e.localPath);
        } catch (const Exception& error) {
            Log::write(1, error.message());
        }
    }
    for (int fd : descriptors_) closeFd(fd);
}
