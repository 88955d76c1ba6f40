// File-system walks of the spool that never follow a symbolic link: a link
// inside a session is removed, never what it points to.
#pragma once

#include <cstdint>
#include <string>

namespace FileTree {

// What a removal took away: regular files and their bytes.
struct Removed {
    int64_t files = 0;
    int64_t bytes = 0;
    int64_t directories = 0;
};

// Deletes `path` and, for a real directory, everything below it. A symbolic
// link is unlinked itself. Returns false when something could not be removed.
// With `removed`, the regular files and directories that went are added to it.
bool remove(const std::string& path, Removed* removed = nullptr);

// Creates `path` and its missing parents (mode 0700) below `root`, which
// must exist. `relative` is a name already checked with checkSessionName.
// Returns false when a component could not be made a directory.
bool makeDirectories(const std::string& root, const std::string& relative);

// Throws "file name contains link" when one of the partial paths of
// `relative` below `root` is a symbolic link.
void checkNoLink(const std::string& root, const std::string& relative);

// True when `path` exists (examined without following a link).
bool exists(const std::string& path);
bool isRealDirectory(const std::string& path);

}  // namespace FileTree
