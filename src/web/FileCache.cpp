#include "web/FileCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "base/Fd.h"

std::string canonicalPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return {};
    std::string result(resolved);
    std::free(resolved);
    return result;
}

bool isBelowRoot(const std::string& file, const std::string& root) {
    if (root.empty() || file.empty()) return false;
    if (root == "/") return true;
    return file == root ||
           (file.size() > root.size() && file.compare(0, root.size(), root) == 0 && file[root.size()] == '/');
}

namespace {

// One page asks for a dozen files below the same root (template, its
// translations, head, header, footer, dictionaries); the root is resolved
// once for them. A connection's thread serves one request, and the answer
// is trusted for a moment only, so a root that an administrator moves is
// seen at once by the next request.
std::string canonicalRoot(const std::string& root) {
    struct Memo {
        std::string root;
        std::string canonical;
        std::chrono::steady_clock::time_point when;
    };
    thread_local Memo memo;
    auto now = std::chrono::steady_clock::now();
    if (!memo.canonical.empty() && memo.root == root && now - memo.when < std::chrono::milliseconds(500))
        return memo.canonical;
    std::string canonical = canonicalPath(root);
    memo = {root, canonical, now};
    return canonical;
}

}  // namespace

FileCache& FileCache::instance() {
    static FileCache cache;
    return cache;
}

bool FileCache::existsBelow(const std::string& root, const std::string& path) {
    // Most names asked for are translations that do not exist; one stat
    // says so without resolving every component of the path.
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return false;
    std::string real = canonicalPath(path);
    return !real.empty() && isBelowRoot(real, canonicalRoot(root));
}

CachedFile FileCache::read(const std::string& root, const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return {};
    std::string real = canonicalPath(path);
    if (real.empty() || !isBelowRoot(real, canonicalRoot(root))) return {};
    if (::stat(real.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    long long mtimeNs = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = entries_.find(real);
        if (found != entries_.end() && found->second.mtimeNs == mtimeNs && found->second.size == info.st_size &&
            found->second.inode == info.st_ino)
            return found->second.file;
    }

    UniqueFd fd(retryEintr([&] { return ::open(real.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
    if (!fd) return {};
    auto text = std::make_shared<std::string>();
    char block[8192];
    for (;;) {
        ssize_t n = readRetry(fd.get(), block, sizeof block);
        if (n < 0) return {};
        if (n == 0) break;
        text->append(block, static_cast<size_t>(n));
    }
    Entry entry;
    entry.file.text = std::move(text);
    entry.file.modified = info.st_mtime;
    entry.mtimeNs = mtimeNs;
    entry.size = info.st_size;
    entry.inode = info.st_ino;
    std::lock_guard<std::mutex> guard(mutex_);
    if (entries_.size() >= maxEntries) entries_.clear();
    entries_[real] = entry;
    return entry.file;
}
