#include "web/FileCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

FileCache& FileCache::instance() {
    static FileCache cache;
    return cache;
}

bool FileCache::existsBelow(const std::string& root, const std::string& path) {
    std::string real = canonicalPath(path);
    return !real.empty() && isBelowRoot(real, canonicalPath(root));
}

CachedFile FileCache::read(const std::string& root, const std::string& path) {
    std::string real = canonicalPath(path);
    if (real.empty() || !isBelowRoot(real, canonicalPath(root))) return {};
    struct stat info;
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
