/*
 * Stores each block of data in a file named from the process ID and a running number, then trims
 * the directory to its limit. save() holds one mutex from choosing the name to the end of prune(),
 * so two threads never get the same number or prune at the same time.
 */
#include "protocol/UnknownLines.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "base/Fd.h"
#include "base/String.h"
#include "base/WriteAll.h"

namespace {

// Guards the numbering and the pruning of the directory within the process.
std::mutex lock;
int counter = 0;  // guarded by lock

struct Entry {
    timespec modified;
    std::string name;
};

// Removes the oldest regular files until `keep` are left.
void prune(const std::string& directory, size_t keep) {
    // Deletion goes through this descriptor and not through the path, so it acts on the directory
    // that was listed even if the path is replaced meanwhile.
    UniqueFd dirFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!dirFd) return;
    // closedir() also closes the descriptor behind the stream; the duplicate keeps dirFd open for
    // unlinkat() below.
    DIR* dir = ::fdopendir(::dup(dirFd.get()));
    if (dir == nullptr) return;
    std::vector<Entry> entries;
    while (const dirent* item = ::readdir(dir)) {
        struct stat info;
        if (::fstatat(dirFd.get(), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
        entries.push_back({info.st_mtim, item->d_name});
    }
    ::closedir(dir);
    if (entries.size() <= keep) return;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
        if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec < b.modified.tv_nsec;
        return a.name < b.name;
    });
    // The oldest come first: with 103 files and keep = 100, indexes 0 to 2 are removed.
    for (size_t i = 0; i + keep < entries.size(); ++i) (void)::unlinkat(dirFd.get(), entries[i].name.c_str(), 0);
}

}  // namespace

bool UnknownLines::save(const std::string& logDir, const char* data, size_t size) {
    std::string directory = logDir + "/lineStr";
    std::lock_guard<std::mutex> guard(lock);
    char path[2048];
    std::snprintf(path, sizeof path, "%s/pid%04d.%03d", directory.c_str(), static_cast<int>(::getpid()), counter++);
    makeParentDirectories(path);
    bool written = false;
    {
        UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        written = fd && writeAll(fd.get(), data, size) == static_cast<int>(size);
    }
    // Runs after a failed write too; the new file counts towards the limit.
    prune(directory, inDirectory);
    return written;
}
