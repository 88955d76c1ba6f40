// FileCache: the page templates, fragments and dictionaries of the web
// directory, read from disk once and kept while the file's modification
// time, size and inode stay the same. Nothing outside the given root is
// read: a name whose resolved path leaves the root (through a symbolic link)
// counts as missing.
//
// Thread safety: one process-wide cache; `mutex_` guards the map. Entries are
// shared, immutable texts, so a reader keeps its text while another thread
// replaces the entry.
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>

struct CachedFile {
    std::shared_ptr<const std::string> text;  // null when the file is missing
    time_t modified = 0;

    bool exists() const { return text != nullptr; }
};

class FileCache {
public:
    static constexpr size_t maxEntries = 1024;

    static FileCache& instance();

    // The file `path`, which must lie below `root` (both as given; links are
    // resolved before the comparison).
    CachedFile read(const std::string& root, const std::string& path);
    // Whether the file exists below `root` (without reading it).
    static bool existsBelow(const std::string& root, const std::string& path);

private:
    struct Entry {
        CachedFile file;
        long long mtimeNs = 0;
        long long size = 0;
        unsigned long long inode = 0;
    };

    std::mutex mutex_;  // guards entries_
    std::map<std::string, Entry> entries_;
};

// The canonical form of a path, or empty when it cannot be resolved.
std::string canonicalPath(const std::string& path);
// Whether canonical `file` is `root` or lies below it (both canonical).
bool isBelowRoot(const std::string& file, const std::string& root);
